// Records every (command, arguments) pair the store sends, so that the desktop suite can hand
// the very same calls to the real dispatcher and catch a key or record the backend would refuse.
// A change to what the store sends shows up here as a difference in the recorded file.
import { expect, it } from 'vitest';
import type { Rule, ScheduleSettings } from '../src/lib/types';
import { useAppStore } from '../src/store';
import { defaultSettings, installFakeBridge } from './fakeBridge';

// Paths that exist nowhere, so that the real commands fed with them change nothing on disk.
const MISSING = '/nonexistent-kavro-contract';

const rule: Rule = {
  id: null,
  name: 'Contract',
  priority: 3,
  enabled: true,
  extensions: ['xyz'],
  pattern: '(?i)draft.*',
  destination: 'Contract',
  action: 'move',
  folder_id: 0,
};

const schedule: ScheduleSettings = {
  schedule_enabled: true,
  schedule_times_per_day: 2,
  schedule_time_1: '08:00',
  schedule_time_2: '18:30',
  schedule_time_3: null,
  schedule_time_4: null,
};

it('records the calls of every store action', async () => {
  const backend = installFakeBridge(window, {
    rules: [{ ...rule, id: 999001 }],
    folders: [{ id: 999002, path: `${MISSING}/w`, enabled: true, mode: 'silent' }],
    files: { [`${MISSING}/rules.json`]: '[]' },
  });
  const store = () => useAppStore.getState();
  const actions: (() => Promise<unknown>)[] = [
    () => store().loadSettings(),
    () => store().saveSettings({ ...defaultSettings(), grace_period_seconds: 45 }),
    () => store().setAutostart(false),
    () => store().setAutostart(true),
    () => store().loadRules(),
    () => store().loadFolders(),
    () => store().loadLogs(),
    () => store().loadStats(),
    () => store().scanFolder(`${MISSING}/w`),
    () => store().undoAction(999003),
    () => store().undoAll(),
    () => store().addFolder(`${MISSING}/x`, 'manual'),
    () => store().updateFolderMode(999002, 'paused'),
    () => store().removeFolder(999002),
    () => store().addRule(rule),
    () => store().updateRule({ ...rule, id: 999001 }),
    () => store().deleteRule(999001),
    () => store().getPendingFiles(),
    () => store().getSchedule(),
    () => store().updateSchedule(schedule),
    () => store().exportRules(`${MISSING}/out/rules.json`),
    () => store().importRules(`${MISSING}/rules.json`, false),
    () => store().clearLogs(),
  ];
  const silent: number[] = [];
  for (const [index, action] of actions.entries()) {
    const before = backend.calls.length;
    await action().catch(() => undefined);
    // An action the strict fake refused before it ran would record nothing.
    if (backend.calls.length === before) silent.push(index);
  }
  expect(silent).toEqual([]);
  await expect(`${JSON.stringify(backend.calls, null, 2)}\n`).toMatchFileSnapshot(
    './contract/store-calls.json',
  );
});
