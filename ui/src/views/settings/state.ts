import { useCallback, useEffect, useRef, useState } from 'react';
import { useAppStore } from '../../store';
import type { Rule, ScheduleSettings } from '../../lib/types';
import {
  GRACE_PRESETS,
  MAX_GRACE_SECONDS,
  type GraceUnit,
  parseGraceText,
  splitDuration,
  toSeconds,
} from './duration';
import { formatExtensions } from './ruleFields';
import { defaultSchedule, mergeSchedule } from './schedule';

export type Tab = 'folders' | 'rules' | 'history' | 'ignore' | 'general' | 'about';
export type StatusType = 'info' | 'success' | 'error';

// Messages keep their text key and values, so a language switch redraws them.
export interface Message {
  type: StatusType;
  key: string;
  values?: Record<string, string | number>;
}

export interface ArchiveStatus extends Message {
  stagingPath: string | null;
}

// The editor keeps the user's own text for the fields that are parsed only at save time.
export interface RuleDraft {
  rule: Rule;
  extensionsText: string;
  priorityText: string;
  patternText: string;
  extensionsMissing: boolean;
}

export function draftOf(rule: Rule): RuleDraft {
  return {
    rule: { ...rule, extensions: [...rule.extensions] },
    extensionsText: formatExtensions(rule.extensions),
    priorityText: String(rule.priority),
    patternText: rule.pattern ?? '',
    extensionsMissing: false,
  };
}

export const GRACE_SAVE_DELAY_MS = 500;

function saveGrace(seconds: number) {
  const { settings, saveSettings } = useAppStore.getState();
  if (!settings) return;
  saveSettings({ ...settings, grace_period_seconds: seconds }).catch((error) =>
    console.error(error),
  );
}

// The grace-period fields. A typed number is saved only once it is complete: on blur, on
// Enter, or when the typing has paused; an empty or half-typed field saves nothing.
export function useGraceEditor() {
  const stored = useAppStore((s) => s.settings?.grace_period_seconds);
  const [text, setTextState] = useState('300');
  const [unit, setUnitState] = useState<GraceUnit>('seconds');
  const [tooLong, setTooLong] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pending = useRef(false);
  const textRef = useRef(text);
  const unitRef = useRef(unit);

  const cancelTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  const show = (nextText: string, nextUnit: GraceUnit) => {
    textRef.current = nextText;
    unitRef.current = nextUnit;
    setTextState(nextText);
    setUnitState(nextUnit);
  };

  useEffect(() => {
    if (stored === undefined) return;
    const { value, unit: storedUnit } = splitDuration(Math.min(stored, MAX_GRACE_SECONDS));
    cancelTimer();
    pending.current = false;
    show(String(value), storedUnit);
    setTooLong(false);
  }, [stored]);

  useEffect(() => cancelTimer, []);

  // Seconds of the fields as they stand, or null while the number is incomplete.
  const typedSeconds = (): number | null => {
    const value = parseGraceText(textRef.current);
    return value === null ? null : toSeconds(value, unitRef.current);
  };

  const commit = useCallback(() => {
    cancelTimer();
    if (!pending.current) return;
    const value = parseGraceText(textRef.current);
    if (value === null) return;
    const seconds = toSeconds(value, unitRef.current);
    if (seconds > MAX_GRACE_SECONDS) return;
    pending.current = false;
    // The field then shows the whole number that was saved, not a trailing fraction.
    if (String(value) !== textRef.current) show(String(value), unitRef.current);
    saveGrace(Math.max(0, seconds));
  }, []);

  const check = (): boolean => {
    const seconds = typedSeconds();
    const over = seconds !== null && seconds > MAX_GRACE_SECONDS;
    setTooLong(over);
    return seconds !== null && !over;
  };

  const setText = (next: string) => {
    show(next, unitRef.current);
    cancelTimer();
    pending.current = true;
    if (check()) timer.current = setTimeout(commit, GRACE_SAVE_DELAY_MS);
  };

  const setUnit = (next: GraceUnit) => {
    show(textRef.current, next);
    pending.current = true;
    if (check()) commit();
    else cancelTimer();
  };

  const setPreset = (position: number) => {
    const seconds = GRACE_PRESETS[position] ?? 0;
    const { value, unit: presetUnit } = splitDuration(seconds);
    cancelTimer();
    pending.current = false;
    show(String(value), presetUnit);
    setTooLong(false);
    saveGrace(seconds);
  };

  return { text, unit, tooLong, setText, setUnit, setPreset, commit };
}

export type GraceEditor = ReturnType<typeof useGraceEditor>;

// The scheduler's controls edit a copy; the stored schedule replaces it whenever it is set.
export function useScheduleDraft() {
  const stored = useAppStore((s) => s.schedule);
  const [draft, setDraft] = useState<ScheduleSettings>(defaultSchedule);
  useEffect(() => {
    if (stored) setDraft(stored);
  }, [stored]);
  const merge = (changes: Partial<ScheduleSettings>) =>
    setDraft((current) => mergeSchedule(current, changes));
  return { draft, merge, loaded: stored !== null };
}

export type ScheduleDraft = ReturnType<typeof useScheduleDraft>;
