import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from '../src/App';
import { useAppStore } from '../src/store';
import { type BackendState, defaultSettings, installFakeBridge } from './fakeBridge';

vi.mock('../src/views/settings/SettingsView', () => ({ default: () => <p>settings view</p> }));

afterEach(() => {
  window.location.hash = '';
  document.documentElement.classList.remove('dark');
});

function desktopDark(dark: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)' }));
}

async function start(state: Partial<BackendState> = {}, hash = '') {
  window.location.hash = hash;
  const fake = installFakeBridge(window, state);
  const view = render(<App />);
  return { fake, view };
}

describe('App', () => {
  it.each([
    ['#/settings', 'settings view'],
    ['#/popup', 'Clean Now'],
    ['#/settings/x', 'Clean Now'],
    ['', 'Clean Now'],
  ])('address fragment %j shows %j', async (hash, text) => {
    await start({}, hash);
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it('shows the loading text until the settings are there', async () => {
    const fake = installFakeBridge(window);
    const release = fake.hold('get_settings_cmd');
    render(<App />);
    expect(screen.getByText('Kavro...')).toBeTruthy();
    release();
    expect(await screen.findByText('Clean Now')).toBeTruthy();
    expect(screen.queryByText('Kavro...')).toBeNull();
  });

  it.each([
    ['an empty language', ''],
    ['a language without a table', 'xx'],
  ])('shows English texts for %s', async (_, language) => {
    await start({ settings: { ...defaultSettings(), language } });
    expect(await screen.findByText('Recent Actions')).toBeTruthy();
  });

  it('shows the page in English with the system theme when the settings cannot be read', async () => {
    desktopDark(true);
    const printed = vi.spyOn(console, 'error').mockImplementation(() => {});
    await start({ failures: { get_settings_cmd: 'Database not initialized' } });
    expect(await screen.findByText('Clean Now')).toBeTruthy();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(printed).toHaveBeenCalledWith('loadSettings failed:', 'Database not initialized');
  });

  it('applies the stored theme and again whenever it changes', async () => {
    desktopDark(false);
    await start({ settings: { ...defaultSettings(), theme: 'dark' } });
    await screen.findByText('Clean Now');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    await act(() => useAppStore.getState().saveSettings({ ...useAppStore.getState().settings!, theme: 'system' }));
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });

  it('reloads the log and the counts on every file-organized event, failures included', async () => {
    const { fake } = await start();
    await screen.findByText('Clean Now');
    await vi.waitFor(() => expect(fake.listeners.size).toBe(1));
    const printed = vi.spyOn(console, 'log').mockImplementation(() => {});
    fake.calls = [];
    const payload = { error: 'No matching rule', file: '/d/x.bin', success: false };
    act(() => void fake.emit('file-organized', payload));
    await vi.waitFor(() => expect(fake.names().sort()).toEqual(['get_logs_cmd', 'get_stats_cmd']));
    expect(printed).toHaveBeenCalledWith('File organized:', payload);
  });

  it('opens the pending folder when the window gains focus, only once', async () => {
    const { fake } = await start({ pendingOpenFolder: '/d/Images' });
    await screen.findByText('Clean Now');
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await vi.waitFor(() => expect(fake.opened).toEqual(['/d/Images']));
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await vi.waitFor(() => expect(fake.names().filter((n) => n === 'get_pending_open_folder_cmd')).toHaveLength(2));
    expect(fake.opened).toEqual(['/d/Images']);
  });

  it('prints a failure to read the pending folder', async () => {
    const printed = vi.spyOn(console, 'error').mockImplementation(() => {});
    await start({ failures: { get_pending_open_folder_cmd: 'boom' } });
    await screen.findByText('Clean Now');
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await vi.waitFor(() => expect(printed).toHaveBeenCalledWith('get_pending_open_folder_cmd error:', 'boom'));
  });

  it('ends its subscriptions and the focus listener when it goes away', async () => {
    const { fake, view } = await start({ pendingOpenFolder: '/d' });
    await screen.findByText('Clean Now');
    await vi.waitFor(() => expect(fake.listeners.size).toBe(1));
    view.unmount();
    await vi.waitFor(() => expect(fake.listeners.size).toBe(0));
    window.dispatchEvent(new Event('focus'));
    await act(async () => {});
    expect(fake.names()).not.toContain('get_pending_open_folder_cmd');
  });
});
