// Theme and zoom: the settings' theme and dark palette on the document (and
// in local storage for the pre-paint of the next start), the interface scale
// in fixed steps through the window shell's page zoom.

export const ZOOM_STEPS = [90, 100, 110, 125, 150] as const;
export const DARK_PALETTES = ['dark', 'dark-graphite', 'dark-soft', 'dark-indigo'] as const;

// The scale in percent: one of the steps, anything else 100.
export function normalizeScale(scale: unknown): number {
  return typeof scale === 'number' && (ZOOM_STEPS as readonly number[]).includes(scale) ? scale : 100;
}

export function zoomFactor(scale: unknown): number {
  return normalizeScale(scale) / 100;
}

// The next step up or down, stopping at both ends.
export function zoomStep(scale: unknown, dir: 1 | -1): number {
  const i = ZOOM_STEPS.indexOf(normalizeScale(scale) as (typeof ZOOM_STEPS)[number]);
  return ZOOM_STEPS[Math.min(ZOOM_STEPS.length - 1, Math.max(0, i + dir))];
}

export interface ThemeSettings {
  theme?: string;
  darkTheme?: string;
}

export function applyTheme(
  s: ThemeSettings,
  doc: Document = document,
  storage: Pick<Storage, 'setItem'> | null = null,
): void {
  const theme = s.theme === 'light' ? 'light' : 'dark';
  const dark = (DARK_PALETTES as readonly string[]).includes(s.darkTheme ?? '') ? s.darkTheme! : 'dark';
  doc.documentElement.dataset.theme = theme === 'light' ? 'light' : dark;
  try {
    storage?.setItem('kp-theme', theme);
    storage?.setItem('kp-theme-dark', dark);
  } catch {
    // Storage may be full or blocked; the next start falls back to the default.
  }
}

// Asks the window shell for the zoom; the factor in effect (1 when it failed).
export async function applyZoom(scale: unknown, setPageZoom: ((f: number) => Promise<unknown>) | null): Promise<number> {
  const f = zoomFactor(scale);
  if (!setPageZoom) return 1;
  try {
    await setPageZoom(f);
    return f;
  } catch {
    return 1;
  }
}

// The page's own zoom where no window shell zooms it (a browser): the root
// element's CSS zoom.
export function cssPageZoom(doc: Document): (f: number) => Promise<void> {
  return async (f) => {
    doc.documentElement.style.zoom = f === 1 ? '' : String(f);
  };
}

// The editor font: the setting's family with its fallback, then Geist Mono,
// then the system's monospace fonts.
export function editorFont(family: string | undefined, fallback?: string): string {
  return [family, fallback, '"Geist Mono"', 'ui-monospace', 'SFMono-Regular', 'Menlo', 'monospace']
    .filter((x) => x && x.trim() !== '')
    .join(', ');
}
