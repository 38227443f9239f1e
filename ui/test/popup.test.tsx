import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { initI18n } from '../src/i18n';
import type { ActionLog } from '../src/lib/types';
import { useAppStore } from '../src/store';
import PopupView from '../src/views/popup/PopupView';
import { type BackendState, installFakeBridge } from './fakeBridge';

beforeAll(async () => {
  await initI18n('en');
});

function entry(id: number | null, extra: Partial<ActionLog> = {}): ActionLog {
  return {
    id,
    timestamp: '2026-12-20T10:00:00Z',
    source_path: `/d/file${id}.png`,
    destination_path: `/d/Images/file${id}.png`,
    action: 'move',
    file_name: `file${id}.png`,
    file_type: 'Images',
    undone: false,
    ...extra,
  };
}

const folder = (id: number, path: string, mode = 'silent') => ({ id, path, enabled: true, mode });

async function renderPopup(state: Partial<BackendState> = {}) {
  const fake = installFakeBridge(window, state);
  render(<PopupView />);
  await vi.waitFor(() => expect(fake.names()).toContain('get_folders_cmd'));
  await vi.waitFor(() => expect(fake.listeners.size).toBe(1));
  await act(async () => {});
  return fake;
}

const cleanButton = () => screen.getByRole('button', { name: /Clean Now|\.\.\./ }) as HTMLButtonElement;
const scanned = (fake: { calls: { cmd: string; args: Record<string, unknown> }[] }) =>
  fake.calls.filter((call) => call.cmd === 'scan_folder_cmd').map((call) => call.args.path);

async function clean() {
  fireEvent.click(cleanButton());
  await vi.waitFor(() => expect(cleanButton().disabled).toBe(false));
  await vi.waitFor(() => expect(cleanButton().textContent).toBe('Clean Now'));
}

