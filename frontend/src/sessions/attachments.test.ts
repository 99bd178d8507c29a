import { describe, expect, it } from 'vitest';
import { quotePath, readBase64, withPaths } from './attachments';

describe('message box attachments', () => {
  it('quotes paths with white space and appends them line by line', () => {
    expect(quotePath('/a/b.png')).toBe('/a/b.png');
    expect(quotePath('/x y/c".png')).toBe('"/x y/c\\".png"');
    expect(withPaths('fix this  ', ['/a/b.png', '', '/x y/c.png'])).toBe('fix this\n/a/b.png\n"/x y/c.png"');
    expect(withPaths('', ['/a.png'])).toBe('/a.png');
    expect(withPaths('keep', [])).toBe('keep');
  });

  it('reads a file as plain base64', async () => {
    const blob = new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: 'image/png' });
    expect(await readBase64(blob)).toBe('iVBORw==');
  });
});
