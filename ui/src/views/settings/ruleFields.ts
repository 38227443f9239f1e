import type { Rule } from '../../lib/types';

export const INT32_MIN = -2147483648;
export const INT32_MAX = 2147483647;

export function newRule(): Rule {
  return {
    id: null,
    name: '',
    priority: 0,
    enabled: true,
    extensions: [],
    pattern: null,
    destination: '',
    action: 'move',
    folder_id: 0,
  };
}

// Pieces are trimmed and empty ones dropped, so "jpg, ,png," is two extensions; the user's
// spelling (case, a leading dot) is kept as typed.
export function parseExtensions(text: string): string[] {
  return text
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

export function formatExtensions(extensions: readonly string[]): string {
  return extensions.join(', ');
}

// Whole-number part of the priority field, 0 when empty; null when it is not a number or
// does not fit the backend's 32-bit priority.
export function parsePriority(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return null;
  const whole = Math.trunc(value);
  if (whole < INT32_MIN || whole > INT32_MAX) return null;
  return whole === 0 ? 0 : whole;
}

export function patternFromText(text: string): string | null {
  return text.trim() === '' ? null : text;
}
