// Files dropped onto the window: the window shell reports the drop point and
// the native paths. Views register drop targets (an element and a handler);
// the paths go to the target whose element contains the element at the drop
// point, else to the one that contains the focused element; with neither, or
// with no path left once blank ones are removed, the drop is refused.

export type DropHandler = (paths: string[]) => void;

export interface DropDoc {
  elementFromPoint(x: number, y: number): Element | null;
  readonly activeElement: Element | null;
}

export class Drops {
  private readonly targets: { el: Element; handler: DropHandler }[] = [];

  constructor(private readonly doc: DropDoc = document) {}

  register(el: Element, handler: DropHandler): () => void {
    const t = { el, handler };
    this.targets.push(t);
    return () => {
      const i = this.targets.indexOf(t);
      if (i >= 0) this.targets.splice(i, 1);
    };
  }

  // Routes a drop; false when it is refused.
  drop(x: number, y: number, paths: readonly unknown[]): boolean {
    const clean = paths.filter((p): p is string => typeof p === 'string' && p.trim() !== '');
    if (clean.length === 0) return false;
    const within = (node: Element | null) =>
      node ? [...this.targets].reverse().find((t) => t.el.contains(node)) ?? null : null;
    const target = within(this.doc.elementFromPoint(x, y)) ?? within(this.doc.activeElement);
    if (!target) return false;
    target.handler(clean);
    return true;
  }
}
