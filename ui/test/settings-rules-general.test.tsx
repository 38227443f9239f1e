import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import i18n, { initI18n } from '../src/i18n';
import type { AppSettings, Rule } from '../src/lib/types';
import { useAppStore } from '../src/store';
import SettingsView from '../src/views/settings/SettingsView';
import { type BackendState, type FakeBackend, defaultSettings, installFakeBridge } from './fakeBridge';

// The fake backend answers through microtasks only, so this also works under fake timers.
async function flush() {
  await act(async () => {
    for (let i = 0; i < 50; i++) await Promise.resolve();
  });
}

async function mount(state: Partial<BackendState> = {}, tabName?: string): Promise<FakeBackend> {
  const backend = installFakeBridge(window, state);
  await initI18n(backend.state.settings.language);
  await act(() => useAppStore.getState().loadSettings());
  render(<SettingsView />);
  await flush();
  if (tabName) fireEvent.click(screen.getByRole('button', { name: tabName }));
  return backend;
}

const since = (backend: FakeBackend, mark: number) =>
  backend.calls.slice(mark).map((call) => [call.cmd, call.args]);

const sent = (backend: FakeBackend, mark: number, cmd: string) =>
  backend.calls.slice(mark).filter((call) => call.cmd === cmd).map((call) => call.args);

const settingsWith = (change: Partial<AppSettings>): AppSettings => ({ ...defaultSettings(), ...change });

function rule(id: number, change: Partial<Rule> = {}): Rule {
  return {
    id,
    name: `Rule ${id}`,
    priority: id,
    enabled: true,
    extensions: ['jpg', 'png'],
    pattern: null,
    destination: 'Images',
    action: 'move',
    folder_id: 0,
    ...change,
  };
}

const type = (label: string, value: string) =>
  fireEvent.change(screen.getByLabelText(label), { target: { value } });

afterEach(() => {
  vi.useRealTimers();
});

