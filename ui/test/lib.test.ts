import { Archive, File, FileText, Film, Image, Music, Package } from 'lucide-react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fileTypeIcon } from '../src/lib/fileTypeIcon';
import { parentFolder } from '../src/lib/paths';
import { percentages } from '../src/lib/stats';
import { applyTheme } from '../src/lib/theme';
import { chooseView } from '../src/lib/view';

describe('chooseView', () => {
  it.each([
    ['#/settings', 'settings'],
    ['#/popup', 'popup'],
    ['#/other', 'popup'],
    ['#/settings/x', 'popup'],
    ['#/Settings', 'popup'],
    ['#/', 'popup'],
    ['', 'popup'],
  ])('%j shows the %s view', (hash, view) => {
    expect(chooseView(hash)).toBe(view);
  });
});

describe('parentFolder', () => {
  it.each([
    ['', undefined],
    [null, undefined],
    [undefined, undefined],
    ['/a.txt', '/a.txt'],
    ['Images/a.txt', 'Images'],
    ['/home/u/Images/a.txt', '/home/u/Images'],
    ['a.txt', 'a.txt'],
    ['C:\\Users\\me\\Pictures\\b.png', 'C:\\Users\\me\\Pictures'],
    ['C:\\dir/sub\\c.png', 'C:\\dir/sub'],
    ['/dir\\x/y.txt', '/dir\\x'],
    ['\\b.png', '\\b.png'],
  ])('%j gives %j', (path, folder) => {
    expect(parentFolder(path)).toBe(folder);
  });
});

describe('fileTypeIcon', () => {
  it.each([
    ['Images', Image],
    ['Music', Music],
    ['Videos', Film],
    ['Archives', Archive],
    ['Installers', Package],
    ['Documents', FileText],
    ['Others', File],
    ['', File],
    ['MY IMAGE archive', Image],
    ['video archive', Film],
    ['Document scans', FileText],
  ])('%j gets its icon', (name, icon) => {
    expect(fileTypeIcon(name)).toBe(icon);
  });
});

describe('percentages', () => {
  const stats = (...counts: number[]) => counts.map((count, i) => ({ file_type: `r${i}`, count }));
  it.each([
    [[1, 2], [33, 67]],
    [[5], [100]],
    [[1, 7], [13, 88]],
    [[1, 1, 1], [33, 33, 33]],
    [[1, 199], [1, 100]],
    [[1, 399], [0, 100]],
    [[0, 0], [0, 0]],
    [[], []],
  ])('counts %j give %j', (counts, expected) => {
    expect(percentages(stats(...counts))).toEqual(expected);
  });
});

describe('applyTheme', () => {
  afterEach(() => {
    document.documentElement.classList.remove('dark');
  });

  function desktop(dark: boolean) {
    vi.stubGlobal('matchMedia', (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)' }));
  }

  it.each([
    ['dark', false, true],
    ['dark', true, true],
    ['light', true, false],
    ['light', false, false],
    ['system', true, true],
    ['system', false, false],
    ['', true, true],
    ['sepia', false, false],
  ])('theme %j on a desktop that is dark=%s gives dark=%s', (theme, desktopDark, dark) => {
    desktop(desktopDark);
    document.documentElement.classList.toggle('dark', !dark);
    applyTheme(theme);
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });

  it('keeps the class when the desktop turns light afterwards', () => {
    desktop(true);
    applyTheme('system');
    desktop(false);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });
});
