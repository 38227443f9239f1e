import { describe, expect, it } from 'vitest';
import {
  formatDuration,
  nearestPreset,
  parseGraceText,
  splitDuration,
  toSeconds,
} from '../src/views/settings/duration';
import { defaultSchedule, isClockTime, mergeSchedule } from '../src/views/settings/schedule';
import {
  formatExtensions,
  parseExtensions,
  parsePriority,
  patternFromText,
} from '../src/views/settings/ruleFields';
import { containingFolder } from '../src/views/settings/paths';

describe('formatDuration', () => {
  it.each([
    [0, '0s'],
    [-5, '0s'],
    [45, '45s'],
    [300, '5m'],
    [3600, '1h'],
    [3690, '1h 1m 30s'],
    [3605, '1h 5s'],
    [86400, '24h'],
    [604800, '168h'],
    [720000, '200h'],
  ])('%i seconds read %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe('splitDuration', () => {
  it.each([
    [0, 0, 'seconds'],
    [59, 59, 'seconds'],
    [90, 90, 'seconds'],
    [120, 2, 'minutes'],
    [3600, 1, 'hours'],
    [5400, 90, 'minutes'],
    [28800, 8, 'hours'],
    [604800, 168, 'hours'],
    [3601, 3601, 'seconds'],
  ])('%i seconds become %i %s', (seconds, value, unit) => {
    expect(splitDuration(seconds)).toEqual({ value, unit });
  });
});

describe('toSeconds', () => {
  it.each([
    [8, 'hours', 28800],
    [200, 'minutes', 12000],
    [90, 'seconds', 90],
    [7, 'fortnights', 7],
    [-3, 'minutes', -180],
  ])('%i %s is %i seconds', (value, unit, seconds) => {
    expect(toSeconds(value, unit)).toBe(seconds);
  });
});

describe('nearestPreset', () => {
  it.each([
    [0, 0],
    [400, 300],
    [600, 300], // as far from 5 as from 15 minutes: the smaller stop
    [601, 900],
    [15, 0],
    [45, 30],
    [604800, 604800],
    [10_000_000, 604800],
  ])('%i seconds stand at %i', (seconds, stop) => {
    expect(nearestPreset(seconds)).toBe(stop);
  });
});

describe('parseGraceText', () => {
  it.each([
    ['120', 120],
    ['  8 ', 8],
    ['5.9', 5],
    ['-4', -4],
    ['0', 0],
    ['', null],
    ['-', null],
    ['1e', null],
    ['abc', null],
  ])('%j reads as %j', (text, value) => {
    expect(parseGraceText(text)).toBe(value);
  });
});

describe('mergeSchedule', () => {
  const threeSlotsNoThird = {
    ...defaultSchedule,
    schedule_times_per_day: 3,
    schedule_time_2: '12:00',
    schedule_time_3: null,
  };
  it.each([
    ['twice a day fills slot 2', defaultSchedule, { schedule_times_per_day: 2 }, { schedule_times_per_day: 2, schedule_time_2: '14:00' }],
    ['a cleared first time gets 08:00 back', defaultSchedule, { schedule_time_1: null }, { schedule_time_1: '08:00' }],
    ['an empty time counts as none', defaultSchedule, { schedule_time_1: '' }, { schedule_time_1: '08:00' }],
    ['four a day fills every slot', defaultSchedule, { schedule_times_per_day: 4 }, { schedule_time_2: '14:00', schedule_time_3: '20:00', schedule_time_4: '23:00' }],
    ['zero counts as once', defaultSchedule, { schedule_times_per_day: 0 }, { schedule_times_per_day: 1, schedule_time_2: null }],
    ['above four is capped', defaultSchedule, { schedule_times_per_day: 9 }, { schedule_times_per_day: 4, schedule_time_4: '23:00' }],
    ['a chosen time is kept', defaultSchedule, { schedule_time_1: '06:30' }, { schedule_time_1: '06:30' }],
    ['any change fills a missing third time', threeSlotsNoThird, { schedule_enabled: true }, { schedule_enabled: true, schedule_time_2: '12:00', schedule_time_3: '20:00' }],
  ])('%s', (_name, current, changes, expected) => {
    expect(mergeSchedule(current, changes)).toMatchObject(expected);
  });

  it('keeps the time of a slot no longer in use', () => {
    const twice = mergeSchedule(defaultSchedule, { schedule_times_per_day: 2, schedule_time_2: '16:15' });
    const once = mergeSchedule(twice, { schedule_times_per_day: 1 });
    expect(once).toEqual({ ...defaultSchedule, schedule_times_per_day: 1, schedule_time_2: '16:15' });
  });

  it('does not change the record it was given', () => {
    const current = { ...defaultSchedule };
    mergeSchedule(current, { schedule_times_per_day: 3 });
    expect(current).toEqual(defaultSchedule);
  });
});

describe('isClockTime', () => {
  it.each([
    ['08:00', true],
    ['23:59', true],
    ['00:00', true],
    ['24:00', false],
    ['8:00', false],
    ['08:60', false],
    ['08:00:00', false],
    ['', false],
    ['ab:cd', false],
  ])('%j is %s', (text, ok) => {
    expect(isClockTime(text)).toBe(ok);
  });
});

describe('extension parsing', () => {
  it.each([
    ['jpg, PNG,,gif', ['jpg', 'PNG', 'gif']],
    ['pdf,', ['pdf']],
    [', ,', []],
    ['', []],
    ['  .Tar.GZ  ', ['.Tar.GZ']],
    ['*', ['*']],
  ])('%j gives %j', (text, pieces) => {
    expect(parseExtensions(text)).toEqual(pieces);
  });

  it('shows a list joined with a comma and a space', () => {
    expect(formatExtensions(['jpg', 'png'])).toBe('jpg, png');
    expect(formatExtensions([])).toBe('');
  });
});

describe('parsePriority', () => {
  it.each([
    ['', 0],
    ['  ', 0],
    ['7', 7],
    ['-3', -3],
    ['4.8', 4],
    ['-4.8', -4],
    ['-0.5', 0],
    ['2147483647', 2147483647],
    ['-2147483648', -2147483648],
    ['2147483648', null],
    ['-2147483649', null],
    ['1e12', null],
    ['abc', null],
  ])('%j gives %j', (text, value) => {
    expect(parsePriority(text)).toBe(value);
  });
});

describe('patternFromText', () => {
  it.each([
    ['', null],
    ['   ', null],
    [' report', ' report'],
    ['(?i)report.*\\.pdf', '(?i)report.*\\.pdf'],
  ])('%j is stored as %j', (text, pattern) => {
    expect(patternFromText(text)).toBe(pattern);
  });
});

describe('containingFolder', () => {
  it.each([
    ['/home/u/Documents/a.pdf', '/home/u/Documents'],
    ['C:\\Users\\u\\Pictures\\b.png', 'C:/Users/u/Pictures'],
    ['/a.pdf', '/a.pdf'],
    ['a.pdf', 'a.pdf'],
    ['/home/u/dir/', '/home/u/dir'],
  ])('%j opens %j', (path, folder) => {
    expect(containingFolder(path)).toBe(folder);
  });
});
