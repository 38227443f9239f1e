// Reloads started by "file-organized" events, on each kind of page as it really runs: the root
// with its listener, and on the main and popup pages the popup view with its own.
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from '../src/App';
import type { ActionLog } from '../src/lib/types';
import { useAppStore } from '../src/store';
import { type FakeBackend, installFakeBridge } from './fakeBridge';

const RELOADS = ['get_logs_cmd', 'get_stats_cmd', 'get_pending_files_cmd'] as const;
const RULES = ['Images', 'Documents', 'Music'];

function entry(n: number): ActionLog {
  const rule = RULES[n % RULES.length];
  return {
    id: n,
    timestamp: '2026-12-30T10:00:00Z',
    source_path: `/home/user/Downloads/file${n}.bin`,
    destination_path: `/home/user/Downloads/${rule}/file${n}.bin`,
    action: 'move',
    file_name: `file${n}.bin`,
    file_type: rule,
    undone: false,
  };
}

// One file organized: the backend's log, counts and waiting files move on, then the event.
function organize(fake: FakeBackend, n: number) {
  fake.state.logs.unshift(entry(n));
  fake.state.pendingFiles = [['/home/user/Inbox', `waiting${n}.txt`]];
  const { file_name, file_type, destination_path } = entry(n);
  act(() => {
    fake.emit('file-organized', {
      destination: destination_path,
      destination_folder: `/home/user/Downloads/${file_type}`,
      file: file_name,
      rule: file_type,
      success: true,
    });
  });
}

const count = (fake: FakeBackend, cmd: string) => fake.names().filter((name) => name === cmd).length;

// What a page shows once the reloads after the last event have answered.
function expectLastAnswers(fake: FakeBackend, popupView: boolean) {
  const state = useAppStore.getState();
  expect(state.logs).toEqual(fake.state.logs.slice(0, 50));
  const counts = new Map<string, number>();
  for (const log of fake.state.logs) counts.set(log.file_type, (counts.get(log.file_type) ?? 0) + 1);
  expect(state.stats).toEqual([...counts].sort((x, y) => y[1] - x[1]).map(([file_type, n]) => ({ file_type, count: n })));
  if (!popupView) return;
  expect(state.pendingFiles).toEqual(fake.state.pendingFiles);
  expect(screen.getAllByTestId('entry')[0].textContent).toContain(fake.state.logs[0].file_name);
}

async function startPage(hash: string) {
  window.location.hash = hash;
  const fake = installFakeBridge(window, { logs: [entry(0)] });
  render(<App />);
  await vi.waitFor(() => expect(fake.listeners.size).toBe(1));
  await vi.waitFor(() => expect(fake.names()).toContain('get_logs_cmd'));
  // The start-up loads have answered and the reload gap after them has passed.
  await act(() => new Promise((resolve) => setTimeout(resolve, 250)));
  fake.calls = [];
  return fake;
}

afterEach(() => {
  vi.useRealTimers();
  window.location.hash = '';
});

describe.each([
  ['main', '', true],
  ['popup', '#/popup', true],
  ['settings', '#/settings', false],
])('%s page', (_, hash, popupView) => {
  it.each([
    ['answers', false],
    ['fails', true],
  ])('50 events while the first reload %s: at most two calls of each, ending on the last answers', async (__, fails) => {
    // The popup view's 3-second poll of the waiting files stays still, so every call counted
    // here comes from an event.
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const printed = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = await startPage(hash);
    const releases = RELOADS.map((cmd) => fake.holdAnswer(cmd));
    if (fails) for (const cmd of RELOADS) fake.state.failures[cmd] = 'database is locked';
    organize(fake, 1);
    await vi.waitFor(() => expect(count(fake, 'get_logs_cmd')).toBe(1));
    for (const cmd of RELOADS) delete fake.state.failures[cmd];
    for (let n = 2; n <= 50; n++) organize(fake, n);
    expect(RELOADS.map((cmd) => count(fake, cmd))).toEqual([1, 1, popupView ? 1 : 0]);

    for (const release of releases) release();
    await vi.waitFor(() => expectLastAnswers(fake, popupView));
    // Nothing further trails behind.
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(RELOADS.map((cmd) => count(fake, cmd))).toEqual([2, 2, popupView ? 2 : 0]);
    expectLastAnswers(fake, popupView);
    if (fails) {
      expect(printed).toHaveBeenCalledWith('loadLogs failed:', 'database is locked');
      expect(printed).toHaveBeenCalledWith('loadStats failed:', 'database is locked');
    }
  });

  it('an event after a failed reload reloads again', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const printed = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = await startPage(hash);
    for (const cmd of RELOADS) fake.state.failures[cmd] = 'database is locked';
    for (const n of [1, 2]) {
      organize(fake, n);
      await vi.waitFor(() => expect(count(fake, 'get_stats_cmd')).toBe(n));
    }
    expect(printed).toHaveBeenCalledWith('loadLogs failed:', 'database is locked');
    // The failed loads left the page as it was.
    expect(useAppStore.getState().logs).toEqual([entry(0)]);
    for (const cmd of RELOADS) delete fake.state.failures[cmd];
    organize(fake, 3);
    await vi.waitFor(() => expectLastAnswers(fake, popupView));
    expect(RELOADS.map((cmd) => count(fake, cmd))).toEqual([3, 3, popupView ? 3 : 0]);
  });
});

describe('user actions during event reloads', () => {
  it('an undo reloads at once, while an event reload is still waiting for its answer', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const fake = await startPage('#/popup');
    const release = fake.holdAnswer('get_logs_cmd');
    organize(fake, 1);
    await vi.waitFor(() => expect(count(fake, 'get_logs_cmd')).toBe(1));
    await act(() => useAppStore.getState().undoAction(1));
    expect(count(fake, 'get_logs_cmd')).toBe(2);
    expect(useAppStore.getState().logs[0]).toEqual({ ...entry(1), undone: true });
    release();
  });
});
