import { useId, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Save } from 'lucide-react';
import i18n, { languages } from '../../i18n';
import type { AppSettings } from '../../lib/types';
import { useAppStore } from '../../store';
import { Switch, fieldClass, labelClass, primaryButtonClass } from './controls';
import {
  GRACE_PRESETS,
  MAX_GRACE_SECONDS,
  type GraceUnit,
  formatDuration,
  nearestPreset,
} from './duration';
import { TIME_KEYS, isClockTime, slotCount } from './schedule';
import type { GraceEditor, ScheduleDraft } from './state';

const report = (error: unknown) => console.error(error);

const THEMES = [
  { value: 'system', label: 'settings.general.themeSystem' },
  { value: 'light', label: 'settings.general.themeLight' },
  { value: 'dark', label: 'settings.general.themeDark' },
];

const UNITS: { unit: GraceUnit; label: string }[] = [
  { unit: 'seconds', label: 'settings.general.gracePeriodSeconds' },
  { unit: 'minutes', label: 'settings.general.gracePeriodMinutes' },
  { unit: 'hours', label: 'settings.general.gracePeriodHours' },
];

const TIMES_PER_DAY = [
  { n: 1, label: 'settings.scheduler.once' },
  { n: 2, label: 'settings.scheduler.twice' },
  { n: 3, label: 'settings.scheduler.thrice' },
  { n: 4, label: 'settings.scheduler.fourTimes' },
];

// Saves a change of the stored settings; does nothing until they have loaded.
function saveWith(change: (settings: AppSettings) => Partial<AppSettings>) {
  const { settings, saveSettings } = useAppStore.getState();
  if (!settings) return;
  saveSettings({ ...settings, ...change(settings) }).catch(report);
}

