import { useTranslation } from 'react-i18next';
import { ExternalLink, Plus, Trash2, Upload } from 'lucide-react';
import { callCommand, errorText, openDialog } from '../../bridge';
import type { ArchiveImportSummary, WatchedFolder } from '../../lib/types';
import { useAppStore } from '../../store';
import {
  StatusBox,
  borderedButtonClass,
  fieldClass,
  fixedRed,
  primaryButtonClass,
} from './controls';
import type { ArchiveStatus } from './state';

const MODES = [
  { mode: 'silent', label: 'settings.folders.modeSilent' },
  { mode: 'manual', label: 'settings.folders.modeManual' },
  { mode: 'paused', label: 'settings.folders.modePaused' },
];

// The store prints folder failures itself; here they only end the user's action.
const quiet = () => {};

function firstPath(picked: string | string[] | null): string | null {
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked || null;
}

interface Props {
  newFolder: string;
  setNewFolder(text: string): void;
  status: ArchiveStatus | null;
  setStatus(status: ArchiveStatus | null): void;
  importing: boolean;
  setImporting(running: boolean): void;
}

export default function FoldersTab(props: Props) {
  const { t } = useTranslation();
  const folders = useAppStore((s) => s.folders);

  const add = async () => {
    const path = props.newFolder.trim();
    if (!path) return;
    try {
      await useAppStore.getState().addFolder(path, 'silent');
      props.setNewFolder('');
    } catch {
      quiet();
    }
  };

  const importArchive = async () => {
    try {
      const path = firstPath(
        await openDialog({
          filters: [{ name: 'Archives', extensions: ['zip', 'tgz', 'gz'] }],
          multiple: false,
        }),
      );
      if (!path) return;
      props.setImporting(true);
      props.setStatus({ type: 'info', key: 'settings.archive.importing', stagingPath: null });
      const summary = await callCommand<ArchiveImportSummary>('import_archive_cmd', { path });
      // The files are already organized; a failing reload must not report the import as failed.
      await useAppStore
        .getState()
        .loadLogs()
        .catch((error) => console.error(error));
      props.setStatus({
        type: 'success',
        key: 'settings.archive.importSuccess',
        values: { count: summary.sortedCount, extracted: summary.extractedCount },
        stagingPath: summary.stagingPath || null,
      });
    } catch (error) {
      console.error('Import archive failed:', error);
      props.setStatus({
        type: 'error',
        key: 'settings.archive.importError',
        values: { error: errorText(error) },
        stagingPath: null,
      });
    } finally {
      props.setImporting(false);
    }
  };

  const openStaging = (path: string) => {
    callCommand('open_folder_cmd', { path }).catch((error) => console.error(error));
  };

  return (
    <div className="flex flex-col gap-4">
      <h1 className="text-lg font-semibold">{t('settings.folders.title')}</h1>
      <div className="flex gap-2">
        <input
          type="text"
          className={fieldClass}
          value={props.newFolder}
          placeholder={t('settings.folders.placeholder')}
          onChange={(e) => props.setNewFolder(e.target.value)}
        />
        <button type="button" className={`${primaryButtonClass} shrink-0`} onClick={add}>
          <Plus size={16} />
          {t('settings.folders.add')}
        </button>
      </div>
      <section className="flex flex-col gap-3 rounded-lg border border-border bg-surface-dark p-4">
        <div className="flex flex-wrap items-start justify-between gap-3">
          <div className="min-w-0 flex-1 basis-48">
            <h2 className="text-sm font-semibold">{t('settings.archive.title')}</h2>
            <p className="text-xs text-text-muted">{t('settings.archive.description')}</p>
          </div>
          <button
            type="button"
            className={`${borderedButtonClass} shrink-0 disabled:opacity-60`}
            disabled={props.importing}
            onClick={importArchive}
          >
            <Upload size={14} />
            {t(props.importing ? 'settings.archive.importingShort' : 'settings.archive.import')}
          </button>
        </div>
        {props.status && (
          <StatusBox type={props.status.type}>
            <span>{t(props.status.key, props.status.values)}</span>
            {props.status.stagingPath && (
              <button
                type="button"
                className="mt-1 flex items-center gap-1 underline"
                onClick={() => openStaging(props.status!.stagingPath!)}
              >
                <ExternalLink size={12} />
                {t('settings.archive.openImportFolder')}
              </button>
            )}
          </StatusBox>
        )}
      </section>
      {folders.map((folder, index) => (
        <FolderRow key={folder.id ?? `${index}:${folder.path}`} folder={folder} />
      ))}
    </div>
  );
}

function FolderRow({ folder }: { folder: WatchedFolder }) {
  const { t } = useTranslation();
  const changeMode = (mode: string) => {
    if (folder.id != null) useAppStore.getState().updateFolderMode(folder.id, mode).catch(quiet);
  };
  const remove = () => {
    if (folder.id != null) useAppStore.getState().removeFolder(folder.id).catch(quiet);
  };
  return (
    <div
      className="flex items-center gap-3 rounded-lg border border-border p-3"
      data-testid="folder-row"
    >
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <span className="truncate font-medium" title={folder.path}>
          {folder.path}
        </span>
        <div className="flex min-w-0 flex-wrap items-center gap-2">
          <span className="text-[10px] tracking-wide text-text-muted uppercase">
            {t('settings.folders.mode')}
          </span>
          <select
            className="min-w-0 rounded-md border border-border bg-surface py-1 pl-2 text-xs text-text"
            value={folder.mode || 'silent'}
            onChange={(e) => changeMode(e.target.value)}
          >
            {MODES.map(({ mode, label }) => (
              <option key={mode} value={mode}>
                {t(label)}
              </option>
            ))}
          </select>
        </div>
        <span className="text-[10px] text-text-muted">{t('settings.folders.modeDesc')}</span>
      </div>
      <button
        type="button"
        className={`shrink-0 rounded-md p-1.5 ${fixedRed.icon} ${fixedRed.hoverBg}`}
        onClick={remove}
        data-testid="folder-remove"
      >
        <Trash2 size={14} />
      </button>
    </div>
  );
}
