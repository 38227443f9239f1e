import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { initI18n } from '../src/i18n';
import type { ActionLog, WatchedFolder } from '../src/lib/types';
import { useAppStore } from '../src/store';
import SettingsView from '../src/views/settings/SettingsView';
import { type BackendState, type FakeBackend, installFakeBridge } from './fakeBridge';

// Lets every pending fake-backend answer (microtasks chained behind a macrotask) arrive.
async function flush() {
  for (let i = 0; i < 3; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

async function mount(state: Partial<BackendState> = {}): Promise<FakeBackend> {
  const backend = installFakeBridge(window, state);
  await initI18n(backend.state.settings.language);
  await act(() => useAppStore.getState().loadSettings());
  render(<SettingsView />);
  await flush();
  return backend;
}

// Calls made after `mark`, as [command, arguments].
const since = (backend: FakeBackend, mark: number) =>
  backend.calls.slice(mark).map((call) => [call.cmd, call.args]);

const tab = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

const folder = (id: number, path: string, mode = 'silent'): WatchedFolder => ({
  id,
  path,
  enabled: true,
  mode,
});

function log(id: number, change: Partial<ActionLog> = {}): ActionLog {
  return {
    id,
    timestamp: '2026-07-11T10:00:00Z',
    source_path: `/home/u/Downloads/file${id}.pdf`,
    destination_path: `/home/u/Documents/file${id}.pdf`,
    action: 'move',
    file_name: `file${id}.pdf`,
    file_type: 'Documents',
    undone: false,
    ...change,
  };
}

describe('settings frame', () => {
  it('loads rules, folders, the log and the schedule at start and opens on folders', async () => {
    const backend = await mount();
    expect(backend.names()).toEqual([
      'get_settings_cmd',
      'get_rules_cmd',
      'get_folders_cmd',
      'get_logs_cmd',
      'get_schedule_cmd',
    ]);
    expect(backend.calls[3].args).toEqual({ limit: 50 });
    expect(screen.getByRole('heading', { name: 'Watched Folders' })).toBeTruthy();
  });

  it('lists the six tabs in order and the back button closes the window', async () => {
    const backend = await mount();
    const nav = screen.getByRole('navigation');
    const labels = within(nav)
      .getAllByRole('button')
      .map((button) => button.textContent);
    expect(labels).toEqual(['', 'Watched Folders', 'Rules', 'History', 'Ignore', 'General', 'About']);
    const mark = backend.calls.length;
    fireEvent.click(screen.getByTestId('settings-back'));
    await flush();
    expect(since(backend, mark)).toEqual([['close_settings', {}]]);
  });

  it('keeps typed text and an open rule editor across tab switches', async () => {
    await mount();
    fireEvent.change(screen.getByPlaceholderText('C:/Users/.../Downloads'), {
      target: { value: '/half/typed' },
    });
    tab('Rules');
    fireEvent.click(screen.getByRole('button', { name: 'Add Rule' }));
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Draft' } });
    tab('History');
    tab('Watched Folders');
    expect((screen.getByPlaceholderText('C:/Users/.../Downloads') as HTMLInputElement).value).toBe(
      '/half/typed',
    );
    tab('Rules');
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Draft');
  });
});

describe('folders tab', () => {
  it('adds the trimmed path in silent mode, reloads and empties the field', async () => {
    const backend = await mount();
    const field = screen.getByPlaceholderText('C:/Users/.../Downloads') as HTMLInputElement;
    const mark = backend.calls.length;
    fireEvent.change(field, { target: { value: '   /home/u/Music  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['add_folder_cmd', { path: '/home/u/Music', mode: 'silent' }],
      ['get_folders_cmd', {}],
    ]);
    expect(field.value).toBe('');
    expect(screen.getByText('/home/u/Music')).toBeTruthy();
  });

  it.each([
    ['only spaces', '    '],
    ['nothing', ''],
  ])('adding %s calls nothing', async (_name, text) => {
    const backend = await mount();
    const mark = backend.calls.length;
    fireEvent.change(screen.getByPlaceholderText('C:/Users/.../Downloads'), { target: { value: text } });
    fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    await flush();
    expect(since(backend, mark)).toEqual([]);
  });

  it('keeps the typed text when adding fails and does not press Enter into an add', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const backend = await mount({ failures: { add_folder_cmd: 'disk full' } });
    const field = screen.getByPlaceholderText('C:/Users/.../Downloads') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '/x' } });
    const mark = backend.calls.length;
    fireEvent.keyDown(field, { key: 'Enter' });
    await flush();
    expect(since(backend, mark)).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    await flush();
    expect(field.value).toBe('/x');
    expect(error).toHaveBeenCalledWith('addFolder failed:', 'disk full');
  });

  it('shows each folder with its mode, silent when empty, and changes and removes it', async () => {
    const backend = await mount({ folders: [folder(1, '/a', ''), folder(2, '/b', 'manual')] });
    const rows = screen.getAllByTestId('folder-row');
    const selects = rows.map((row) => within(row).getByRole('combobox') as HTMLSelectElement);
    expect(selects.map((s) => s.value)).toEqual(['silent', 'manual']);
    expect([...selects[0].options].map((o) => [o.value, o.textContent])).toEqual([
      ['silent', 'Silent (auto)'],
      ['manual', 'Manual (collect only)'],
      ['paused', 'Paused'],
    ]);
    let mark = backend.calls.length;
    fireEvent.change(selects[0], { target: { value: 'paused' } });
    await flush();
    expect(since(backend, mark)).toEqual([
      ['update_folder_mode_cmd', { id: 1, mode: 'paused' }],
      ['get_folders_cmd', {}],
    ]);
    mark = backend.calls.length;
    fireEvent.click(within(screen.getAllByTestId('folder-row')[1]).getByTestId('folder-remove'));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['remove_folder_cmd', { id: 2 }],
      ['get_folders_cmd', {}],
    ]);
    expect(screen.getAllByTestId('folder-row')).toHaveLength(1);
  });

  it.each([
    ['a mode change', 'update_folder_mode_cmd', 'updateFolderMode failed:'],
    ['a removal', 'remove_folder_cmd', 'removeFolder failed:'],
  ])('leaves the list as it was when %s fails', async (_name, cmd, label) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ folders: [folder(1, '/a')], failures: { [cmd]: 'database is locked' } });
    const row = screen.getByTestId('folder-row');
    if (cmd === 'remove_folder_cmd') fireEvent.click(within(row).getByTestId('folder-remove'));
    else fireEvent.change(within(row).getByRole('combobox'), { target: { value: 'manual' } });
    await flush();
    expect(error).toHaveBeenCalledWith(label, 'database is locked');
    const rows = screen.getAllByTestId('folder-row');
    expect(rows).toHaveLength(1);
    expect((within(rows[0]).getByRole('combobox') as HTMLSelectElement).value).toBe('silent');
  });

  const summary = { extractedCount: 5, sortedCount: 3, stagingPath: '/cache/kavro/import-1', results: [] };

  it('imports an archive, reloads the log and offers its staging folder', async () => {
    const backend = await mount({ dialogAnswers: [['/home/u/takeout.zip']], archives: { '/home/u/takeout.zip': summary } });
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Import Archive' }));
    await flush();
    expect(backend.ops.at(-1)).toEqual({
      service: 'dialog',
      op: 'open',
      args: { filters: [{ name: 'Archives', extensions: ['zip', 'tgz', 'gz'] }], multiple: false, directory: false },
    });
    expect(since(backend, mark)).toEqual([
      ['import_archive_cmd', { path: '/home/u/takeout.zip' }],
      ['get_logs_cmd', { limit: 50 }],
    ]);
    const status = screen.getByRole('status');
    expect(status.dataset.status).toBe('success');
    expect(status.textContent).toContain('Extracted 5 file(s) and organized 3 file(s).');
    fireEvent.click(within(status).getByRole('button', { name: 'Open import folder' }));
    await flush();
    expect(backend.opened).toEqual(['/cache/kavro/import-1']);
  });

  it('marks the import as running until the backend answers', async () => {
    const backend = await mount({ dialogAnswers: ['/a.tgz'], archives: { '/a.tgz': summary } });
    const release = backend.hold('import_archive_cmd');
    fireEvent.click(screen.getByRole('button', { name: 'Import Archive' }));
    await flush();
    const running = screen.getByRole('button', { name: 'Importing...' }) as HTMLButtonElement;
    expect(running.disabled).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('Importing archive...');
    expect(screen.getByRole('status').dataset.status).toBe('info');
    release();
    await flush();
    expect((screen.getByRole('button', { name: 'Import Archive' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows the backend error, as text, in the red box', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const text = 'Unsupported archive format: <img src=x onerror=alert(1)>.gz';
    await mount({ dialogAnswers: ['/a.gz'], archives: { '/a.gz': text } });
    fireEvent.click(screen.getByRole('button', { name: 'Import Archive' }));
    await flush();
    const status = screen.getByRole('status');
    expect(status.dataset.status).toBe('error');
    expect(status.textContent).toBe(`Failed to import archive: ${text}`);
    expect(status.querySelector('img')).toBeNull();
    expect(within(status).queryByRole('button')).toBeNull();
    expect(error).toHaveBeenCalledWith('Import archive failed:', text);
  });

  it('keeps a successful import a success when the log reload fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({
      dialogAnswers: ['/a.zip'],
      archives: { '/a.zip': summary },
      failures: { get_logs_cmd: 'database is locked' },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Import Archive' }));
    await flush();
    expect(screen.getByRole('status').dataset.status).toBe('success');
  });

  it('changes nothing when the dialog is cancelled', async () => {
    const backend = await mount({ dialogAnswers: ['/a.zip', null], archives: { '/a.zip': summary } });
    fireEvent.click(screen.getByRole('button', { name: 'Import Archive' }));
    await flush();
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Import Archive' }));
    await flush();
    expect(since(backend, mark)).toEqual([]);
    expect(screen.getByRole('status').textContent).toContain('Extracted 5 file(s)');
  });

  it('shows the archive box in English for Spanish', async () => {
    const settings = { ...(await import('./fakeBridge')).defaultSettings(), language: 'es' };
    await mount({ settings });
    expect(screen.getByRole('heading', { name: 'Carpetas vigiladas' })).toBeTruthy();
    expect(screen.getByText('Import archive')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Import Archive' })).toBeTruthy();
    await initI18n('en');
  });
});

describe('history tab', () => {
  it.each([
    ['an empty log', []],
    ['a log with every entry undone', [log(1, { undone: true }), log(2, { undone: true })]],
  ])('with %s Revert All is disabled and says why', async (_name, logs) => {
    await mount({ logs });
    tab('History');
    const revert = screen.getByRole('button', { name: 'Revert All' }) as HTMLButtonElement;
    expect(revert.disabled).toBe(true);
    expect(revert.title).toBe('No actions to revert');
  });

  it('shows the empty text without entries and no tooltip when something can be reverted', async () => {
    await mount();
    tab('History');
    expect(screen.getByText('No history')).toBeTruthy();
    await flush();
    useAppStore.setState({ logs: [log(1)] });
    await flush();
    const revert = screen.getByRole('button', { name: 'Revert All' }) as HTMLButtonElement;
    expect(revert.disabled).toBe(false);
    expect(revert.title).toBe('');
  });

  it('draws entries with their destination, "-" when none, and undone ones with a check', async () => {
    const logs = [
      log(3, { destination_path: null, file_type: 'Other' }),
      log(2, { undone: true }),
      log(1, { file_name: '<b>bold</b>.pdf' }),
    ];
    await mount({ logs });
    tab('History');
    const rows = screen.getAllByTestId('history-row');
    expect(rows.map((row) => row.dataset.undone)).toEqual(['false', 'true', 'false']);
    expect(rows[0].textContent).toContain('Other → -');
    expect(within(rows[0]).queryByTitle('Open folder')).toBeNull();
    expect(within(rows[1]).getByTitle('Open folder')).toBeTruthy();
    expect(within(rows[1]).getByText('Undone')).toBeTruthy();
    expect(within(rows[1]).queryByRole('button', { name: 'Undo' })).toBeNull();
    expect(rows[2].textContent).toContain('Documents → /home/u/Documents/file1.pdf');
    expect(within(rows[2]).getByText('<b>bold</b>.pdf')).toBeTruthy();
    expect(rows[2].querySelector('b')).toBeNull();
  });

  it('undoes one entry and then all, reloading the log and the counts', async () => {
    const backend = await mount({ logs: [log(2), log(1)] });
    tab('History');
    let mark = backend.calls.length;
    fireEvent.click(within(screen.getAllByTestId('history-row')[1]).getByRole('button', { name: 'Undo' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['undo_action_cmd', { id: 1 }],
      ['get_logs_cmd', { limit: 50 }],
      ['get_stats_cmd', {}],
    ]);
    mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Revert All' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['undo_all_cmd', {}],
      ['get_logs_cmd', { limit: 50 }],
      ['get_stats_cmd', {}],
    ]);
    expect((screen.getByRole('button', { name: 'Revert All' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('clears the history at once without asking the backend again', async () => {
    const backend = await mount({ logs: [log(1)] });
    tab('History');
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Clear History' }));
    await flush();
    expect(since(backend, mark)).toEqual([['clear_logs_cmd', {}]]);
    expect(screen.getByText('No history')).toBeTruthy();
  });

  it.each([
    ['an undo', 'undo_action_cmd', 'Undo'],
    ['Revert All', 'undo_all_cmd', 'Revert All'],
    ['Clear History', 'clear_logs_cmd', 'Clear History'],
  ])('a failing %s changes nothing on screen', async (_name, cmd, button) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ logs: [log(2), log(1)], failures: { [cmd]: 'database is locked' } });
    tab('History');
    fireEvent.click(screen.getAllByRole('button', { name: button })[0]);
    await flush();
    const rows = screen.getAllByTestId('history-row');
    expect(rows.map((row) => row.dataset.undone)).toEqual(['false', 'false']);
  });

  it.each([
    ['/home/u/Documents/a.pdf', '/home/u/Documents'],
    ['C:\\Users\\u\\Pictures\\b.png', 'C:/Users/u/Pictures'],
    ['/b.png', '/b.png'],
  ])('opens the folder of %j as %j', async (destination, opened) => {
    const backend = await mount({ logs: [log(1, { destination_path: destination })] });
    tab('History');
    fireEvent.click(screen.getByTitle('Open folder'));
    await flush();
    expect(backend.opened).toEqual([opened]);
  });

  it('prints a failure to open a folder', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ logs: [log(1)], failures: { open_folder_cmd: 'no opener' } });
    tab('History');
    fireEvent.click(screen.getByTitle('Open folder'));
    await flush();
    expect(error).toHaveBeenCalledWith('Failed to open folder:', 'no opener');
  });
});
