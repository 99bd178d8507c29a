// The one sidebar: the fenrows (colour, number of sessions, the badge of
// those that need the user) and the views, "Go to anything", "New agent
// session" and the key bindings. It collapses to a narrow rail (mod+B) and
// keeps the width the user gave it by dragging or with the arrow keys on
// its edge.
import { useRef, type KeyboardEvent, type PointerEvent, type ReactElement } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { Gauge, Keyboard, PanelLeftClose, PanelLeftOpen, Plus, Search } from 'lucide-react';
import { i18n, t } from '../i18n/i18n';
import { bindingsOf, KEY_ACTIONS } from '../store/keymap';
import { SIDEBAR_MAX, SIDEBAR_MIN } from '../store/store';
import { VIEWS } from '../store/views';
import type { FenrowView } from '../core/apiTypes';
import { Button, IconButton, Kbd, Popover, ScrollArea, Tooltip } from '../ui';
import { useServices } from './services';
import { reachableViews, shownView } from './viewDefs';

// The sidebar's order: the default fenrow first, then the others by position.
export function sidebarFenrows(list: FenrowView[]): FenrowView[] {
  return [...list.filter((f) => f.isDefault), ...list.filter((f) => !f.isDefault)];
}

export interface FenrowCounts {
  total: number;
  waiting: number;
}

// A fenrow's sessions and those that need the user: the back end's counts
// when the fenrow carries them, else counted from the sessions the page has.
export function fenrowCounts(f: FenrowView, sessions: Record<string, { fenrowId?: unknown; archived?: unknown; badge?: unknown }>): FenrowCounts {
  const c = f.counts as { running?: number; waiting?: number; done?: number; idle?: number; error?: number } | undefined;
  if (c && typeof c === 'object') {
    const n = (x: unknown) => (typeof x === 'number' && x > 0 ? x : 0);
    return { total: n(c.running) + n(c.waiting) + n(c.done) + n(c.idle) + n(c.error), waiting: n(c.waiting) };
  }
  let total = 0;
  let waiting = 0;
  for (const v of Object.values(sessions)) {
    if (v.fenrowId !== f.id || v.archived === true) continue;
    total++;
    if ((v.badge as { kind?: string } | undefined)?.kind === 'waiting') waiting++;
  }
  return { total, waiting };
}

const sessionsText = (n: number) => i18n.plural('{count} session', '{count} sessions', n);
const needYouText = (n: number) => i18n.plural('{count} needs you', '{count} need you', n);