describe('rules tab', () => {
  it('lists the rules with their extensions, destination and an OFF badge when disabled', async () => {
    await mount({ rules: [rule(1), rule(2, { enabled: false, name: '<i>odd</i>' })] }, 'Rules');
    const rows = screen.getAllByTestId('rule-row');
    expect(rows[0].textContent).toBe('Rule 1jpg, png → Images');
    expect(within(rows[0]).queryByText('OFF')).toBeNull();
    expect(within(rows[1]).getByText('OFF')).toBeTruthy();
    expect(within(rows[1]).getByText('<i>odd</i>')).toBeTruthy();
    expect(rows[1].querySelector('i')).toBeNull();
  });

  it('adds a new rule with cleaned extensions, priority 0, move and folder 0', async () => {
    const backend = await mount({}, 'Rules');
    fireEvent.click(screen.getByRole('button', { name: 'Add Rule' }));
    type('Name', 'Photos');
    type('Extensions', 'jpg, PNG,,gif, ');
    type('Destination', 'Pictures/{year}');
    type('Priority', '');
    expect((screen.getByLabelText('Extensions') as HTMLInputElement).value).toBe('jpg, PNG,,gif, ');
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      [
        'add_rule_cmd',
        {
          rule: {
            id: null,
            name: 'Photos',
            priority: 0,
            enabled: true,
            extensions: ['jpg', 'PNG', 'gif'],
            pattern: null,
            destination: 'Pictures/{year}',
            action: 'move',
            folder_id: 0,
          },
        },
      ],
      ['get_rules_cmd', {}],
    ]);
    expect(screen.queryByTestId('rule-editor')).toBeNull();
    expect(screen.getAllByTestId('rule-row')[0].textContent).toContain('jpg, PNG, gif → Pictures/{year}');
  });

  it.each([
    ['an empty list', ''],
    ['only commas and spaces', ', ,'],
  ])('refuses to save %s of extensions and says so', async (_name, text) => {
    const backend = await mount({}, 'Rules');
    fireEvent.click(screen.getByRole('button', { name: 'Add Rule' }));
    type('Extensions', text);
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await flush();
    expect(since(backend, mark)).toEqual([]);
    expect(screen.getByRole('alert').textContent).toBe('Add at least one extension');
    type('Extensions', 'pdf');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['2147483648', null],
    ['-2147483649', null],
    ['1e12', null],
    ['2147483647', 2147483647],
    ['-5.7', -5],
  ])('priority %j is sent as %j', async (text, priority) => {
    const backend = await mount({ rules: [rule(1)] }, 'Rules');
    fireEvent.click(screen.getByTestId('rule-edit'));
    type('Priority', text);
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await flush();
    const updates = sent(backend, mark, 'update_rule_cmd');
    if (priority === null) {
      expect(updates).toEqual([]);
      expect(screen.getByRole('alert').textContent).toContain('2147483647');
      expect(screen.getByTestId('rule-editor')).toBeTruthy();
    } else {
      expect(updates).toEqual([{ rule: expect.objectContaining({ priority }) }]);
    }
  });

  it.each([
    ['spaces only', '   ', null],
    ['a leading space', ' report', ' report'],
    ['an expression', '(?i)report.*\\.pdf', '(?i)report.*\\.pdf'],
  ])('a pattern of %s is stored as %j', async (_name, text, pattern) => {
    const backend = await mount({ rules: [rule(1, { pattern: 'old' })] }, 'Rules');
    fireEvent.click(screen.getByTestId('rule-edit'));
    expect((screen.getByLabelText('Pattern') as HTMLInputElement).placeholder).toBe('(?i)report.*\\.pdf');
    type('Pattern', text);
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await flush();
    expect(sent(backend, mark, 'update_rule_cmd')).toEqual([{ rule: expect.objectContaining({ pattern }) }]);
  });

  it('edits a copy that keeps the action and folder of the stored rule', async () => {
    const stored = rule(7, { action: 'ignore', folder_id: 3, pattern: 'x' });
    const backend = await mount({ rules: [stored] }, 'Rules');
    fireEvent.click(screen.getByTestId('rule-edit'));
    expect((screen.getByLabelText('Extensions') as HTMLInputElement).value).toBe('jpg, png');
    type('Name', 'Renamed');
    fireEvent.click(screen.getByLabelText('Enabled'));
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['update_rule_cmd', { rule: { ...stored, name: 'Renamed', enabled: false } }],
      ['get_rules_cmd', {}],
    ]);
  });

  it('cancelling sends nothing and leaves the stored rule as it was', async () => {
    const backend = await mount({ rules: [rule(1)] }, 'Rules');
    fireEvent.click(screen.getByTestId('rule-edit'));
    type('Name', 'Changed');
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(since(backend, mark)).toEqual([]);
    expect(screen.queryByTestId('rule-editor')).toBeNull();
    expect(screen.getByTestId('rule-row').textContent).toContain('Rule 1');
  });

  it('keeps the editor open with its changes when saving fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ rules: [rule(1)], failures: { update_rule_cmd: 'database is locked' } }, 'Rules');
    fireEvent.click(screen.getByTestId('rule-edit'));
    type('Name', 'Changed');
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await flush();
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Changed');
  });

  it('deletes a rule at once and reloads', async () => {
    const backend = await mount({ rules: [rule(1), rule(2)] }, 'Rules');
    const mark = backend.calls.length;
    fireEvent.click(within(screen.getAllByTestId('rule-row')[1]).getByTestId('rule-delete'));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['delete_rule_cmd', { id: 2 }],
      ['get_rules_cmd', {}],
    ]);
    expect(screen.getAllByTestId('rule-row')).toHaveLength(1);
  });

  it('exports through the save dialog and clears the message 3 seconds later', async () => {
    const backend = await mount({ rules: [rule(1)], dialogAnswers: ['/tmp/out.json'] }, 'Rules');
    vi.useFakeTimers();
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Export Rules' }));
    await flush();
    expect(backend.ops.at(-1)).toEqual({
      service: 'dialog',
      op: 'save',
      args: { filters: [{ name: 'JSON', extensions: ['json'] }], defaultPath: 'kavro-rules.json' },
    });
    expect(since(backend, mark)).toEqual([['export_rules_cmd', { path: '/tmp/out.json' }]]);
    expect(screen.getByRole('status').textContent).toBe('Rules exported');
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(screen.getByRole('status')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a cancelled export shows nothing, and an earlier timer clears a later message', async () => {
    const backend = await mount({ dialogAnswers: ['/tmp/a.json', null, '/tmp/b.json'] }, 'Rules');
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Export Rules' }));
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    fireEvent.click(screen.getByRole('button', { name: 'Export Rules' }));
    await flush();
    expect(screen.queryByRole('status')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    fireEvent.click(screen.getByRole('button', { name: 'Export Rules' }));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('Rules exported');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByRole('status')).toBeNull();
    expect(backend.names().filter((n) => n === 'export_rules_cmd')).toHaveLength(2);
  });

  it('shows the export error text when the export fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ dialogAnswers: ['/ro/x.json'], failures: { export_rules_cmd: 'Permission denied (os error 13)' } }, 'Rules');
    fireEvent.click(screen.getByRole('button', { name: 'Export Rules' }));
    await flush();
    expect(screen.getByRole('status').dataset.status).toBe('error');
    expect(screen.getByRole('status').textContent).toBe('Failed to export rules');
    expect(error).toHaveBeenCalledWith('Export rules failed:', 'Permission denied (os error 13)');
  });

  it.each([
    [true, 'ticked'],
    [false, 'unticked'],
  ])('imports with replace %s when the box is %s', async (replace) => {
    const file = JSON.stringify([rule(9), rule(10)]);
    const backend = await mount(
      { rules: [rule(1)], dialogAnswers: [['/in.json']], files: { '/in.json': file } },
      'Rules',
    );
    if (replace) fireEvent.click(screen.getByLabelText('Replace existing rules (otherwise append)'));
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Import Rules' }));
    await flush();
    expect(backend.ops.at(-1)?.args).toEqual({
      filters: [{ name: 'JSON', extensions: ['json'] }],
      multiple: false,
      directory: false,
    });
    expect(since(backend, mark)).toEqual([
      ['import_rules_cmd', { path: '/in.json', replace }],
      ['get_rules_cmd', {}],
    ]);
    expect(screen.getByRole('status').textContent).toBe('Imported 2 rules');
    expect(screen.getAllByTestId('rule-row')).toHaveLength(replace ? 2 : 3);
  });

  it('reloads the list after a failed import and hides the backend text', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const backend = await mount({ dialogAnswers: ['/missing.json'] }, 'Rules');
    backend.state.rules.push(rule(4)); // added by the import before it failed
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Import Rules' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['import_rules_cmd', { path: '/missing.json', replace: false }],
      ['get_rules_cmd', {}],
    ]);
    expect(screen.getByRole('status').textContent).toBe('Failed to import rules');
    expect(error).toHaveBeenCalledWith('Import rules failed:', 'No such file or directory (os error 2)');
    expect(screen.getAllByTestId('rule-row')).toHaveLength(1);
  });
});

