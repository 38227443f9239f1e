import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { resources } from '../src/i18n';

const SRC = join(__dirname, '../src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\./.test(name) ? [path] : [];
  });
}

function leaves(node: unknown, key = ''): [string, string][] {
  if (typeof node === 'string') return [[key, node]];
  return Object.entries(node as Record<string, unknown>).flatMap(([name, child]) =>
    leaves(child, key ? `${key}.${name}` : name),
  );
}

// File names, rule names, paths and error texts come from outside; they must reach the page
// only as text nodes.
describe('untrusted text stays text', () => {
  it('no source writes markup into the page', () => {
    const offenders = sources(SRC).filter((path) =>
      /dangerouslySetInnerHTML|\.innerHTML\s*=|outerHTML|insertAdjacentHTML|document\.write/.test(readFileSync(path, 'utf8')),
    );
    expect(offenders).toEqual([]);
  });

  it('no text table holds markup', () => {
    const tagged = Object.entries(resources).flatMap(([language, { translation }]) =>
      leaves(translation)
        .filter(([, text]) => /<\/?[a-z][^>]*>/i.test(text))
        .map(([key]) => `${language}:${key}`),
    );
    expect(tagged).toEqual([]);
  });
});
