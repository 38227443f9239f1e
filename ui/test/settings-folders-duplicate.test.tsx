import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { initI18n } from '../src/i18n';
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

// The backend answers a path that is already watched with that row's id and adds nothing.
function answerDuplicatesWithTheExistingRow(backend: FakeBackend) {
  const inner = backend as unknown as { run: (cmd: string, args: Record<string, unknown>) => unknown };
  const run = inner.run.bind(backend);
  inner.run = (cmd, args) => {
    if (cmd === 'add_folder_cmd') {
      const existing = backend.state.folders.find((folder) => folder.path === args.path);
      if (existing) return existing.id;
    }
    return run(cmd, args);
  };
}

async function mount(state: Partial<BackendState>): Promise<FakeBackend> {
  const backend = installFakeBridge(window, state);
  answerDuplicatesWithTheExistingRow(backend);
  await initI18n(backend.state.settings.language);
  await act(() => useAppStore.getState().loadSettings());
  render(<SettingsView />);
  await flush();
  return backend;
}

describe('folders tab with a path that is already watched', () => {
  it('adds it through the backend, reloads and shows the same single row', async () => {
    const backend = await mount({ folders: [{ id: 7, path: '/home/u/Music', enabled: true, mode: 'manual' }] });
    const field = screen.getByPlaceholderText('C:/Users/.../Downloads') as HTMLInputElement;
    const mark = backend.calls.length;
    fireEvent.change(field, { target: { value: ' /home/u/Music ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    await flush();
    expect(backend.calls.slice(mark).map((call) => [call.cmd, call.args])).toEqual([
      ['add_folder_cmd', { path: '/home/u/Music', mode: 'silent' }],
      ['get_folders_cmd', {}],
    ]);
    expect(field.value).toBe('');
    expect(screen.getAllByTestId('folder-row')).toHaveLength(1);
    expect(screen.getAllByText('/home/u/Music')).toHaveLength(1);
    expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('manual');
  });
});
