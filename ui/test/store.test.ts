import { describe, expect, it, vi } from 'vitest';
import type { ActionLog, AppSettings, Rule, ScheduleSettings } from '../src/lib/types';
import { useAppStore } from '../src/store';
import { type BackendState, defaultSettings, installFakeBridge } from './fakeBridge';

const rule: Rule = {
  id: null,
  name: 'Images',
  priority: 1,
  enabled: true,
  extensions: ['png'],
  pattern: null,
  destination: 'Images',
  action: 'move',
  folder_id: 0,
};

function log(id: number | null, file_type = 'Images', undone = false): ActionLog {
  return {
    id,
    timestamp: '2026-12-20T10:00:00Z',
    source_path: `/d/f${id}.png`,
    destination_path: `/d/Images/f${id}.png`,
    action: 'move',
    file_name: `f${id}.png`,
    file_type,
    undone,
  };
}

const schedule: ScheduleSettings = {
  schedule_enabled: true,
  schedule_times_per_day: 9,
  schedule_time_1: '08:00',
  schedule_time_2: null,
  schedule_time_3: null,
  schedule_time_4: null,
};

const store = () => useAppStore.getState();

function backend(state: Partial<BackendState> = {}) {
  return installFakeBridge(window, state);
}

describe('store actions send the exact commands in order', () => {
  const folder = { id: 7, path: '/w', enabled: true, mode: 'silent' };
  it.each<[string, () => Promise<unknown>, Partial<BackendState>, [string, object][]]>([
    ['loadSettings', () => store().loadSettings(), {}, [['get_settings_cmd', {}]]],
    ['loadRules', () => store().loadRules(), {}, [['get_rules_cmd', {}]]],
    ['loadFolders', () => store().loadFolders(), {}, [['get_folders_cmd', {}]]],
    ['loadLogs', () => store().loadLogs(), {}, [['get_logs_cmd', { limit: 50 }]]],
    ['loadStats', () => store().loadStats(), {}, [['get_stats_cmd', {}]]],
    [
      'scanFolder',
      () => store().scanFolder('/w'),
      {},
      [
        ['scan_folder_cmd', { path: '/w' }],
        ['get_logs_cmd', { limit: 50 }],
        ['get_stats_cmd', {}],
      ],
    ],
    [
      'undoAction that undid',
      () => store().undoAction(3),
      { logs: [log(3)] },
      [
        ['undo_action_cmd', { id: 3 }],
        ['get_logs_cmd', { limit: 50 }],
        ['get_stats_cmd', {}],
      ],
    ],
    ['undoAction that did not', () => store().undoAction(3), { logs: [log(3, 'Images', true)] }, [['undo_action_cmd', { id: 3 }]]],
    [
      'undoAll with entries',
      () => store().undoAll(),
      { logs: [log(1), log(2)] },
      [
        ['undo_all_cmd', {}],
        ['get_logs_cmd', { limit: 50 }],
        ['get_stats_cmd', {}],
      ],
    ],
    ['undoAll with none', () => store().undoAll(), {}, [['undo_all_cmd', {}]]],
    [
      'addFolder',
      () => store().addFolder('/x', 'manual'),
      {},
      [
        ['add_folder_cmd', { path: '/x', mode: 'manual' }],
        ['get_folders_cmd', {}],
      ],
    ],
    [
      'removeFolder',
      () => store().removeFolder(7),
      { folders: [folder] },
      [
        ['remove_folder_cmd', { id: 7 }],
        ['get_folders_cmd', {}],
      ],
    ],
    [
      'updateFolderMode',
      () => store().updateFolderMode(7, 'paused'),
      { folders: [folder] },
      [
        ['update_folder_mode_cmd', { id: 7, mode: 'paused' }],
        ['get_folders_cmd', {}],
      ],
    ],
    [
      'addRule',
      () => store().addRule(rule),
      {},
      [
        ['add_rule_cmd', { rule }],
        ['get_rules_cmd', {}],
      ],
    ],
    [
      'updateRule',
      () => store().updateRule({ ...rule, id: 4 }),
      {},
      [
        ['update_rule_cmd', { rule: { ...rule, id: 4 } }],
        ['get_rules_cmd', {}],
      ],
    ],
    [
      'deleteRule',
      () => store().deleteRule(4),
      {},
      [
        ['delete_rule_cmd', { id: 4 }],
        ['get_rules_cmd', {}],
      ],
    ],
    ['clearLogs', () => store().clearLogs(), {}, [['clear_logs_cmd', {}]]],
    ['getPendingFiles', () => store().getPendingFiles(), {}, [['get_pending_files_cmd', {}]]],
    ['getSchedule', () => store().getSchedule(), {}, [['get_schedule_cmd', {}]]],
    ['updateSchedule', () => store().updateSchedule(schedule), {}, [['update_schedule_cmd', { schedule }]]],
    ['exportRules', () => store().exportRules('/r.json'), {}, [['export_rules_cmd', { path: '/r.json' }]]],
    [
      'importRules',
      () => store().importRules('/r.json', true),
      { files: { '/r.json': JSON.stringify([rule]) } },
      [
        ['import_rules_cmd', { path: '/r.json', replace: true }],
        ['get_rules_cmd', {}],
      ],
    ],
    [
      'saveSettings',
      () => store().saveSettings({ ...defaultSettings(), theme: 'dark' }),
      {},
      [['update_settings_cmd', { settings: { ...defaultSettings(), theme: 'dark' } }]],
    ],
  ])('%s', async (_, action, state, expected) => {
    const fake = backend(state);
    await action();
    expect(fake.calls.map(({ cmd, args }) => [cmd, args])).toEqual(expected);
  });
});