export default function GeneralTab({
  grace,
  schedule,
}: {
  grace: GraceEditor;
  schedule: ScheduleDraft;
}) {
  const { t } = useTranslation();
  const id = useId();
  const settings = useAppStore((s) => s.settings);

  const changeLanguage = (code: string) => {
    if (!useAppStore.getState().settings) return;
    i18n.changeLanguage(code).catch(report);
    saveWith(() => ({ language: code }));
  };

  const toggleAutostart = () => {
    const stored = useAppStore.getState().settings;
    if (!stored) return;
    useAppStore.getState().setAutostart(!stored.autostart).catch(report);
  };

  const shownSeconds = grace.shownSeconds;
  const sliderPosition = GRACE_PRESETS.indexOf(
    nearestPreset(Math.min(shownSeconds, MAX_GRACE_SECONDS)),
  );

  return (
    <div className="flex max-w-md flex-col gap-6">
      <section className="flex flex-col gap-4">
        <div className="flex flex-col gap-1">
          <label htmlFor={`${id}-language`} className={labelClass}>
            {t('settings.general.language')}
          </label>
          <select
            id={`${id}-language`}
            className={fieldClass}
            value={settings?.language || 'en'}
            onChange={(e) => changeLanguage(e.target.value)}
          >
            {languages.map(({ code, name }) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </div>
        <div className="flex flex-col gap-1">
          <label htmlFor={`${id}-theme`} className={labelClass}>
            {t('settings.general.theme')}
          </label>
          <select
            id={`${id}-theme`}
            className={fieldClass}
            value={settings?.theme || 'system'}
            onChange={(e) => {
              const theme = e.target.value;
              saveWith(() => ({ theme }));
            }}
          >
            {THEMES.map(({ value, label }) => (
              <option key={value} value={value}>
                {t(label)}
              </option>
            ))}
          </select>
        </div>
        <div className="flex items-center justify-between gap-3">
          <span className={labelClass}>{t('settings.general.startWithSystem')}</span>
          <Switch
            checked={settings?.autostart ?? false}
            onChange={toggleAutostart}
            label={t('settings.general.startWithSystem')}
          />
        </div>
        <div className="flex flex-col gap-2">
          <div className="flex items-center justify-between gap-3">
            <label htmlFor={`${id}-grace`} className={labelClass}>
              {t('settings.general.gracePeriod')}
            </label>
            <span className="text-xs text-text-muted" data-testid="grace-duration">
              {formatDuration(shownSeconds)}
            </span>
          </div>
          <input
            type="range"
            min={0}
            max={GRACE_PRESETS.length - 1}
            step={1}
            value={sliderPosition}
            aria-label={t('settings.general.gracePeriod')}
            onChange={(e) => grace.setPreset(Number(e.target.value))}
            onClick={(e) => grace.confirmPreset(Number(e.currentTarget.value))}
          />
          <div className="flex gap-2">
            <input
              id={`${id}-grace`}
              type="number"
              min={0}
              className="w-24 shrink-0 rounded-md border border-border bg-surface px-3 py-2 text-sm text-text"
              value={grace.text}
              onChange={(e) => grace.setText(e.target.value)}
              onBlur={grace.commit}
              onKeyDown={(e) => {
                if (e.key === 'Enter') grace.commit();
              }}
            />
            <select
              aria-label={t('settings.general.gracePeriod')}
              className={`${fieldClass} flex-1`}
              value={grace.unit}
              onChange={(e) => grace.setUnit(e.target.value as GraceUnit)}
            >
              {UNITS.map(({ unit, label }) => (
                <option key={unit} value={unit}>
                  {t(label)}
                </option>
              ))}
            </select>
          </div>
          {grace.tooLong && (
            <span role="alert" className="text-xs text-[oklch(63.7%_0.237_25.331)]">
              {t('settings.general.gracePeriodMaxError')}
            </span>
          )}
          <p className="text-xs text-text-muted">{t('settings.general.gracePeriodDesc')}</p>
        </div>
        <div className="flex items-center justify-between gap-3">
          <div className="flex min-w-0 flex-col">
            <span className={labelClass}>{t('settings.general.checkFileLock')}</span>
            <span className="text-xs text-text-muted">{t('settings.general.checkFileLockDesc')}</span>
          </div>
          <Switch
            checked={settings?.lock_check_enabled ?? false}
            onChange={() => saveWith((s) => ({ lock_check_enabled: !s.lock_check_enabled }))}
            label={t('settings.general.checkFileLock')}
          />
        </div>
      </section>
      <SchedulerSection schedule={schedule} />
    </div>
  );
}

function SchedulerSection({ schedule }: { schedule: ScheduleDraft }) {
  const { t } = useTranslation();
  const id = useId();
  const { draft, merge, loaded } = schedule;
  const shown = slotCount(draft.schedule_times_per_day);

  const save = () => {
    useAppStore
      .getState()
      .updateSchedule(draft)
      .catch((error) => console.error('Failed to save schedule:', error));
  };

  const changeTime = (slot: number, time: string | null) => merge({ [TIME_KEYS[slot]]: time });

  return (
    <section className="flex flex-col gap-4 border-t border-border pt-6">
      <div className="flex flex-col">
        <h2 className="text-base font-semibold">{t('settings.scheduler.title')}</h2>
        <p className="text-xs text-text-muted">{t('settings.scheduler.desc')}</p>
      </div>
      <div className="flex items-center justify-between gap-3">
        <span className={labelClass}>{t('settings.scheduler.enable')}</span>
        <Switch
          checked={draft.schedule_enabled}
          onChange={() => merge({ schedule_enabled: !draft.schedule_enabled })}
          label={t('settings.scheduler.enable')}
        />
      </div>
      <div className="flex flex-col gap-1">
        <label htmlFor={`${id}-times`} className={labelClass}>
          {t('settings.scheduler.timesPerDay')}
        </label>
        <select
          id={`${id}-times`}
          className={fieldClass}
          value={draft.schedule_times_per_day}
          onChange={(e) => merge({ schedule_times_per_day: Number(e.target.value) })}
        >
          {TIMES_PER_DAY.map(({ n, label }) => (
            <option key={n} value={n}>
              {t(label)}
            </option>
          ))}
        </select>
      </div>
      {TIME_KEYS.slice(0, shown).map((key, slot) => (
        <div key={key} className="flex flex-col gap-1">
          <label htmlFor={`${id}-${key}`} className={labelClass}>
            {t('settings.scheduler.time', { number: slot + 1 })}
          </label>
          <TimeField
            id={`${id}-${key}`}
            value={draft[key]}
            onChange={(time) => changeTime(slot, time)}
          />
        </div>
      ))}
      <div>
        <button
          type="button"
          className={`${primaryButtonClass} disabled:cursor-not-allowed disabled:opacity-50`}
          disabled={!loaded}
          onClick={save}
        >
          <Save size={16} />
          {t('settings.rules.edit')}
        </button>
      </div>
    </section>
  );
}

// A time-of-day field that passes on only a full 24-hour "HH:MM", or null when cleared. A time
// field whose parts are being edited (one part emptied, the others still set) reports an empty
// value just like a cleared one; only its bad-input flag tells them apart, and then the parts
// typed stay as they are and the schedule under edit keeps its time. Where the web view offers
// no time picker the field is plain text; what is typed halfway stays visible until it is
// complete. Leaving the field with an incomplete time shows the time under edit again.
function TimeField({
  id,
  value,
  onChange,
}: {
  id: string;
  value: string | null;
  onChange(time: string | null): void;
}) {
  const [partial, setPartial] = useState<string | null>(null);
  // Runs for every input event, not only for a change of the reported value.
  const change = (field: HTMLInputElement) => {
    const text = field.value;
    if (text === '' && field.validity.badInput) {
      // An empty value shown as '' leaves the field's own parts alone.
      setPartial('');
    } else if (text === '' || isClockTime(text)) {
      setPartial(null);
      onChange(text === '' ? null : text);
    } else {
      setPartial(text);
    }
  };
  // Emptying the last part of a half-emptied field reports no input, as its value stays "";
  // only the bad-input flag goes off, which shows once the key is released or the field left.
  const settle = (field: HTMLInputElement, leaving: boolean) => {
    if (partial === '' && field.value === '' && !field.validity.badInput) {
      setPartial(null);
      onChange(null);
    } else if (leaving) {
      setPartial(null);
    }
  };
  return (
    <input
      id={id}
      type="time"
      className={fieldClass}
      value={partial ?? value ?? ''}
      onInput={(e) => change(e.currentTarget)}
      onChange={(e) => change(e.currentTarget)}
      onKeyUp={(e) => settle(e.currentTarget, false)}
      onBlur={(e) => settle(e.currentTarget, true)}
    />
  );
}
