import type { ScheduleSettings } from '../../lib/types';

export const defaultSchedule: ScheduleSettings = {
  schedule_enabled: false,
  schedule_times_per_day: 1,
  schedule_time_1: '08:00',
  schedule_time_2: null,
  schedule_time_3: null,
  schedule_time_4: null,
};

export type TimeKey = 'schedule_time_1' | 'schedule_time_2' | 'schedule_time_3' | 'schedule_time_4';

export const TIME_KEYS: readonly TimeKey[] = [
  'schedule_time_1',
  'schedule_time_2',
  'schedule_time_3',
  'schedule_time_4',
];

const DEFAULT_TIMES = ['08:00', '14:00', '20:00', '23:00'];

export function slotCount(timesPerDay: number | null | undefined): number {
  const n = Math.trunc(Number(timesPerDay) || 0);
  if (n < 1) return 1;
  return Math.min(n, 4);
}

// Every slot in use gets a time; slots beyond the count keep what they had.
export function mergeSchedule(
  current: ScheduleSettings,
  changes: Partial<ScheduleSettings>,
): ScheduleSettings {
  const merged: ScheduleSettings = { ...current, ...changes };
  const n = slotCount(merged.schedule_times_per_day);
  for (let slot = 0; slot < n; slot++) {
    const key = TIME_KEYS[slot];
    if (!merged[key]) merged[key] = DEFAULT_TIMES[slot];
  }
  merged.schedule_times_per_day = n;
  return merged;
}

// 24-hour "HH:MM", the only form the scheduler reads.
export function isClockTime(text: string): boolean {
  return /^([01]\d|2[0-3]):[0-5]\d$/.test(text);
}