describe('popup start', () => {
  it('loads logs, counts, folders and waiting files, and shows the empty state', async () => {
    const fake = await renderPopup();
    expect(new Set(fake.names())).toEqual(
      new Set(['get_logs_cmd', 'get_stats_cmd', 'get_folders_cmd', 'get_pending_files_cmd']),
    );
    expect(screen.getByText('No actions yet')).toBeTruthy();
    expect(screen.queryByText('This Week')).toBeNull();
    expect(screen.queryByTestId('pending')).toBeNull();
  });

  it('shows the waiting count, one file reading the same as many', async () => {
    await renderPopup({ pendingFiles: [['/m', 'a.txt']] });
    expect(screen.getByTestId('pending').textContent).toBe('1 files waiting');
  });

  it('polls the waiting files every 3 seconds and keeps the last count on failure', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const fake = await renderPopup({ pendingFiles: [['/m', 'a'], ['/m', 'b']] });
      const polls = () => fake.names().filter((name) => name === 'get_pending_files_cmd').length;
      const before = polls();
      fake.state.failures.get_pending_files_cmd = 'boom';
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await act(async () => vi.advanceTimersByTimeAsync(6000));
      expect(polls()).toBe(before + 2);
      expect(screen.getByTestId('pending').textContent).toBe('2 files waiting');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Clean Now', () => {
  it.each<[string, Partial<BackendState>, string[]]>([
    ['no watched folder: the downloads folder', {}, ['/home/user/Downloads']],
    [
      'every folder paused: the downloads folder',
      { folders: [folder(1, '/a', 'paused'), folder(2, '/b', 'paused')] },
      ['/home/user/Downloads'],
    ],
    [
      'each folder that is not paused, manual and disabled ones included, in order',
      {
        folders: [folder(1, '/a', 'manual'), folder(2, '/b', 'paused'), { ...folder(3, '/c'), enabled: false }],
      },
      ['/a', '/c'],
    ],
  ])('scans %s', async (_, state, expected) => {
    const fake = await renderPopup(state);
    await clean();
    expect(scanned(fake)).toEqual(expected);
  });

  it('reloads the folder list first, so a folder added elsewhere is cleaned too', async () => {
    const fake = await renderPopup({ folders: [folder(1, '/a')] });
    fake.state.folders.push(folder(2, '/b'));
    await clean();
    expect(scanned(fake)).toEqual(['/a', '/b']);
  });

  it('goes on past a folder whose scan fails and counts what the others organized', async () => {
    const fake = await renderPopup({
      folders: [folder(1, '/a'), folder(2, '/broken'), folder(3, '/c')],
      scans: { '/a': [['x.png', 'Images', '/a/Images/x.png']], '/c': [['y.pdf', 'Documents', '/c/Documents/y.pdf']] },
      scanErrors: { '/broken': 'Permission denied (os error 13)' },
    });
    const printed = vi.spyOn(console, 'error').mockImplementation(() => {});
    await clean();
    expect(scanned(fake)).toEqual(['/a', '/broken', '/c']);
    expect(screen.getByTestId('clean-result').textContent).toBe('Organized 2 file(s)');
    expect(fake.notifications).toEqual([{ title: 'Kavro', body: 'Organized 2 file(s)' }]);
    expect(printed.mock.calls.some((args) => args.includes('Permission denied (os error 13)'))).toBe(true);
  });

  it('shows the result, refreshes the waiting count and raises one notification', async () => {
    const fake = await renderPopup({
      folders: [folder(1, '/m', 'manual')],
      pendingFiles: [['/m', 'a.png']],
      scans: { '/m': [['a.png', 'Images', '/m/Images/a.png']] },
    });
    expect(screen.getByTestId('pending')).toBeTruthy();
    await clean();
    expect(screen.getByTestId('clean-result').textContent).toBe('Organized 1 file(s)');
    expect(screen.queryByTestId('pending')).toBeNull();
    expect(fake.notifications).toEqual([{ title: 'Kavro', body: 'Organized 1 file(s)' }]);
    const names = fake.names();
    expect(names.lastIndexOf('get_pending_files_cmd')).toBeGreaterThan(names.indexOf('scan_folder_cmd'));
    expect(screen.getByText('a.png')).toBeTruthy();
  });

  it('raises no notification for an empty clean and removes the earlier result line', async () => {
    const fake = await renderPopup({ scans: { '/home/user/Downloads': [['a.png', 'Images', '/d/Images/a.png']] } });
    await clean();
    expect(screen.getByTestId('clean-result')).toBeTruthy();
    await clean();
    expect(screen.queryByTestId('clean-result')).toBeNull();
    expect(fake.notifications).toHaveLength(1);
  });

  it('cannot be started twice at once, not even before its first scan', async () => {
    const fake = await renderPopup({ folders: [folder(1, '/a')] });
    const release = fake.hold('get_folders_cmd');
    // Both clicks land before the page draws the disabled button.
    act(() => {
      cleanButton().click();
      cleanButton().click();
    });
    expect(cleanButton().disabled).toBe(true);
    expect(cleanButton().textContent).toBe('...');
    release();
    await vi.waitFor(() => expect(scanned(fake)).toEqual(['/a']));
    await vi.waitFor(() => expect(cleanButton().textContent).toBe('Clean Now'));
    expect(scanned(fake)).toEqual(['/a']);
  });

  it('stops without scanning when the downloads folder cannot be had', async () => {
    const fake = await renderPopup({ failures: { get_downloads_folder: 'no home' } });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await clean();
    expect(scanned(fake)).toEqual([]);
  });
});

describe('open button', () => {
  it.each<[string, Partial<BackendState>, string]>([
    ['the first listed folder', { folders: [folder(1, '/a', 'paused'), folder(2, '/b')] }, '/a'],
    ['the downloads folder when none is listed', {}, '/home/user/Downloads'],
  ])('opens %s', async (_, state, path) => {
    const fake = await renderPopup(state);
    fireEvent.click(screen.getByRole('button', { name: 'Open Downloads' }));
    await vi.waitFor(() => expect(fake.opened).toEqual([path]));
  });
});

describe('recent actions', () => {
  it('shows only the five newest entries', async () => {
    await renderPopup({ logs: [1, 2, 3, 4, 5, 6].map((id) => entry(id)) });
    expect(screen.getAllByTestId('entry').map((row) => row.textContent)).toEqual(
      [1, 2, 3, 4, 5].map((id) => `file${id}.pngImages`),
    );
  });

  it.each([
    ['an undone entry', entry(1, { undone: true }), false],
    ['an entry without id', entry(null), false],
    ['an entry without destination', entry(1, { destination_path: null }), true],
  ])('%s shows buttons: %s', async (_, log, buttons) => {
    await renderPopup({ logs: [log] });
    expect(screen.queryByRole('button', { name: 'Undo' }) !== null).toBe(buttons);
    expect(screen.queryByRole('button', { name: 'Open folder' }) !== null).toBe(buttons);
  });

  it('opens the folder of the destination and does nothing without one', async () => {
    const fake = await renderPopup({ logs: [entry(1), entry(2, { destination_path: null })] });
    const [withPath, without] = screen.getAllByTestId('entry');
    fireEvent.click(within(without).getByRole('button', { name: 'Open folder' }));
    fireEvent.click(within(withPath).getByRole('button', { name: 'Open folder' }));
    await vi.waitFor(() => expect(fake.opened).toEqual(['/d/Images']));
    expect(fake.names().filter((name) => name === 'open_folder_cmd')).toHaveLength(1);
  });

  it('undoes an entry and shows the reloaded log', async () => {
    const fake = await renderPopup({ logs: [entry(1)] });
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await vi.waitFor(() => expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull());
    expect(fake.calls.find((call) => call.cmd === 'undo_action_cmd')?.args).toEqual({ id: 1 });
  });

  it('renders names with markup as plain text', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const { container } = render(<div />);
    await renderPopup({ logs: [entry(1, { file_name: name, file_type: '<b>rule</b>' })] });
    expect(screen.getByText(name).getAttribute('title')).toBe(name);
    expect(screen.getAllByText('<b>rule</b>').length).toBeGreaterThan(0);
    expect(document.querySelector('img')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
  });
});

describe('weekly counts', () => {
  it('shows each rule with its rounded share in the order received', async () => {
    await renderPopup({ stats: [['Others', 1], ['Images', 7]] });
    expect(screen.getByText('This Week')).toBeTruthy();
    expect(screen.getAllByTestId('stat').map((row) => row.textContent)).toEqual(['Others13%', 'Images88%']);
  });
});

describe('arrival banner', () => {
  const organized = (extra = {}) => ({
    destination: '/d/Images/cat.png',
    destination_folder: '/d/Images',
    file: 'cat.png',
    rule: 'Images',
    success: true,
    ...extra,
  });

  async function arrive(fake: Awaited<ReturnType<typeof renderPopup>>, payload: object) {
    await act(async () => {
      fake.emit('file-organized', payload);
    });
  }

  it.each([
    ['its destination folder', organized(), 'Click to open → /d/Images'],
    ['the destination when the folder is empty', organized({ destination_folder: '' }), 'Click to open → /d/Images/cat.png'],
  ])('names %s', async (_, payload, line) => {
    const fake = await renderPopup();
    await arrive(fake, payload);
    const banner = screen.getByTestId('banner');
    expect(banner.textContent).toContain('Organized: cat.png');
    expect(banner.textContent).toContain(line);
    await vi.waitFor(() => expect(fake.names().filter((n) => n === 'get_logs_cmd').length).toBeGreaterThan(1));
  });

  it('does not appear for a failure', async () => {
    const fake = await renderPopup();
    const before = fake.calls.length;
    await arrive(fake, { error: 'No matching rule', file: '/d/x.bin', success: false });
    expect(screen.queryByTestId('banner')).toBeNull();
    expect(fake.calls.length).toBe(before);
  });

  it('opens the folder when pressed and goes away', async () => {
    const fake = await renderPopup();
    await arrive(fake, organized());
    fireEvent.pointerDown(screen.getByTestId('banner'), { button: 0 });
    await vi.waitFor(() => expect(fake.opened).toEqual(['/d/Images']));
    expect(screen.queryByTestId('banner')).toBeNull();
  });

  it.each(['Enter', ' '])('opens the folder from the keyboard with %j', async (key) => {
    const fake = await renderPopup();
    await arrive(fake, organized());
    const banner = screen.getByTestId('banner');
    expect(banner.getAttribute('role')).toBe('button');
    expect(banner.tabIndex).toBe(0);
    fireEvent.keyDown(banner, { key });
    await vi.waitFor(() => expect(fake.opened).toEqual(['/d/Images']));
  });

  it.each([
    ['pointer', (button: HTMLElement) => (fireEvent.pointerDown(button, { button: 0 }), fireEvent.click(button))],
    ['keyboard', (button: HTMLElement) => (fireEvent.keyDown(button, { key: 'Enter' }), fireEvent.click(button))],
  ])('close button (%s) clears the banner without opening the folder', async (_, press) => {
    const fake = await renderPopup();
    await arrive(fake, organized());
    press(within(screen.getByTestId('banner')).getByRole('button'));
    expect(screen.queryByTestId('banner')).toBeNull();
    await act(async () => {});
    expect(fake.opened).toEqual([]);
  });

  it("is cleared by the first event's timer, 30 seconds after that event", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const fake = await renderPopup();
      await arrive(fake, organized());
      await act(async () => vi.advanceTimersByTimeAsync(20_000));
      await arrive(fake, organized({ file: 'dog.png' }));
      expect(screen.getByTestId('banner').textContent).toContain('dog.png');
      await act(async () => vi.advanceTimersByTimeAsync(10_500));
      expect(screen.queryByTestId('banner')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  // The shell delivers a burst as one script call: many events in one task.
  async function arriveTogether(fake: Awaited<ReturnType<typeof renderPopup>>, payloads: object[]) {
    await act(async () => {
      for (const payload of payloads) fake.emit('file-organized', payload);
    });
  }

  it.each([
    ['the last file of a burst', ['a.png', 'b.png', 'c.png'], 'Organized: c.png'],
    ['the last success when a failure comes after it', ['a.png', 'b.png', null], 'Organized: b.png'],
  ])('shows %s', async (_, files, text) => {
    const fake = await renderPopup();
    const failure = { error: 'No matching rule', file: '/d/x.bin', success: false };
    await arriveTogether(
      fake,
      files.map((file) => (file ? organized({ file }) : failure)),
    );
    expect(screen.getByTestId('banner').textContent).toContain(text);
  });

  it('starts one timer for a burst delivered in one call, which clears its banner after 30 seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const fake = await renderPopup();
      const before = vi.getTimerCount();
      const burst = Array.from({ length: 1000 }, (_, i) => organized({ file: `f${i}.png` }));
      await arriveTogether(fake, burst);
      expect(screen.getByTestId('banner').textContent).toContain('f999.png');
      // A timer per event would be a thousand; the reloads add at most one each.
      expect(vi.getTimerCount() - before).toBeLessThanOrEqual(4);
      await act(async () => vi.advanceTimersByTimeAsync(29_000));
      expect(screen.getByTestId('banner')).toBeTruthy();
      await act(async () => vi.advanceTimersByTimeAsync(1_500));
      expect(screen.queryByTestId('banner')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows markup in a file name as text', async () => {
    const fake = await renderPopup();
    await arrive(fake, organized({ file: '<img src=x onerror=alert(1)>' }));
    expect(screen.getByTestId('banner').textContent).toContain('Organized: <img src=x onerror=alert(1)>');
    expect(document.querySelector('img')).toBeNull();
  });
});

describe('header', () => {
  it('hides the window from the close button and drags from the bar, not from its buttons', async () => {
    const fake = await renderPopup();
    const close = screen.getByRole('button', { name: 'Quit' });
    fireEvent.mouseDown(close, { button: 0 });
    fireEvent.click(close);
    fireEvent.mouseDown(screen.getByText('Kavro'), { button: 0 });
    fireEvent.mouseDown(screen.getByText('Kavro'), { button: 2 });
    await vi.waitFor(() => expect(fake.windowActions).toEqual(['close_popup', 'start_dragging']));
  });
});

describe('store keys read by the view', () => {
  it('draws again when the log changes', async () => {
    await renderPopup();
    act(() => useAppStore.setState({ logs: [entry(9)] }));
    expect(screen.getByText('file9.png')).toBeTruthy();
  });
});
