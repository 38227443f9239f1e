import { useTranslation } from 'react-i18next';
import { Check, FolderOpen, Inbox, RotateCcw, Trash2 } from 'lucide-react';
import { callCommand } from '../../bridge';
import type { ActionLog } from '../../lib/types';
import { useAppStore } from '../../store';
import { borderedButtonClass } from './controls';
import { containingFolder } from './paths';

const report = (error: unknown) => console.error(error);

export default function HistoryTab() {
  const { t } = useTranslation();
  const logs = useAppStore((s) => s.logs);
  const nothingToRevert = logs.every((entry) => entry.undone);

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h1 className="text-lg font-semibold">{t('settings.history.title')}</h1>
        <div className="flex flex-wrap gap-2">
          <button
            type="button"
            className={`${borderedButtonClass} disabled:opacity-50`}
            disabled={nothingToRevert}
            title={nothingToRevert ? t('settings.history.revertAllDisabled') : undefined}
            onClick={() => useAppStore.getState().undoAll().catch(report)}
          >
            <RotateCcw size={14} />
            {t('settings.history.revertAll')}
          </button>
          <button
            type="button"
            className={`${borderedButtonClass} border-[oklch(88.5%_0.062_18.334)] text-[oklch(57.7%_0.245_27.325)]`}
            onClick={() => useAppStore.getState().clearLogs().catch(report)}
          >
            <Trash2 size={14} />
            {t('settings.history.clear')}
          </button>
        </div>
      </div>
      {logs.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-12 text-text-muted">
          <Inbox size={48} className="opacity-50" />
          <span className="text-sm">{t('settings.history.empty')}</span>
        </div>
      ) : (
        logs.map((entry, index) => <HistoryRow key={entry.id ?? `row-${index}`} entry={entry} />)
      )}
    </div>
  );
}

function HistoryRow({ entry }: { entry: ActionLog }) {
  const { t } = useTranslation();
  const destination = entry.destination_path;

  const openFolder = () => {
    if (!destination) return;
    callCommand('open_folder_cmd', { path: containingFolder(destination) }).catch((error) =>
      console.error('Failed to open folder:', error),
    );
  };
  const undo = () => {
    if (entry.id != null) useAppStore.getState().undoAction(entry.id).catch(report);
  };

  return (
    <div
      data-testid="history-row"
      data-undone={entry.undone ? 'true' : 'false'}
      className={`flex items-center gap-3 rounded-lg border border-border p-3 ${
        entry.undone ? 'bg-surface-dark opacity-50' : ''
      }`}
    >
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm" title={entry.file_name}>
          {entry.file_name}
        </span>
        <span className="truncate text-xs text-text-muted" title={destination ?? undefined}>
          {entry.file_type}
          {' → '}
          {destination || '-'}
        </span>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {destination && (
          <button
            type="button"
            title="Open folder"
            className="rounded-md p-1 text-text-muted hover:bg-border hover:text-text"
            onClick={openFolder}
          >
            <FolderOpen size={16} />
          </button>
        )}
        {entry.undone ? (
          <span className="flex items-center gap-1 text-xs text-text-muted">
            <Check size={12} />
            {t('settings.history.undone')}
          </span>
        ) : (
          <button
            type="button"
            className="text-xs text-primary hover:underline"
            onClick={undo}
          >
            {t('settings.history.undo')}
          </button>
        )}
      </div>
    </div>
  );
}