describe('store state after the actions', () => {
  it('stores loaded lists, and the weekly counts as objects in the order received', async () => {
    backend({ stats: [['Others', 1], ['Images', 4]], logs: [log(2), log(1)], folders: [{ id: 1, path: '/w', enabled: true, mode: 'manual' }] });
    await Promise.all([store().loadStats(), store().loadLogs(), store().loadFolders()]);
    expect(store().stats).toEqual([
      { file_type: 'Others', count: 1 },
      { file_type: 'Images', count: 4 },
    ]);
    expect(store().logs.map((entry) => entry.id)).toEqual([2, 1]);
    expect(store().folders[0].mode).toBe('manual');
  });

  it('answers a scan as file, rule and destination, reloading the log, and clears the busy flag', async () => {
    const fake = backend({ scans: { '/w': [['a.png', 'Images', '/w/Images/a.png']] } });
    const release = fake.hold('scan_folder_cmd');
    const scan = store().scanFolder('/w');
    await vi.waitFor(() => expect(store().isLoading).toBe(true));
    release();
    await expect(scan).resolves.toEqual([{ file: 'a.png', rule: 'Images', destination: '/w/Images/a.png' }]);
    expect(store().isLoading).toBe(false);
    expect(store().logs.map((entry) => entry.file_name)).toEqual(['a.png']);
    expect(store().stats).toEqual([{ file_type: 'Images', count: 1 }]);
  });

  it('leaves the busy flag off and reloads nothing after a failing scan', async () => {
    const fake = backend({ scanErrors: { '/w': 'No such file or directory (os error 2)' } });
    await expect(store().scanFolder('/w')).rejects.toBe('No such file or directory (os error 2)');
    expect(store().isLoading).toBe(false);
    expect(fake.names()).toEqual(['scan_folder_cmd']);
  });

  it('empties the log and the counts at once on clearLogs', async () => {
    const fake = backend({ logs: [log(1)] });
    await Promise.all([store().loadLogs(), store().loadStats()]);
    await store().clearLogs();
    expect(store().logs).toEqual([]);
    expect(store().stats).toEqual([]);
    expect(fake.names().filter((name) => name === 'get_logs_cmd')).toHaveLength(1);
  });

  it('returns the undo answers', async () => {
    backend({ logs: [log(1), log(2, 'Images', true)] });
    await expect(store().undoAction(1)).resolves.toBe(true);
    await expect(store().undoAction(2)).resolves.toBe(false);
    await expect(store().undoAll()).resolves.toBe(0);
  });

  it('returns the number of imported rules after reloading them', async () => {
    backend({ files: { '/r.json': JSON.stringify([rule, { ...rule, name: 'Two' }]) } });
    await expect(store().importRules('/r.json', false)).resolves.toBe(2);
    expect(store().rules.map((r) => r.name)).toEqual(['Images', 'Two']);
  });

  it('keeps the schedule as sent, not as the backend clamped it', async () => {
    backend();
    await store().updateSchedule(schedule);
    expect(store().schedule).toEqual(schedule);
  });

  it('copies a saved schedule into the settings, so a later settings save keeps it', async () => {
    const fake = backend();
    await store().loadSettings();
    await store().updateSchedule({ ...schedule, schedule_times_per_day: 2, schedule_time_2: '18:00' });
    await store().saveSettings({ ...store().settings!, theme: 'dark' });
    const saved = fake.state.settings;
    expect(saved.theme).toBe('dark');
    expect([saved.schedule_enabled, saved.schedule_times_per_day, saved.schedule_time_1, saved.schedule_time_2]).toEqual([
      true,
      2,
      '08:00',
      '18:00',
    ]);
  });

  it('leaves the settings null when a schedule is saved before they loaded', async () => {
    backend();
    await store().updateSchedule(schedule);
    expect(store().settings).toBeNull();
  });
});

