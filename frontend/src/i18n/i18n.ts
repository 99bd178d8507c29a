/// <reference types="vite/client" />
// Languages: English and Czech. English texts are the keys; a text without a
// Czech entry shows in English. Czech texts load on demand in parts before a
// switch takes effect. Placeholders are names in braces ("{count}"); one
// without a value stays as written. Plural texts pick their form by the
// language's plural rules; a context selects a different translation of the
// same English words.

export const LANGUAGES = ['en', 'cs'] as const;
export type Language = (typeof LANGUAGES)[number];

// A Czech entry: one text, or forms by plural category ("one", "few",
// "many", "other").
export type Entry = string | Partial<Record<Intl.LDMLPluralRule, string>>;
export type Catalog = Record<string, Entry>;

// The parts of the Czech texts, each its own chunk.
export const CS_PARTS = [
  'main', 'welcome', 'rules', 'sync', 'remote', 'accounts', 'app', 'fenrows', 'databases', 'detail', 'editor',
  'feedback', 'flows', 'misc', 'projects', 'session', 'tasks', 'team', 'templates',
] as const;

const loaders: Record<string, () => Promise<{ default: Catalog }>> = import.meta.glob('./cs/*.ts') as Record<
  string,
  () => Promise<{ default: Catalog }>
>;

// The language in effect: the setting when set, not "system" and supported;
// else the first preferred language whose primary part is supported; else English.
export function chooseLanguage(setting: string | undefined, preferred: readonly string[]): Language {
  const supported = (l: string): Language | null => {
    const primary = l.toLowerCase().split(/[-_]/)[0];
    return (LANGUAGES as readonly string[]).includes(primary) ? (primary as Language) : null;
  };
  if (setting && setting !== 'system') {
    const s = supported(setting);
    if (s) return s;
  }
  for (const p of preferred) {
    const s = supported(p);
    if (s) return s;
  }
  return 'en';
}

function contextKey(text: string, context?: string): string {
  return context ? `${context}\u0004${text}` : text;
}

export class Translator {
  private lang: Language = 'en';
  private catalog: Catalog = {};
  private readonly listeners = new Set<(l: Language) => void>();

  constructor(private readonly load: (part: string) => Promise<Catalog> = loadPart) {}

  get language(): Language {
    return this.lang;
  }

  // Loads the language's texts, then switches; the document's language follows.
  async use(lang: Language, doc: Document | null = typeof document === 'undefined' ? null : document): Promise<void> {
    if (lang === this.lang) return;
    let catalog: Catalog = {};
    if (lang === 'cs') {
      const parts = await Promise.all(CS_PARTS.map((p) => this.load(p).catch(() => ({}) as Catalog)));
      catalog = Object.assign({}, ...parts);
    }
    this.catalog = catalog;
    this.lang = lang;
    if (doc) doc.documentElement.lang = lang;
    for (const l of [...this.listeners]) l(lang);
  }

  onChange(l: (lang: Language) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  // The text in the current language with its placeholders filled.
  t(text: string, values?: Record<string, string | number>, context?: string): string {
    const e = this.catalog[contextKey(text, context)] ?? this.catalog[text];
    const s = typeof e === 'string' ? e : text;
    return fill(s, values);
  }

  // A plural text: one and other English forms; the count picks the form by
  // the language's rules.
  plural(one: string, other: string, count: number, values?: Record<string, string | number>, context?: string): string {
    const v = { count, ...values };
    const e = this.catalog[contextKey(other, context)] ?? this.catalog[other];
    if (e && typeof e === 'object') {
      const cat = new Intl.PluralRules(this.lang).select(count);
      return fill(e[cat] ?? e.other ?? other, v);
    }
    if (typeof e === 'string') return fill(e, v);
    return fill(new Intl.PluralRules('en').select(count) === 'one' ? one : other, v);
  }
}

export function fill(s: string, values?: Record<string, string | number>): string {
  if (!values) return s;
  return s.replace(/\{(\w+)\}/g, (m, name: string) => (name in values ? String(values[name]) : m));
}

async function loadPart(part: string): Promise<Catalog> {
  const loader = loaders[`./cs/${part}.ts`];
  if (!loader) return {};
  return (await loader()).default;
}

export const i18n = new Translator();
export const t = (text: string, values?: Record<string, string | number>, context?: string) => i18n.t(text, values, context);
