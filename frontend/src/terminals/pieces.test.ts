import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fetchResultCell, fetchResultPage } from '../data/results';
import { Drops } from '../drops/drops';
import { decodeBase64, encodeBase64 } from './buffers';
import { GpuPool, MAX_GPU, type PoolTile } from './gpuPool';
import { filterInput, shiftEnterBytes } from './input';
import { ResizeReporter } from './resize';

describe('base64', () => {
  it('round-trips every length and splits no UTF-8 sequence', () => {
    for (let n = 0; n < 70; n++) {
      const b = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 0xff);
      const text = encodeBase64(b);
      expect(text).toBe(Buffer.from(b).toString('base64'));
      expect([...decodeBase64(text)]).toEqual([...b]);
    }
    expect(() => decodeBase64('ab$c')).toThrow();
  });
});

describe('input', () => {
  it.each([
    ['\x1b[?1;2c', false, ''],
    ['\x1b[>0;276;0c', false, ''],
    ['\x1b[12;40R', false, ''],
    ['\x1bP>|xterm.js(6.0)\x1b\\', false, ''],
    ['abc', false, 'abc'],
    ['\x1b[A', false, '\x1b[A'],
    ['\x1b[I', false, '\x1b[I'],
    ['\x1b[I', true, ''],
    ['\x1b[O', true, ''],
    ['\x1b[0n', true, ''],
    ['\x1b]11;rgb:0000/0000/0000\x07', true, ''],
    ['\x1bP1$r0m\x1b\\', true, ''],
    ['x\x1b[?1;2cy', true, 'xy'],
  ])('%j while replaying=%s sends %j', (data, replaying, want) => {
    expect(filterInput(data, replaying)).toBe(want);
  });

  it.each([
    ['claude', '\n'],
    ['codex', '\n'],
    ['grok', '\x1b\r'],
    [null, '\x1b\r'],
  ])('Shift+Enter for %s', (agent, want) => expect(shiftEnterBytes(agent)).toBe(want));
});

describe('timed pieces', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('resize: two within 100 ms send one call; the same size sends none', () => {
    const sent: string[] = [];
    const r = new ResizeReporter((c, w) => sent.push(`${c}x${w}`));
    r.resized(80, 24);
    vi.advanceTimersByTime(50);
    r.resized(100, 30);
    vi.advanceTimersByTime(100);
    expect(sent).toEqual(['100x30']);
    r.resized(100, 30);
    vi.advanceTimersByTime(200);
    expect(sent).toEqual(['100x30']);
  });

  it('gpu pool: at most 8 renderers, release 3 s after parking, failure turns it off', async () => {
    let now = 0;
    const pool = new GpuPool(() => now);
    const tiles: (PoolTile & { gpu: boolean })[] = [];
    for (let i = 0; i < 10; i++) {
      const t = {
        gpu: false,
        loadGpu() {
          t.gpu = true;
        },
        releaseGpu() {
          t.gpu = false;
        },
      };
      tiles.push(t);
      pool.add(t);
      pool.setVisible(t, true);
    }
    expect(tiles.filter((t) => t.gpu)).toHaveLength(MAX_GPU);
    expect(tiles[9].gpu).toBe(false);
    pool.setVisible(tiles[0], false);
    vi.advanceTimersByTime(2999);
    expect(tiles[0].gpu).toBe(true);
    vi.advanceTimersByTime(1);
    expect(tiles[0].gpu).toBe(false);
    expect(tiles[8].gpu).toBe(true);
    // A lost context: released at once, no new renderer for 30 s.
    pool.contextLost(tiles[1]);
    expect(tiles[1].gpu).toBe(false);
    expect(pool.holders()).toBe(MAX_GPU - 1);
    now = 29_999;
    pool.grant();
    expect(pool.holders()).toBe(MAX_GPU - 1);
    now = 30_000;
    pool.grant();
    expect(pool.holders()).toBe(MAX_GPU);

    const broken = new GpuPool(() => 0);
    const bad: PoolTile = {
      loadGpu: () => Promise.reject(new Error('no webgl')),
      releaseGpu() {},
    };
    broken.add(bad);
    broken.setVisible(bad, true);
    await vi.waitFor(() => expect(broken.gpuFailed).toBe(true));
    expect(broken.holders()).toBe(0);
  });
});

describe('result pages', () => {
  const reply = (status: number, body: unknown = {}) => async () => ({ ok: status < 300, status, json: async () => body });

  it('fetches pages and cells; expired handles and failures read their texts', async () => {
    const urls: string[] = [];
    const page = await fetchResultPage('h/1', 0, 2, async (u) => {
      urls.push(u);
      return { ok: true, status: 200, json: async () => ({ data: [[1]], truncated: null, offset: 0, total: 5 }) };
    });
    expect(urls).toEqual(['/db/results/h%2F1?offset=0&limit=2']);
    expect(page.last).toBe(true);
    await expect(fetchResultPage('h', 0, 2, reply(404))).rejects.toThrow('The result is no longer kept. Run it again.');
    await expect(fetchResultPage('h', 0, 2, reply(500))).rejects.toThrow('The result page did not load (500).');
    await expect(fetchResultCell('h', 1, 2, reply(404))).rejects.toThrow('The result is no longer kept. Run it again.');
    await expect(fetchResultCell('h', 1, 2, reply(502))).rejects.toThrow('The cell did not load (502).');
    expect(await fetchResultCell('h', 1, 2, reply(200, { value: 'long text' }))).toBe('long text');
  });
});

describe('file drops', () => {
  it('routes by the drop point, else the focused element; refuses blank paths', () => {
    document.body.innerHTML = '<div id="a"><input id="ai"></div><div id="b"><span id="bs"></span></div>';
    const at = { el: null as Element | null };
    const drops = new Drops({
      elementFromPoint: () => at.el,
      get activeElement() {
        return document.activeElement;
      },
    });
    const got: [string, string[]][] = [];
    drops.register(document.getElementById('a')!, (p) => got.push(['a', p]));
    drops.register(document.getElementById('b')!, (p) => got.push(['b', p]));
    at.el = document.getElementById('bs');
    expect(drops.drop(1, 1, ['/x', ' ', ''])).toBe(true);
    at.el = null;
    (document.getElementById('ai') as HTMLInputElement).focus();
    expect(drops.drop(1, 1, ['/y'])).toBe(true);
    expect(drops.drop(1, 1, ['  ', ''])).toBe(false);
    (document.activeElement as HTMLElement).blur();
    expect(drops.drop(1, 1, ['/z'])).toBe(false);
    expect(got).toEqual([
      ['b', ['/x']],
      ['a', ['/y']],
    ]);
  });
});
