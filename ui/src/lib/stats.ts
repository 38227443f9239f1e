import type { StatEntry } from './types';

/** Each entry's share of the total as a whole percentage, halves rounded up; 0 when empty. */
export function percentages(stats: readonly StatEntry[]): number[] {
  const total = stats.reduce((sum, entry) => sum + entry.count, 0);
  return stats.map((entry) => (total === 0 ? 0 : Math.round((entry.count * 100) / total)));
}
