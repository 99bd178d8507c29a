// Pages and cells of database results, fetched over HTTP on the page's own
// origin from /db/results/<handle>. A page shorter than asked, or one that
// reaches the total, is the last.

export interface DbPage {
  data: unknown[][];
  truncated: [number, number][] | null;
  offset: number;
  total: number;
}

export const EXPIRED = 'The result is no longer kept. Run it again.';

type Fetch = (url: string) => Promise<Pick<Response, 'ok' | 'status' | 'json'>>;

const defaultFetch: Fetch = (url) => fetch(url, { method: 'GET', credentials: 'same-origin' });

export async function fetchResultPage(handle: string, offset: number, limit: number, f: Fetch = defaultFetch): Promise<DbPage & { last: boolean }> {
  const url = `/db/results/${encodeURIComponent(handle)}?offset=${offset}&limit=${limit}`;
  const r = await f(url);
  if (r.status === 404) throw new Error(EXPIRED);
  if (!r.ok) throw new Error(`The result page did not load (${r.status}).`);
  const page = (await r.json()) as DbPage;
  const rows = page.data?.length ?? 0;
  return { ...page, last: rows < limit || page.offset + rows >= page.total };
}

export async function fetchResultCell(handle: string, row: number, col: number, f: Fetch = defaultFetch): Promise<unknown> {
  const url = `/db/results/${encodeURIComponent(handle)}/cell?row=${row}&col=${col}`;
  const r = await f(url);
  if (r.status === 404) throw new Error(EXPIRED);
  if (!r.ok) throw new Error(`The cell did not load (${r.status}).`);
  return ((await r.json()) as { value?: unknown }).value;
}
