import { useEffect, useState } from 'react';
import { callCommand, errorText, listen, onNotificationAction } from './bridge';
import { initI18n } from './i18n';
import { applyTheme } from './lib/theme';
import { chooseView } from './lib/view';
import { eventReloads, useAppStore } from './store';
import PopupView from './views/popup/PopupView';
import SettingsView from './views/settings/SettingsView';

// Shown before any table is loaded, so it is the English text whatever the language.
const LOADING_TEXT = 'Kavro...';

function openFolder(path: string, label: string): void {
  callCommand('open_folder_cmd', { path }).catch((error) => console.error(label, error));
}

function destFolderOf(event: unknown): string | undefined {
  if (!event || typeof event !== 'object') return undefined;
  const extra = (event as { extra?: unknown }).extra;
  if (!extra || typeof extra !== 'object') return undefined;
  const folder = (extra as { destFolder?: unknown }).destFolder;
  return typeof folder === 'string' && folder !== '' ? folder : undefined;
}

async function openPendingFolder(): Promise<void> {
  let folder: string | null;
  try {
    folder = await callCommand<string | null>('get_pending_open_folder_cmd');
  } catch (error) {
    console.error('get_pending_open_folder_cmd error:', error);
    return;
  }
  if (folder) openFolder(folder, 'open_folder_cmd failed:');
}

// The three listeners every page installs once: reloads on "file-organized", notification
// clicks, and opening the last destination folder when the window gains focus.
function useGlobalListeners(): void {
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    let clicks: { unregister(): Promise<void> } | undefined;

    listen('file-organized', (payload) => {
      console.log('File organized:', payload);
      eventReloads.logs.request();
      eventReloads.stats.request();
    })
      .then((stop) => (gone ? stop() : (unlisten = stop)))
      .catch((error) => console.error('listen file-organized failed:', error));

    onNotificationAction((event) => {
      console.log('Notification click received:', event);
      const folder = destFolderOf(event);
      if (folder) openFolder(folder, 'open_folder_cmd from onAction failed:');
    })
      .then((subscription) => {
        if (gone) subscription.unregister().catch((error) => console.error(error));
        else clicks = subscription;
      })
      .catch((error) => console.error('notification subscription failed:', errorText(error)));

    const onFocus = () => void openPendingFolder();
    window.addEventListener('focus', onFocus);

    return () => {
      gone = true;
      unlisten?.();
      window.removeEventListener('focus', onFocus);
      clicks?.unregister().catch((error) => console.error('unregister failed:', error));
    };
  }, []);
}

// The view is drawn once the texts are set up; a failed set-up still shows it, with keys.
function showTexts(language: string, setReady: (ready: boolean) => void): void {
  initI18n(language)
    .catch((error) => console.error('initI18n failed:', error))
    .then(() => setReady(true));
}

function LoadingScreen() {
  return (
    <div className="flex h-full items-center justify-center bg-surface text-text">
      <span className="animate-pulse text-sm">{LOADING_TEXT}</span>
    </div>
  );
}

export default function App() {
  const [view] = useState(() => chooseView(window.location.hash));
  const [ready, setReady] = useState(false);
  const settings = useAppStore((state) => state.settings);
  const theme = settings?.theme;

  useEffect(() => {
    // Without settings there is nothing to wait for: show the page in English, system theme.
    useAppStore
      .getState()
      .loadSettings()
      .catch((error) => {
        console.error('loadSettings failed:', error);
        applyTheme('system');
        showTexts('en', setReady);
      });
  }, []);

  useEffect(() => {
    if (!settings) return;
    showTexts(settings.language || 'en', setReady);
  }, [settings]);

  useEffect(() => {
    if (theme !== undefined) applyTheme(theme);
  }, [theme]);

  useGlobalListeners();

  if (!ready) return <LoadingScreen />;
  return view === 'settings' ? <SettingsView /> : <PopupView />;
}
