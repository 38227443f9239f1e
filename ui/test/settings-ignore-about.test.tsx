import { StrictMode } from 'react';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { initI18n } from '../src/i18n';
import { useAppStore } from '../src/store';
import SettingsView from '../src/views/settings/SettingsView';
import { type BackendState, type FakeBackend, installFakeBridge } from './fakeBridge';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 50; i++) await Promise.resolve();
  });
}

async function mount(state: Partial<BackendState>, tabName: string): Promise<FakeBackend> {
  const backend = installFakeBridge(window, state);
  await initI18n('en');
  await act(() => useAppStore.getState().loadSettings());
  render(<SettingsView />);
  await flush();
  fireEvent.click(screen.getByRole('button', { name: tabName }));
  await flush();
  return backend;
}

const since = (backend: FakeBackend, mark: number) =>
  backend.calls.slice(mark).map((call) => [call.cmd, call.args]);

const folders = [
  { id: 1, path: '/home/u/Downloads', enabled: true, mode: 'silent' },
  { id: 2, path: '/home/u/Desktop', enabled: true, mode: 'manual' },
];

const folderChoice = () => screen.getByLabelText('Folder') as HTMLSelectElement;
const choose = async (path: string) => {
  fireEvent.change(folderChoice(), { target: { value: path } });
  await flush();
};
const shownPatterns = () => screen.queryAllByTestId('ignore-row').map((row) => row.textContent);
const field = () => screen.getByPlaceholderText('e.g. *.tmp or node_modules/') as HTMLInputElement;
const addPattern = (text: string, how: 'click' | 'enter' = 'click') => {
  fireEvent.change(field(), { target: { value: text } });
  if (how === 'enter') fireEvent.keyDown(field(), { key: 'Enter' });
  else fireEvent.click(screen.getByRole('button', { name: 'Add' }));
};

afterEach(() => {
  vi.useRealTimers();
});