describe('setAutostart', () => {
  it('does nothing before the settings have loaded', async () => {
    const fake = backend();
    await store().setAutostart(false);
    expect(fake.calls).toEqual([]);
  });

  it.each([
    [true, 'enable_autostart_cmd'],
    [false, 'disable_autostart_cmd'],
  ])('on=%s calls %s, then saves the settings with autostart set', async (on, command) => {
    const fake = backend({ settings: { ...defaultSettings(), autostart: !on } });
    await store().loadSettings();
    fake.calls = [];
    await store().setAutostart(on);
    expect(fake.names()).toEqual([command, 'update_settings_cmd']);
    expect((fake.calls[1].args.settings as AppSettings).autostart).toBe(on);
    expect(store().settings!.autostart).toBe(on);
    expect(fake.state.autostart).toBe(on);
  });

  it('builds its record from the settings as they are when it saves', async () => {
    const fake = backend();
    await store().loadSettings();
    const release = fake.hold('disable_autostart_cmd');
    const toggling = store().setAutostart(false);
    await store().saveSettings({ ...store().settings!, language: 'de' });
    release();
    await toggling;
    expect(fake.state.settings.language).toBe('de');
    expect(fake.state.settings.autostart).toBe(false);
  });

  it('stops and fails when the desktop refuses', async () => {
    const fake = backend({ failures: { disable_autostart_cmd: 'autostart entry not writable' } });
    await store().loadSettings();
    await expect(store().setAutostart(false)).rejects.toBe('autostart entry not writable');
    expect(fake.names()).not.toContain('update_settings_cmd');
    expect(store().settings!.autostart).toBe(true);
  });
});

describe('failures', () => {
  it.each<[string, () => Promise<unknown>, string, string | null]>([
    ['addFolder', () => store().addFolder('/x', 'silent'), 'add_folder_cmd', 'addFolder failed:'],
    ['removeFolder', () => store().removeFolder(1), 'remove_folder_cmd', 'removeFolder failed:'],
    ['updateFolderMode', () => store().updateFolderMode(1, 'manual'), 'update_folder_mode_cmd', 'updateFolderMode failed:'],
    ['addFolder when the reload fails', () => store().addFolder('/x', 'silent'), 'get_folders_cmd', 'addFolder failed:'],
    ['loadSettings', () => store().loadSettings(), 'get_settings_cmd', null],
    ['saveSettings', () => store().saveSettings(defaultSettings()), 'update_settings_cmd', null],
    ['addRule', () => store().addRule(rule), 'add_rule_cmd', null],
    ['importRules', () => store().importRules('/r', false), 'import_rules_cmd', null],
    ['exportRules', () => store().exportRules('/r'), 'export_rules_cmd', null],
    ['undoAll', () => store().undoAll(), 'undo_all_cmd', null],
    ['clearLogs', () => store().clearLogs(), 'clear_logs_cmd', null],
    ['updateSchedule', () => store().updateSchedule(schedule), 'update_schedule_cmd', null],
  ])('%s passes the failure on', async (_, action, failing, label) => {
    backend({ failures: { [failing]: 'database is locked' } });
    const printed = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(action()).rejects.toBe('database is locked');
    if (label) expect(printed).toHaveBeenCalledWith(label, 'database is locked');
    else expect(printed).not.toHaveBeenCalled();
  });

  it('does not store a schedule or settings that the backend refused', async () => {
    backend({ failures: { update_schedule_cmd: 'x', update_settings_cmd: 'y' } });
    await store().updateSchedule(schedule).catch(() => {});
    await store().saveSettings(defaultSettings()).catch(() => {});
    expect(store().schedule).toBeNull();
    expect(store().settings).toBeNull();
  });

  it.each([
    ['getPendingFiles', () => store().getPendingFiles(), 'get_pending_files_cmd', 'getPendingFiles failed:'],
    ['getSchedule', () => store().getSchedule(), 'get_schedule_cmd', 'getSchedule failed:'],
  ])('%s swallows the failure and keeps the old value', async (_, action, failing, label) => {
    const fake = backend({ pendingFiles: [['/m', 'a.txt']] });
    await store().getPendingFiles();
    await store().getSchedule();
    const before = { pending: store().pendingFiles, schedule: store().schedule };
    fake.state.failures[failing] = 'boom';
    const printed = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(action()).resolves.toBeUndefined();
    expect(printed).toHaveBeenCalledWith(label, 'boom');
    expect({ pending: store().pendingFiles, schedule: store().schedule }).toEqual(before);
  });
});
