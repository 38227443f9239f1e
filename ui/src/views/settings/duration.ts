// Grace-period arithmetic shared by the general tab's slider, number field and summary text.

export type GraceUnit = 'seconds' | 'minutes' | 'hours';

export const GRACE_PRESETS: readonly number[] = [
  0, 30, 60, 300, 900, 1800, 3600, 7200, 21600, 43200, 86400, 172800, 604800,
];

export const MAX_GRACE_SECONDS = 604800;

export function formatDuration(seconds: number): string {
  if (!(seconds > 0)) return '0s';
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds - hours * 3600 - minutes * 60;
  const parts: string[] = [];
  if (hours) parts.push(`${hours}h`);
  if (minutes) parts.push(`${minutes}m`);
  if (rest) parts.push(`${rest}s`);
  return parts.join(' ');
}

export function splitDuration(seconds: number): { value: number; unit: GraceUnit } {
  if (seconds >= 3600 && seconds % 3600 === 0) return { value: seconds / 3600, unit: 'hours' };
  if (seconds >= 60 && seconds % 60 === 0) return { value: seconds / 60, unit: 'minutes' };
  return { value: seconds, unit: 'seconds' };
}

export function toSeconds(value: number, unit: string): number {
  if (unit === 'hours') return value * 3600;
  if (unit === 'minutes') return value * 60;
  return value;
}

export function nearestPreset(seconds: number): number {
  let best = GRACE_PRESETS[0];
  for (const stop of GRACE_PRESETS) {
    // Strictly closer only, so a tie keeps the smaller stop met first.
    if (Math.abs(stop - seconds) < Math.abs(best - seconds)) best = stop;
  }
  return best;
}

// The field's text as a whole number, or null while it is empty or half typed ("-", "1e").
export function parseGraceText(text: string): number | null {
  const trimmed = text.trim();
  if (!/^-?\d+(\.\d*)?$/.test(trimmed)) return null;
  return Math.trunc(Number(trimmed));
}