describe('ignore tab', () => {
  it('offers only the empty choice and nothing else without watched folders', async () => {
    await mount({}, 'Ignore');
    expect([...folderChoice().options].map((o) => [o.value, o.textContent])).toEqual([['', 'Select a folder...']]);
    expect(screen.queryByText('Patterns')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Save .kavroignore' })).toBeNull();
  });

  it('loads the chosen folder and edits its list', async () => {
    const backend = await mount({ folders, ignoreFiles: { '/home/u/Desktop': ['*.log'] } }, 'Ignore');
    expect([...folderChoice().options].map((o) => o.value)).toEqual(['', '/home/u/Downloads', '/home/u/Desktop']);
    const mark = backend.calls.length;
    await choose('/home/u/Desktop');
    expect(since(backend, mark)).toEqual([['load_kavroignore_cmd', { folderPath: '/home/u/Desktop' }]]);
    expect(shownPatterns()).toEqual(['*.log']);
    addPattern('  *.log  ');
    addPattern('*.LOG', 'enter');
    addPattern('  node_modules/ ');
    expect(shownPatterns()).toEqual(['*.log', '*.LOG', 'node_modules/']);
    expect(field().value).toBe('');
    fireEvent.click(screen.getAllByTitle('Remove')[1]);
    expect(shownPatterns()).toEqual(['*.log', 'node_modules/']);
  });

  it('keeps Add disabled while the field holds only spaces', async () => {
    await mount({ folders }, 'Ignore');
    await choose('/home/u/Downloads');
    fireEvent.change(field(), { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Add' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(shownPatterns()).toEqual([]);
  });

  it('refuses a pattern starting with # and says why', async () => {
    await mount({ folders }, 'Ignore');
    await choose('/home/u/Downloads');
    addPattern(' #notes');
    expect(shownPatterns()).toEqual([]);
    expect(screen.getByRole('alert').textContent).toContain('"#"');
    expect(field().value).toBe(' #notes');
    fireEvent.change(field(), { target: { value: 'notes#1' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect(shownPatterns()).toEqual(['notes#1']);
  });

  it('shows the empty text and saves an empty list', async () => {
    const backend = await mount({ folders }, 'Ignore');
    await choose('/home/u/Downloads');
    expect(screen.getByText('No ignore rules yet. Add one below.')).toBeTruthy();
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Save .kavroignore' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['save_kavroignore_cmd', { folderPath: '/home/u/Downloads', patterns: [] }],
    ]);
  });

  it('says Saved! for 2 seconds, and Save again after a later change', async () => {
    const backend = await mount({ folders }, 'Ignore');
    await choose('/home/u/Downloads');
    vi.useFakeTimers();
    addPattern('*.tmp');
    addPattern('~$*');
    fireEvent.click(screen.getByRole('button', { name: 'Save .kavroignore' }));
    await flush();
    expect(backend.state.ignoreFiles['/home/u/Downloads']).toEqual(['*.tmp', '~$*']);
    expect(screen.getByRole('button', { name: 'Saved!' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(screen.getByRole('button', { name: 'Saved!' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole('button', { name: 'Save .kavroignore' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save .kavroignore' }));
    await flush();
    fireEvent.click(screen.getAllByTitle('Remove')[0]);
    expect(screen.getByRole('button', { name: 'Save .kavroignore' })).toBeTruthy();
  });

  it('prints a failed save and shows nothing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ folders, failures: { save_kavroignore_cmd: 'Read-only file system (os error 30)' } }, 'Ignore');
    await choose('/home/u/Downloads');
    fireEvent.click(screen.getByRole('button', { name: 'Save .kavroignore' }));
    await flush();
    expect(error).toHaveBeenCalledWith('save_kavroignore failed:', 'Read-only file system (os error 30)');
    expect(screen.getByRole('button', { name: 'Save .kavroignore' })).toBeTruthy();
  });

  it('shows an empty list when the ignore file cannot be read', async () => {
    await mount(
      { folders, ignoreFiles: { '/home/u/Desktop': ['*.iso'] }, failures: { load_kavroignore_cmd: 'unreadable' } },
      'Ignore',
    );
    await choose('/home/u/Desktop');
    expect(shownPatterns()).toEqual([]);
    expect(screen.getByText('No ignore rules yet. Add one below.')).toBeTruthy();
  });

  it('drops a late answer for a folder that is no longer chosen', async () => {
    const backend = await mount(
      { folders, ignoreFiles: { '/home/u/Downloads': ['*.part'], '/home/u/Desktop': ['*.iso'] } },
      'Ignore',
    );
    const release = backend.hold('load_kavroignore_cmd');
    await choose('/home/u/Downloads');
    await choose('/home/u/Desktop');
    expect(shownPatterns()).toEqual(['*.iso']);
    release();
    await flush();
    expect(shownPatterns()).toEqual(['*.iso']);
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Save .kavroignore' }));
    await flush();
    expect(since(backend, mark)).toEqual([
      ['save_kavroignore_cmd', { folderPath: '/home/u/Desktop', patterns: ['*.iso'] }],
    ]);
  });

  it('does not save a folder whose list has not arrived yet', async () => {
    const backend = await mount({ folders, ignoreFiles: { '/home/u/Desktop': ['*.iso'] } }, 'Ignore');
    const release = backend.hold('load_kavroignore_cmd');
    await choose('/home/u/Desktop');
    const saveButton = screen.getByRole('button', { name: 'Save .kavroignore' }) as HTMLButtonElement;
    expect(saveButton.disabled).toBe(true);
    release();
    await flush();
    expect(saveButton.disabled).toBe(false);
  });

  it('starts afresh when the tab is shown again', async () => {
    await mount({ folders, ignoreFiles: { '/home/u/Desktop': ['*.iso'] } }, 'Ignore');
    await choose('/home/u/Desktop');
    addPattern('*.bak');
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ignore' }));
    expect(folderChoice().value).toBe('');
    expect(shownPatterns()).toEqual([]);
  });

  it('still fills the list when effects run twice, as in development', async () => {
    installFakeBridge(window, { folders, ignoreFiles: { '/home/u/Desktop': ['*.iso'] } });
    await initI18n('en');
    await act(() => useAppStore.getState().loadSettings());
    render(
      <StrictMode>
        <SettingsView />
      </StrictMode>,
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Ignore' }));
    await choose('/home/u/Desktop');
    expect(shownPatterns()).toEqual(['*.iso']);
  });

  it('shows the four fixed tips', async () => {
    await mount({ folders }, 'Ignore');
    await choose('/home/u/Downloads');
    const tips = [...document.querySelectorAll('li')].map((li) => li.textContent);
    expect(tips).toEqual([
      '*.tmp — ignore all .tmp files',
      'node_modules/ — ignore the folder',
      '~$* — ignore Office temp files',
      '.DS_Store — ignore exact file name',
    ]);
  });
});

describe('about tab', () => {
  it('shows the logo, the version and the release date as the backend gives them', async () => {
    const backend = await mount({ version: ['1.2.3', '2026-07-11'] }, 'About');
    expect(backend.names()).toContain('get_version_cmd');
    const logo = screen.getByRole('img', { name: 'Kavro' }) as HTMLImageElement;
    expect(logo.getAttribute('src')).toBe('/kavrologo.png');
    expect(screen.getByRole('heading', { name: 'Kavro' })).toBeTruthy();
    const box = screen.getByTestId('version-box');
    expect(box.textContent).toBe('Version1.2.3Released2026-07-11');
  });

  it('asks for the version again each time the tab is shown', async () => {
    const backend = await mount({}, 'About');
    fireEvent.click(screen.getByRole('button', { name: 'History' }));
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    await flush();
    expect(backend.names().filter((n) => n === 'get_version_cmd')).toHaveLength(2);
  });

  it('hides the version box when the version cannot be read', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ failures: { get_version_cmd: 'no version' } }, 'About');
    expect(screen.queryByTestId('version-box')).toBeNull();
    expect(screen.getByRole('button', { name: 'Check for Updates' })).toBeTruthy();
    expect(error).toHaveBeenCalledWith('[About] failed to get version:', 'no version');
  });

  it.each([
    ['Check for Updates', 'https://kavro.example/download'],
    ['kavro.example/team', 'https://kavro.example/team'],
    ['Support Kavro', 'https://kavro.example/support'],
  ])('%s opens %s', async (name, url) => {
    const backend = await mount({}, 'About');
    const mark = backend.calls.length;
    fireEvent.click(screen.getByRole('button', { name }));
    await flush();
    expect(since(backend, mark)).toEqual([['open_folder_cmd', { path: url }]]);
    expect(screen.getByText('Built by the Kavro team')).toBeTruthy();
  });
});
