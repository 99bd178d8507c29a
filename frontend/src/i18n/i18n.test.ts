import { describe, expect, it } from 'vitest';
import { chooseLanguage, Translator, type Catalog } from './i18n';

describe('i18n', () => {
  const catalog: Catalog = {
    'Exported {count} rows.': { one: 'Exportován {count} řádek.', few: 'Exportovány {count} řádky.', other: 'Exportováno {count} řádků.' },
    Open: 'Otevřít',
    'menu\u0004Open': 'Otevřít…',
  };

  it('Czech plural categories, contexts, English fallback, placeholders', async () => {
    const tr = new Translator(async (part) => (part === 'main' ? catalog : {}));
    const doc = document.implementation.createHTMLDocument();
    await tr.use('cs', doc);
    expect(doc.documentElement.lang).toBe('cs');
    const rows = (n: number) => tr.plural('Exported {count} row.', 'Exported {count} rows.', n);
    expect([1, 2, 4, 5, 22].map(rows)).toEqual([
      'Exportován 1 řádek.',
      'Exportovány 2 řádky.',
      'Exportovány 4 řádky.',
      'Exportováno 5 řádků.',
      'Exportováno 22 řádků.',
    ]);
    expect(tr.t('Open')).toBe('Otevřít');
    expect(tr.t('Open', undefined, 'menu')).toBe('Otevřít…');
    expect(tr.t('Not translated {name} {other}', { name: 'x' })).toBe('Not translated x {other}');
    await tr.use('en', doc);
    expect(rows(1)).toBe('Exported 1 row.');
    expect(rows(3)).toBe('Exported 3 rows.');
  });

  it.each([
    ['cs', ['en-US'], 'cs'],
    ['system', ['cs-CZ', 'en'], 'cs'],
    ['de', ['de-DE', 'en-GB'], 'en'],
    [undefined, ['fr'], 'en'],
  ])('setting %s with %o → %s', (setting, preferred, want) => {
    expect(chooseLanguage(setting, preferred)).toBe(want);
  });
});
