import { FolderOpen, Inbox, RotateCcw } from 'lucide-react';
import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { callCommand } from '../../bridge';
import IconButton from '../../components/IconButton';
import { fileTypeIcon } from '../../lib/fileTypeIcon';
import { parentFolder } from '../../lib/paths';
import type { ActionLog } from '../../lib/types';
import { useAppStore } from '../../store';

const SHOWN = 5;

function openDestination(entry: ActionLog): void {
  const folder = parentFolder(entry.destination_path);
  if (!folder) return;
  callCommand('open_folder_cmd', { path: folder }).catch(() => console.error('Failed to open folder'));
}

function EntryRow({ entry }: { entry: ActionLog }) {
  const { t } = useTranslation();
  const undoAction = useAppStore((state) => state.undoAction);
  const Icon = fileTypeIcon(entry.file_type);
  const id = entry.id;
  return (
    <li className="flex items-center gap-2 rounded-md bg-surface-dark px-2 py-1.5 text-xs" data-testid="entry">
      <Icon size={14} className="shrink-0 text-text-muted" aria-hidden="true" />
      <span className="min-w-0 flex-1 truncate" title={entry.file_name}>
        {entry.file_name}
      </span>
      <span className="max-w-[80px] shrink-0 truncate text-text-muted">{entry.file_type}</span>
      {!entry.undone && id !== null && id !== undefined && (
        <>
          <IconButton icon={FolderOpen} size={12} label="Open folder" onClick={() => openDestination(entry)} />
          <IconButton
            icon={RotateCcw}
            size={12}
            label={t('popup.undo')}
            onClick={() => undoAction(id).catch((error) => console.error('undoAction failed:', error))}
          />
        </>
      )}
    </li>
  );
}

// The section never shrinks below its heading and two rows, so their buttons stay within reach
// however much else the popup shows: heading 1rem + 0.5rem below it, two rows of 2rem (a 12 px
// icon button with its padding, 0.375rem above and below), the 0.375rem gap between them and
// the 0.75rem bottom padding: 6.625rem. The weekly counts give way first.
const TWO_ROWS = 'min-h-[6.625rem]';

function RecentActions() {
  const { t } = useTranslation();
  const logs = useAppStore((state) => state.logs);
  return (
    <section className={`${TWO_ROWS} flex-1 overflow-y-auto px-3 pb-3`} data-testid="recent-actions">
      <h2 className="mb-2 truncate text-xs font-semibold uppercase tracking-wider text-text-muted">
        {t('popup.recentActions')}
      </h2>
      {logs.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-4 text-center text-xs text-text-muted">
          <Inbox size={28} className="opacity-60" aria-hidden="true" />
          <span>{t('popup.noActions')}</span>
        </div>
      ) : (
        <ul className="flex flex-col gap-1.5">
          {logs.slice(0, SHOWN).map((entry, index) => (
            <EntryRow key={entry.id ?? `row-${index}`} entry={entry} />
          ))}
        </ul>
      )}
    </section>
  );
}

// Drawn again only when what it reads from the store changes, not with every banner.
export default memo(RecentActions);
