import { describe, expect, it } from 'vitest';
import i18n, { initI18n, languages, resources } from '../src/i18n';

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') out.set(key, value);
    else for (const [k, v] of flatten(value, key)) out.set(k, v);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

const tables = Object.fromEntries(
  Object.entries(resources).map(([code, r]) => [code, flatten(r.translation as Tree)]),
) as Record<string, Map<string, string>>;
const english = tables.en;
const archiveKeys = [...english.keys()].filter((k) => k.startsWith('settings.archive.'));
const expectedKeys = (code: string) =>
  [...english.keys()].filter((k) => code !== 'es' || !k.startsWith('settings.archive.'));
const otherCodes = Object.keys(tables).filter((c) => c !== 'en');

describe('text tables', () => {
  it('offers the nine languages under their own names, English first', () => {
    expect(languages.map((l) => l.code)).toEqual(['en', 'pl', 'it', 'de', 'fr', 'ru', 'ja', 'vi', 'es']);
    expect(Object.keys(resources).sort()).toEqual(languages.map((l) => l.code).sort());
  });

  it('has the English groups with their sizes', () => {
    const count = (prefix: string) => [...english.keys()].filter((k) => k.startsWith(prefix)).length;
    expect(count('app.')).toBe(3);
    expect(count('popup.')).toBe(13);
    expect(count('settings.folders.')).toBe(11);
    expect(archiveKeys).toHaveLength(8);
    expect(count('settings.history.')).toBe(7);
    expect(count('settings.general.')).toBe(17);
    expect(count('settings.about.')).toBe(9);
    expect(count('settings.scheduler.')).toBe(9);
    expect(count('notifications.')).toBe(1);
    expect(count('common.')).toBe(2);
    expect(english.get('settings.title')).toBe('Kavro Settings');
  });

  it.each(otherCodes)('%s has exactly the English keys (Vietnamese adds its info block)', (code) => {
    const own = [...tables[code].keys()].filter((k) => !(code === 'vi' && k.startsWith('info.')));
    expect(own.sort()).toEqual(expectedKeys(code).sort());
  });

  it('Vietnamese carries an informational block', () => {
    expect([...tables.vi.keys()].some((k) => k.startsWith('info.'))).toBe(true);
  });

  it.each(otherCodes)('%s uses the placeholders of the English texts', (code) => {
    for (const [key, text] of tables[code]) {
      if (!english.has(key)) continue;
      expect([key, placeholders(text)]).toEqual([key, placeholders(english.get(key)!)]);
    }
  });

  it.each(Object.keys(tables))('%s has no empty value and no markup', (code) => {
    for (const [key, text] of tables[code]) {
      expect([key, text.trim() === '']).toEqual([key, false]);
      expect([key, /<[a-zA-Z/!]|&[a-z#0-9]+;/.test(text)]).toEqual([key, false]);
    }
  });

  it.each(Object.keys(tables))('%s keeps the fixed texts', (code) => {
    const t = tables[code];
    expect(t.get('app.name')).toBe('Kavro');
    expect(t.get('popup.title')).toBe('Kavro');
    expect(t.get('app.loading')).toBe(code === 'vi' ? 'Đang tải Kavro...' : 'Kavro...');
    expect(t.get('settings.folders.placeholder')).toBe(
      code === 'pl' ? 'C:/Użytkownicy/.../Pobrane' : 'C:/Users/.../Downloads',
    );
    expect(t.get('settings.ignore.description')).toContain('.kavroignore');
    expect(t.get('settings.ignore.save')).toContain('.kavroignore');
  });

  it.each(['ru', 'ja', 'es'])('%s names Kavro in its tagline', (code) => {
    expect(tables[code].get('app.tagline')).toContain('Kavro');
  });

  it('Japanese names Kavro in the About heading', () => {
    expect(tables.ja.get('settings.about.title')).toContain('Kavro');
  });

  it.each(Object.keys(tables))('%s names Kavro wherever the English text does', (code) => {
    for (const [key, text] of english) {
      if (!text.includes('Kavro') || !tables[code].has(key)) continue;
      expect([key, tables[code].get(key)!.includes('Kavro')]).toEqual([key, true]);
    }
  });

  it('has the two open English texts', () => {
    expect(english.get('settings.about.support')).toBe('Support Kavro');
    expect(english.get('settings.about.builtBy')).toBe('Built by the Kavro team');
  });
});

describe('lookup', () => {
  it.each([
    ['es', 'settings.archive.import', {}, 'Import Archive'],
    ['es', 'settings.archive.importError', { error: 'boom' }, 'Failed to import archive: boom'],
    ['en', 'popup.pendingFiles', { count: 1 }, '1 files waiting'],
    ['en', 'popup.organized', { file: '<b>x</b> & y.txt' }, 'Organized: <b>x</b> & y.txt'],
    ['en', 'settings.archive.importError', { error: '$t(app.name) {{count}}' }, 'Failed to import archive: $t(app.name) {{count}}'],
    ['xx', 'settings.title', {}, 'Kavro Settings'],
    ['', 'common.cancel', {}, 'Cancel'],
    ['de', 'settings.scheduler.time', { number: 3 }, 'Uhrzeit 3'],
    ['pl', 'settings.folders.placeholder', {}, 'C:/Użytkownicy/.../Pobrane'],
  ])('in %j, %s reads %j', async (language, key, values, text) => {
    await initI18n(language);
    expect(i18n.t(key, values)).toBe(text);
  });

  it('gives English for every key of a language without a table', async () => {
    await initI18n('xx');
    for (const [key, text] of english) {
      if (!placeholders(text).length) expect(i18n.t(key)).toBe(text);
    }
  });
});
