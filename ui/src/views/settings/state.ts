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

// What the fields show before the settings have loaded.
const DEFAULT_GRACE_SECONDS = 300;

function saveGrace(seconds: number) {
  const { settings, saveSettings } = useAppStore.getState();
  if (!settings) return;
  saveSettings({ ...settings, grace_period_seconds: seconds }).catch((error) =>
    console.error(error),
  );
}

// The grace-period fields. A typed number is saved only once it is complete: on blur, on
// Enter, or when the typing has paused; an empty or half-typed field saves nothing and, once
// left, shows the stored period again. The duration text and the slider show the typed period
// while it is complete and the stored one otherwise, so that they never show a period that is
// not in force or about to be saved.
export function useGraceEditor() {
  const stored = useAppStore((s) => s.settings?.grace_period_seconds);
  const [text, setTextState] = useState('300');
  const [unit, setUnitState] = useState<GraceUnit>('seconds');
  const [tooLong, setTooLongState] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pending = useRef(false);
  const textRef = useRef(text);
  const unitRef = useRef(unit);
  const tooLongRef = useRef(false);
  // The period of the last save not yet answered by a new stored value; the period in force
  // until then, as far as the fields are concerned.
  const sent = useRef<number | null>(null);
  const storedRef = useRef(stored);
  storedRef.current = stored;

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

  const setTooLong = (over: boolean) => {
    tooLongRef.current = over;
    setTooLongState(over);
  };

  // The period the fields stand for when they hold nothing complete, capped like the fields.
  const inForce = (): number =>
    Math.min(sent.current ?? storedRef.current ?? DEFAULT_GRACE_SECONDS, MAX_GRACE_SECONDS);

  const showSeconds = (seconds: number) => {
    const { value, unit: shownUnit } = splitDuration(seconds);
    show(String(value), shownUnit);
  };

  useEffect(() => {
    if (stored === undefined) return;
    cancelTimer();
    pending.current = false;
    sent.current = null;
    showSeconds(Math.min(stored, MAX_GRACE_SECONDS));
    setTooLong(false);
  }, [stored]);

  useEffect(() => cancelTimer, []);

  // Seconds of the fields as they stand, or null while the number is incomplete.
  const typedSeconds = (): number | null => {
    const value = parseGraceText(textRef.current);
    return value === null ? null : toSeconds(value, unitRef.current);
  };

  const save = (seconds: number) => {
    sent.current = seconds;
    saveGrace(seconds);
  };

  // Saves what was typed, when it is complete, allowed and not saved yet.
  const saveTyped = useCallback(() => {
    cancelTimer();
    if (!pending.current) return;
    const seconds = typedSeconds();
    if (seconds === null || seconds > MAX_GRACE_SECONDS) return;
    pending.current = false;
    save(Math.max(0, seconds));
  }, []);

  // Leaving the field (or Enter): save what is complete, then show the period in force in its
  // largest whole unit; what was too long stays, with its error.
  const commit = useCallback(() => {
    saveTyped();
    if (tooLongRef.current) return;
    pending.current = false;
    showSeconds(inForce());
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
    if (check()) timer.current = setTimeout(saveTyped, GRACE_SAVE_DELAY_MS);
  };

  const setUnit = (next: GraceUnit) => {
    show(textRef.current, next);
    pending.current = true;
    if (check()) saveTyped();
    else cancelTimer();
  };

  const setPreset = (position: number) => {
    const seconds = GRACE_PRESETS[position] ?? 0;
    cancelTimer();
    pending.current = false;
    showSeconds(seconds);
    setTooLong(false);
    save(seconds);
  };

  // A click on the stop the slider already stands at changes nothing the slider reports, yet it
  // is a choice of that stop while the fields show a period that is not in force (a period too
  // long, typing not saved yet).
  const confirmPreset = (position: number) => {
    if (tooLongRef.current || pending.current) setPreset(position);
  };

  const typed = parseGraceText(text);
  const shownSeconds = typed === null ? inForce() : toSeconds(typed, unit);

  return { text, unit, tooLong, shownSeconds, setText, setUnit, setPreset, confirmPreset, commit };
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