export function Sidebar() {
  const { store } = useServices();
  const collapsed = useStore(store, (s) => s.sidebar.collapsed);
  const width = useStore(store, (s) => s.sidebar.width);
  const overrides = useStore(store, (s) => s.settings.keymapOverrides);
  const key = (action: string) => bindingsOf(action, overrides)[0];
  const toggleLabel = collapsed ? t('Expand the sidebar') : t('Collapse the sidebar');

  return (
    <aside className="kp-sidebar" data-kp-sidebar={collapsed ? 'rail' : 'open'} style={collapsed ? undefined : { width }} aria-label={t('Sidebar')}>
      <div className="kp-sidebar-head">
        {collapsed ? null : (
          <span className="kp-brand">
            <span className="kp-brand-mark" aria-hidden />
            Keplo
          </span>
        )}
        <IconButton
          label={toggleLabel}
          keys={key('sidebar')}
          side="right"
          data-kp-action="sidebar"
          aria-expanded={!collapsed}
          icon={collapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
          onClick={() => store.getState().toggleSidebar()}
        />
      </div>
      <SearchButton collapsed={collapsed} keys={key('search')} />
      <ScrollArea className="kp-sidebar-scroll">
        <FenrowNav collapsed={collapsed} />
        <ViewNav collapsed={collapsed} />
      </ScrollArea>
      <div className="kp-sidebar-foot">
        <NewSessionButton collapsed={collapsed} keys={key('new-session')} />
        <UsageButton />
        <KeysPopover collapsed={collapsed} />
      </div>
      {collapsed ? null : <WidthHandle width={width} />}
    </aside>
  );
}

function SearchButton({ collapsed, keys }: { collapsed: boolean; keys?: string }) {
  const { store } = useServices();
  const open = () => store.getState().openDialog({ kind: 'palette' });
  if (collapsed) return <IconButton label={t('Go to anything')} keys={keys} side="right" className="kp-rail-btn" data-kp-action="search" icon={<Search size={16} />} onClick={open} />;
  return (
    <button type="button" className="kp-search" data-kp-action="search" onClick={open}>
      <Search size={14} aria-hidden />
      <span>{t('Go to anything')}</span>
      {keys ? <Kbd keys={keys} /> : null}
    </button>
  );
}

function NewSessionButton({ collapsed, keys }: { collapsed: boolean; keys?: string }) {
  const { store } = useServices();
  const open = () => store.getState().openDialog({ kind: 'new-session' });
  if (collapsed) {
    return <IconButton label={t('New agent session')} keys={keys} side="right" variant="primary" data-kp-action="new-session" icon={<Plus size={16} />} onClick={open} />;
  }
  return (
    <Button variant="primary" className="kp-grow" data-kp-action="new-session" icon={<Plus size={16} aria-hidden />} onClick={open}>
      {t('New agent session')}
    </Button>
  );
}

function FenrowNav({ collapsed }: { collapsed: boolean }) {
  const { store } = useServices();
  const fenrows = useStore(store, (s) => s.fenrows);
  const selected = useStore(store, (s) => s.selectedFenrowId);
  const inWorkspace = useStore(store, (s) => shownView(s.view, s.available) === 'workspace');
  const counts = useStore(
    store,
    useShallow((s) => s.fenrows.map((f) => fenrowCounts(f, s.sessions as never)).flatMap((c) => [c.total, c.waiting])),
  );
  const list = sidebarFenrows(fenrows);
  const at = (f: FenrowView): FenrowCounts => {
    const i = fenrows.indexOf(f);
    return { total: counts[2 * i] ?? 0, waiting: counts[2 * i + 1] ?? 0 };
  };
  const open = (id: string) => {
    const s = store.getState();
    s.selectFenrow(id);
    s.setView('workspace');
  };
  return (
    <nav aria-label={t('Fenrows')} className="kp-nav">
      {collapsed ? null : <h2 className="kp-nav-heading">{t('Fenrows')}</h2>}
      <ul className="kp-nav-list">
        {list.map((f) => {
          const c = at(f);
          const current = f.id === selected;
          const described = [c.total > 0 ? sessionsText(c.total) : '', c.waiting > 0 ? needYouText(c.waiting) : '']
            .filter(Boolean)
            .join(', ');
          const button = (
            <button
              type="button"
              className="kp-nav-item"
              data-kp-fenrow-button={f.id}
              aria-current={current && inWorkspace ? 'page' : undefined}
              aria-label={collapsed ? f.name + (described ? ` (${described})` : '') : undefined}
              onClick={() => open(f.id)}
            >
              <span className="kp-swatch" data-kp-color={f.color} aria-hidden>
                {collapsed ? [...f.name][0]?.toUpperCase() : null}
              </span>
              {collapsed ? null : (
                <span className="kp-nav-label" data-kp-fenrow-name>
                  {f.name}
                </span>
              )}
              {!collapsed && c.total > 0 && c.waiting === 0 ? (
                <span className="kp-nav-count" aria-label={sessionsText(c.total)}>
                  {c.total}
                </span>
              ) : null}
              {c.waiting > 0 ? (
                <span className="kp-nav-waiting" data-kp-waiting={c.waiting} aria-label={collapsed ? undefined : needYouText(c.waiting)}>
                  {collapsed ? null : c.waiting}
                </span>
              ) : null}
            </button>
          );
          return (
            <li key={f.id} data-kp-fenrow={f.id} aria-current={current ? 'true' : 'false'}>
              <RailTip collapsed={collapsed} text={f.name + (described ? ` · ${described}` : '')}>
                {button}
              </RailTip>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

// On the rail an item shows only its icon: its name comes as a tooltip.
function RailTip({ collapsed, text, keys, children }: { collapsed: boolean; text: string; keys?: string; children: ReactElement }) {
  if (!collapsed) return children;
  return (
    <Tooltip text={text} keys={keys} side="right">
      {children}
    </Tooltip>
  );
}

function ViewNav({ collapsed }: { collapsed: boolean }) {
  const { store } = useServices();
  const available = useStore(store, (s) => s.available);
  const view = useStore(store, (s) => shownView(s.view, s.available));
  const overrides = useStore(store, (s) => s.settings.keymapOverrides);
  return (
    <nav aria-label={t('Views')} className="kp-nav">
      {collapsed ? null : <h2 className="kp-nav-heading">{t('Views')}</h2>}
      <ul className="kp-nav-list">
        {reachableViews(available).map((d) => {
          const Icon = d.icon;
          const label = t(VIEWS[d.view]);
          const keys = d.action ? bindingsOf(d.action, overrides)[0] : undefined;
          const button = (
            <button
              type="button"
              className="kp-nav-item"
              data-kp-view={d.view}
              aria-current={d.view === view ? 'page' : undefined}
              aria-label={collapsed ? label : undefined}
              onClick={() => store.getState().setView(d.view)}
            >
              <Icon size={16} aria-hidden className="kp-nav-icon" />
              {collapsed ? null : <span className="kp-nav-label">{label}</span>}
            </button>
          );
          return (
            <li key={d.view}>
              <RailTip collapsed={collapsed} text={label} keys={keys}>
                {button}
              </RailTip>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

// Opens the usage panel; hidden while the back end has no usage report.
function UsageButton() {
  const { store } = useServices();
  const available = useStore(store, (s) => s.available.usage);
  if (!available) return null;
  return <IconButton label={t('Usage')} side="right" data-kp-action="usage" icon={<Gauge size={16} />} onClick={() => store.getState().openDialog({ kind: 'usage' })} />;
}

// The key bindings, grouped as the settings group them.
function KeysPopover({ collapsed }: { collapsed: boolean }) {
  const { store } = useServices();
  const overrides = useStore(store, (s) => s.settings.keymapOverrides);
  const groups = [...new Set(KEY_ACTIONS.map((a) => a.group))];
  return (
    <Popover
      label={t('Key bindings')}
      side={collapsed ? 'right' : 'top'}
      trigger={<IconButton label={t('Key bindings')} side="right" data-kp-action="keys" icon={<Keyboard size={16} />} />}
    >
      <div className="kp-keys">
        {groups.map((g) => (
          <section key={g} aria-label={t(g)}>
            <h3 className="kp-keys-group">{t(g)}</h3>
            <dl>
              {KEY_ACTIONS.filter((a) => a.group === g).map((a) => {
                const b = bindingsOf(a.id, overrides)[0];
                return b ? (
                  <div key={a.id} className="kp-keys-row">
                    <dt>{t(a.label)}</dt>
                    <dd>
                      <Kbd keys={b} />
                    </dd>
                  </div>
                ) : null;
              })}
            </dl>
          </section>
        ))}
      </div>
    </Popover>
  );
}

// The sidebar's edge: dragged, or moved with the arrow keys, it sets the width.
function WidthHandle({ width }: { width: number }) {
  const { store } = useServices();
  const drag = useRef<{ x: number; w: number } | null>(null);
  const onKey = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 40 : 10;
    if (e.key === 'ArrowLeft') store.getState().setSidebarWidth(width - step);
    else if (e.key === 'ArrowRight') store.getState().setSidebarWidth(width + step);
    else return;
    e.preventDefault();
  };
  const down = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { x: e.clientX, w: width };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) store.getState().setSidebarWidth(drag.current.w + e.clientX - drag.current.x);
  };
  const up = () => {
    drag.current = null;
  };
  return (
    <div
      className="kp-sidebar-edge"
      role="separator"
      aria-orientation="vertical"
      aria-label={t('Sidebar width')}
      aria-valuenow={width}
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      tabIndex={0}
      onKeyDown={onKey}
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={up}
    />
  );
}