describe('general tab', () => {
  it('switches the page language at once and saves it', async () => {
    const backend = await mount({}, 'General');
    const mark = backend.calls.length;
    fireEvent.change(screen.getByLabelText('Language'), { target: { value: 'de' } });
    await flush();
    expect(i18n.language).toBe('de');
    expect(screen.getByRole('button', { name: 'Allgemein' })).toBeTruthy();
    expect(since(backend, mark)).toEqual([
      ['update_settings_cmd', { settings: settingsWith({ language: 'de' }) }],
    ]);
    await initI18n('en');
  });

  it('offers the nine languages by their own names', async () => {
    await mount({}, 'General');
    const options = [...(screen.getByLabelText('Language') as HTMLSelectElement).options];
    expect(options.map((o) => o.textContent)).toEqual([
      'English', 'Polski', 'Italiano', 'Deutsch', 'Français', 'Русский', '日本語', 'Tiếng Việt', 'Español',
    ]);
  });

  it.each([
    ['theme', () => fireEvent.change(screen.getByLabelText('Theme'), { target: { value: 'dark' } }), { theme: 'dark' }],
    ['lock check', () => fireEvent.click(screen.getByRole('switch', { name: 'Check file lock' })), { lock_check_enabled: false }],
  ])('saves the %s at once', async (_name, act, change) => {
    const backend = await mount({}, 'General');
    const mark = backend.calls.length;
    act();
    await flush();
    expect(since(backend, mark)).toEqual([['update_settings_cmd', { settings: settingsWith(change) }]]);
  });

  it('turns start at login off through the autostart command and then the settings', async () => {
    const backend = await mount({}, 'General');
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('switch', { name: 'Start with System' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['disable_autostart_cmd', {}],
      ['update_settings_cmd', { settings: settingsWith({ autostart: false }) }],
    ]);
    expect(screen.getByRole('switch', { name: 'Start with System' }).getAttribute('aria-checked')).toBe('false');
  });

  const graceField = () => screen.getByLabelText('Grace period', { selector: 'input[type=number]' }) as HTMLInputElement;
  const slider = () => screen.getByRole('slider') as HTMLInputElement;
  const unit = () => screen.getByLabelText('Grace period', { selector: 'select' }) as HTMLSelectElement;
  const graceSaves = (backend: FakeBackend, mark: number) =>
    sent(backend, mark, 'update_settings_cmd').map((a) => (a.settings as AppSettings).grace_period_seconds);

  it.each([
    [400, '400', 'seconds', '3', '6m 40s'],
    [600, '10', 'minutes', '3', '10m'],
    [1000000, '168', 'hours', '12', '168h'],
    [0, '0', 'seconds', '0', '0s'],
  ])('a stored period of %i shows %s %s with the slider at %s', async (seconds, value, unitName, position, text) => {
    const backend = await mount({ settings: settingsWith({ grace_period_seconds: seconds }) }, 'General');
    expect([graceField().value, unit().value, slider().value]).toEqual([value, unitName, position]);
    expect(screen.getByTestId('grace-duration').textContent).toBe(text);
    expect(sent(backend, 0, 'update_settings_cmd')).toEqual([]);
  });

  it('moving the slider saves that stop and shows it in its largest unit', async () => {
    const backend = await mount({}, 'General');
    const mark = backend.calls.length;
    fireEvent.change(slider(), { target: { value: '6' } });
    await flush();
    expect(graceSaves(backend, mark)).toEqual([3600]);
    expect([graceField().value, unit().value]).toEqual(['1', 'hours']);
  });

  it('saves 8 hours, refuses 200 hours and takes 200 minutes afterwards', async () => {
    const backend = await mount({}, 'General');
    const mark = backend.calls.length;
    fireEvent.change(unit(), { target: { value: 'hours' } });
    await flush();
    fireEvent.change(graceField(), { target: { value: '8' } });
    fireEvent.blur(graceField());
    await flush();
    // 5 minutes switched to hours is 5 hours.
    expect(graceSaves(backend, mark)).toEqual([18000, 28800]);
    expect([graceField().value, unit().value]).toEqual(['8', 'hours']);
    fireEvent.change(graceField(), { target: { value: '200' } });
    fireEvent.blur(graceField());
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Grace period cannot exceed 7 days');
    expect(screen.getByTestId('grace-duration').textContent).toBe('200h');
    expect(graceSaves(backend, mark)).toHaveLength(2);
    fireEvent.change(unit(), { target: { value: 'minutes' } });
    await flush();
    expect(graceSaves(backend, mark)).toEqual([18000, 28800, 12000]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect([graceField().value, unit().value]).toEqual(['200', 'minutes']);
  });

  it.each([
    ['90', 90, '90', 'seconds'],
    ['120', 120, '2', 'minutes'],
    ['-30', 0, '0', 'seconds'],
    ['45.9', 45, '45', 'seconds'],
  ])('typing %j seconds saves %i and then shows %s %s', async (text, saved, value, unitName) => {
    const backend = await mount({ settings: settingsWith({ grace_period_seconds: 45 }) }, 'General');
    const mark = backend.calls.length;
    fireEvent.change(graceField(), { target: { value: text } });
    fireEvent.keyDown(graceField(), { key: 'Enter' });
    await flush();
    expect(graceSaves(backend, mark)).toEqual([saved]);
    expect([graceField().value, unit().value]).toEqual([value, unitName]);
  });

  // The slider and the duration text show the period in force while the field holds nothing
  // complete, and leaving the field puts that period back in it; so the slider's first stop is
  // a move away from the stored period, and choosing it saves 0.
  it.each([
    ['emptied', ''],
    ['half typed', '-'],
    ['half typed with an exponent', '1e'],
  ])('an %s field saves nothing and shows the stored period once left', async (_, text) => {
    const backend = await mount({}, 'General');
    const mark = backend.calls.length;
    fireEvent.change(graceField(), { target: { value: text } });
    expect([screen.getByTestId('grace-duration').textContent, slider().value]).toEqual(['5m', '3']);
    fireEvent.blur(graceField());
    await flush();
    expect([graceField().value, unit().value, slider().value]).toEqual(['5', 'minutes', '3']);
    expect(graceSaves(backend, mark)).toEqual([]);
    fireEvent.change(slider(), { target: { value: '0' } });
    await flush();
    expect(graceSaves(backend, mark)).toEqual([0]);
    expect([graceField().value, unit().value, screen.getByTestId('grace-duration').textContent]).toEqual([
      '0',
      'seconds',
      '0s',
    ]);
  });

  it('a period too long stays with its error when left; a click on the stop the slider stands at saves it', async () => {
    const backend = await mount({}, 'General');
    const mark = backend.calls.length;
    fireEvent.change(unit(), { target: { value: 'hours' } });
    await flush();
    fireEvent.change(graceField(), { target: { value: '200' } });
    fireEvent.blur(graceField());
    await flush();
    expect([graceField().value, unit().value, slider().value]).toEqual(['200', 'hours', '12']);
    expect(screen.getByRole('alert')).toBeTruthy();
    const before = graceSaves(backend, mark);
    fireEvent.click(slider());
    await flush();
    expect(graceSaves(backend, mark)).toEqual([...before, 604800]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect([graceField().value, unit().value]).toEqual(['168', 'hours']);
    // Once the fields show the stored stop, a click on it saves nothing more.
    fireEvent.click(slider());
    await flush();
    expect(graceSaves(backend, mark)).toEqual([...before, 604800]);
  });

  it('saves a typed number once, 500 ms after the last keystroke', async () => {
    const backend = await mount({ settings: settingsWith({ grace_period_seconds: 30 }) }, 'General');
    vi.useFakeTimers();
    const mark = backend.calls.length;
    fireEvent.change(graceField(), { target: { value: '4' } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    fireEvent.change(graceField(), { target: { value: '45' } });
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(graceSaves(backend, mark)).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    await flush();
    expect(graceSaves(backend, mark)).toEqual([45]);
    fireEvent.blur(graceField());
    await flush();
    expect(graceSaves(backend, mark)).toEqual([45]);
  });

  it('does nothing before the settings have loaded', async () => {
    const backend = installFakeBridge(window, {});
    await initI18n('en');
    render(<SettingsView />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'General' }));
    const mark = backend.calls.length;
    fireEvent.change(screen.getByLabelText('Theme'), { target: { value: 'dark' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Start with System' }));
    fireEvent.change(screen.getByRole('slider'), { target: { value: '2' } });
    await flush();
    expect(since(backend, mark)).toEqual([]);
  });
});

describe('scheduler', () => {
  const timeFields = () =>
    screen.queryAllByLabelText(/^Time \d$/).map((field) => (field as HTMLInputElement).value);
  const save = () => fireEvent.click(screen.getAllByRole('button', { name: 'Edit' }).at(-1)!);
  const savedSchedules = (backend: FakeBackend, mark: number) =>
    sent(backend, mark, 'update_schedule_cmd').map((a) => a.schedule);

  it('keeps Save disabled until the stored schedule has loaded', async () => {
    const backend = installFakeBridge(window, {});
    const release = backend.hold('get_schedule_cmd');
    await initI18n('en');
    await act(() => useAppStore.getState().loadSettings());
    render(<SettingsView />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'General' }));
    const button = () => screen.getAllByRole('button', { name: 'Edit' }).at(-1) as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    release();
    await flush();
    expect(button().disabled).toBe(false);
  });

  it('fills a second time when going to twice a day and keeps it after going back', async () => {
    const backend = await mount({ settings: settingsWith({ schedule_time_1: '07:15' }) }, 'General');
    expect(timeFields()).toEqual(['07:15']);
    fireEvent.change(screen.getByLabelText('Times per day'), { target: { value: '2' } });
    expect(timeFields()).toEqual(['07:15', '14:00']);
    fireEvent.change(screen.getByLabelText('Times per day'), { target: { value: '1' } });
    expect(timeFields()).toEqual(['07:15']);
    const mark = backend.calls.length;
    save();
    await flush();
    expect(savedSchedules(backend, mark)).toEqual([
      {
        schedule_enabled: false,
        schedule_times_per_day: 1,
        schedule_time_1: '07:15',
        schedule_time_2: '14:00',
        schedule_time_3: null,
        schedule_time_4: null,
      },
    ]);
  });

  it('puts 08:00 back in a cleared first time and takes only HH:MM', async () => {
    const backend = await mount({ settings: settingsWith({ schedule_time_1: '06:00' }) }, 'General');
    const first = screen.getByLabelText('Time 1');
    fireEvent.change(first, { target: { value: '' } });
    expect(timeFields()).toEqual(['08:00']);
    fireEvent.change(first, { target: { value: '21:45' } });
    expect(timeFields()).toEqual(['21:45']);
    fireEvent.change(first, { target: { value: '09:30:15' } });
    fireEvent.blur(first);
    expect(timeFields()).toEqual(['21:45']);
    const mark = backend.calls.length;
    save();
    await flush();
    expect(savedSchedules(backend, mark)).toEqual([expect.objectContaining({ schedule_time_1: '21:45' })]);
  });

  it('keeps the time under edit while one part of the field is emptied; a field emptied whole gets its default', async () => {
    const backend = await mount({ settings: settingsWith({ schedule_time_1: '09:30' }) }, 'General');
    const first = screen.getByLabelText('Time 1') as HTMLInputElement;
    const report = (badInput: boolean) => {
      Object.defineProperty(first, 'validity', { configurable: true, value: { badInput } });
      fireEvent.input(first, { target: { value: '' } });
    };
    report(true); // the hour emptied, the minutes still there
    expect(first.value).toBe('');
    let mark = backend.calls.length;
    save();
    await flush();
    expect(savedSchedules(backend, mark)).toEqual([expect.objectContaining({ schedule_time_1: '09:30' })]);
    fireEvent.input(first, { target: { value: '15:30' } });
    expect(first.value).toBe('15:30');
    report(true);
    report(false); // and then the minutes too: the value stays "" but the field is cleared now
    expect(first.value).toBe('08:00');
    mark = backend.calls.length;
    save();
    await flush();
    expect(savedSchedules(backend, mark)).toEqual([expect.objectContaining({ schedule_time_1: '08:00' })]);
  });

  it('keeps a half-typed time in a plain text field until it is complete', async () => {
    const backend = await mount({ settings: settingsWith({ schedule_time_1: '06:00' }) }, 'General');
    const first = screen.getByLabelText('Time 1') as HTMLInputElement;
    first.type = 'text'; // as where the web view has no time picker
    for (const text of ['0', '09', '09:', '09:3']) {
      fireEvent.change(first, { target: { value: text } });
      expect(first.value).toBe(text);
    }
    let mark = backend.calls.length;
    save();
    await flush();
    expect(savedSchedules(backend, mark)).toEqual([expect.objectContaining({ schedule_time_1: '06:00' })]);
    fireEvent.change(first, { target: { value: '09:35' } });
    mark = backend.calls.length;
    save();
    await flush();
    expect(savedSchedules(backend, mark)).toEqual([expect.objectContaining({ schedule_time_1: '09:35' })]);
    fireEvent.change(first, { target: { value: '25:00' } });
    fireEvent.blur(first);
    expect(first.value).toBe('09:35');
  });

  it('shows a missing third time empty and sends it as null when saved at once', async () => {
    const stored = settingsWith({ schedule_times_per_day: 3, schedule_time_1: '08:00', schedule_time_2: '12:00' });
    const backend = await mount({ settings: stored }, 'General');
    expect(timeFields()).toEqual(['08:00', '12:00', '']);
    const mark = backend.calls.length;
    save();
    await flush();
    expect(savedSchedules(backend, mark)).toEqual([expect.objectContaining({ schedule_time_3: null })]);
    fireEvent.click(screen.getByRole('switch', { name: 'Enable scheduled cleaning' }));
    expect(timeFields()).toEqual(['08:00', '12:00', '20:00']);
  });

  it('prints a failed save and changes nothing on screen', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ failures: { update_schedule_cmd: 'database is locked' } }, 'General');
    fireEvent.click(screen.getByRole('switch', { name: 'Enable scheduled cleaning' }));
    save();
    await flush();
    expect(error).toHaveBeenCalledWith('Failed to save schedule:', 'database is locked');
    expect(screen.getByRole('switch', { name: 'Enable scheduled cleaning' }).getAttribute('aria-checked')).toBe('true');
  });
});
