import { FolderOpen, Sparkles } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { callCommand, listen } from '../../bridge';
import type { FileOrganizedPayload, ScanEntry } from '../../lib/types';
import { eventReloads, useAppStore } from '../../store';
import Banner, { type BannerData } from './Banner';
import Header from './Header';
import RecentActions from './RecentActions';
import WeeklyStats from './WeeklyStats';

export const POLL_MS = 3000;
export const BANNER_MS = 30_000;

const logFailure = (label: string) => (error: unknown) => console.error(label, error);

function startLoads(): void {
  const store = useAppStore.getState();
  store.loadLogs().catch(logFailure('loadLogs failed:'));
  store.loadStats().catch(logFailure('loadStats failed:'));
  store.loadFolders().catch(logFailure('loadFolders failed:'));
  void store.getPendingFiles();
}

// The folders a clean goes through: every listed folder that is not paused, or the
// Downloads folder when none is left.
async function foldersToClean(): Promise<string[]> {
  const store = useAppStore.getState();
  // The list may have changed in the settings window since this page loaded it.
  await store.loadFolders().catch(logFailure('loadFolders failed:'));
  const paths = useAppStore
    .getState()
    .folders.filter((folder) => folder.mode !== 'paused')
    .map((folder) => folder.path);
  return paths.length > 0 ? paths : [await callCommand<string>('get_downloads_folder')];
}

// Scans each folder in turn; a folder that fails is logged and the others still run.
async function scanAll(paths: string[]): Promise<ScanEntry[]> {
  const organized: ScanEntry[] = [];
  for (const path of paths) {
    try {
      organized.push(...(await useAppStore.getState().scanFolder(path)));
    } catch (error) {
      console.error(`Clean Now failed for ${path}:`, error);
    }
  }
  return organized;
}

// A burst of files reaches the page as thousands of events in one script call. The banner shows
// the last of them, set once when the call's events have all been delivered, with one timer for
// them all: timers started within one call would all fire together 30 seconds later, each a
// task of its own. Each call still starts its own timer and none is cancelled, so the timer of
// an earlier call also clears a banner that a later one set.
function useBanner() {
  const [banner, setBanner] = useState<BannerData | null>(null);
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    let latest: BannerData | null = null;
    const show = () => {
      const shown = latest;
      latest = null;
      if (gone || !shown) return;
      setBanner(shown);
      const timer = setTimeout(() => {
        timers.delete(timer);
        setBanner(null);
      }, BANNER_MS);
      timers.add(timer);
      eventReloads.logs.request();
      eventReloads.stats.request();
      eventReloads.pendingFiles.request();
    };
    listen<FileOrganizedPayload>('file-organized', (payload) => {
      if (!payload || payload.success !== true) return;
      if (!latest) queueMicrotask(show);
      latest = {
        file: payload.file,
        rule: payload.rule,
        destination: payload.destination,
        destination_folder: payload.destination_folder || payload.destination,
      };
    })
      .then((stop) => (gone ? stop() : (unlisten = stop)))
      .catch(logFailure('listen file-organized failed:'));
    return () => {
      gone = true;
      unlisten?.();
      timers.forEach(clearTimeout);
    };
  }, []);
  return [banner, setBanner] as const;
}

export default function PopupView() {
  const { t } = useTranslation();
  const pendingFiles = useAppStore((state) => state.pendingFiles);
  const isLoading = useAppStore((state) => state.isLoading);
  const [cleanResult, setCleanResult] = useState<ScanEntry[]>([]);
  const [cleaning, setCleaning] = useState(false);
  const cleaningNow = useRef(false);
  const [banner, setBanner] = useBanner();

  useEffect(() => {
    startLoads();
    const poll = setInterval(() => void useAppStore.getState().getPendingFiles(), POLL_MS);
    return () => clearInterval(poll);
  }, []);

  async function cleanNow() {
    if (cleaningNow.current) return;
    cleaningNow.current = true;
    setCleaning(true);
    try {
      const organized = await scanAll(await foldersToClean());
      setCleanResult(organized);
      await useAppStore.getState().getPendingFiles();
      if (organized.length > 0) {
        const body = t('notifications.cleaned', { count: organized.length });
        await callCommand('show_notification', { title: t('app.name'), body });
      }
    } catch (error) {
      console.error('Clean Now failed:', error);
    } finally {
      cleaningNow.current = false;
      setCleaning(false);
    }
  }

  async function openFirstFolder() {
    try {
      const first = useAppStore.getState().folders[0];
      const path = first ? first.path : await callCommand<string>('get_downloads_folder');
      await callCommand('open_folder_cmd', { path });
    } catch (error) {
      console.error('Failed to open folder', error);
    }
  }

  function openBanner() {
    if (!banner) return;
    callCommand('open_folder_cmd', { path: banner.destination_folder }).catch(() =>
      console.error('Failed to open folder'),
    );
    setBanner(null);
  }

  const busy = isLoading || cleaning;
  return (
    <div className="flex h-full flex-col overflow-hidden border border-border bg-surface text-text">
      <Header />
      <div className="flex shrink-0 flex-col gap-2 p-3">
        <button
          type="button"
          onClick={cleanNow}
          disabled={busy}
          className="flex w-full items-center justify-center gap-2 rounded-lg bg-primary px-3 py-1.5 text-sm font-medium text-white transition-colors hover:bg-primary-hover disabled:opacity-60 disabled:hover:bg-primary"
        >
          <Sparkles size={15} aria-hidden="true" className="shrink-0" />
          <span className="truncate">{busy ? '...' : t('popup.cleanNow')}</span>
        </button>
        {pendingFiles.length > 0 && (
          <p className="truncate text-center text-xs text-text-muted" data-testid="pending">
            {t('popup.pendingFiles', { count: pendingFiles.length })}
          </p>
        )}
        <button
          type="button"
          onClick={openFirstFolder}
          className="flex w-full items-center justify-center gap-2 rounded-lg border border-border px-3 py-1.5 text-sm transition-colors hover:bg-surface-dark"
        >
          <FolderOpen size={15} aria-hidden="true" className="shrink-0" />
          <span className="truncate">{t('popup.openDownloads')}</span>
        </button>
      </div>
      <RecentActions />
      <WeeklyStats />
      {banner && <Banner banner={banner} onOpen={openBanner} onClose={() => setBanner(null)} />}
      {cleanResult.length > 0 && (
        <div
          data-testid="clean-result"
          className="mx-3 mb-3 shrink-0 truncate rounded-lg border border-[oklch(92.5%_0.084_155.995)] bg-[oklch(98.2%_0.018_155.826)] px-2.5 py-1.5 text-xs text-[oklch(52.7%_0.154_150.069)]"
        >
          {t('notifications.cleaned', { count: cleanResult.length })}
        </div>
      )}
    </div>
  );
}
