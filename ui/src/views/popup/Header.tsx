import { Sparkles, X } from 'lucide-react';
import { type MouseEvent, memo } from 'react';
import { useTranslation } from 'react-i18next';
import { callCommand, startDragging } from '../../bridge';
import IconButton from '../../components/IconButton';

// The window has no decorations, so the header moves it; presses on its buttons do not.
function dragWindow(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || (event.target as HTMLElement).closest('button')) return;
  startDragging().catch((error) => console.error('start_dragging failed:', error));
}

function Header() {
  const { t } = useTranslation();
  return (
    <header
      data-drag-region=""
      onMouseDown={dragWindow}
      className="flex shrink-0 cursor-default select-none items-center justify-between border-b border-border bg-surface-dark px-3 py-2"
    >
      <div className="flex min-w-0 items-center gap-2">
        <Sparkles size={16} className="shrink-0 text-primary" aria-hidden="true" />
        <span className="truncate text-sm font-semibold">{t('popup.title')}</span>
      </div>
      <IconButton
        icon={X}
        size={14}
        label={t('popup.quit')}
        onClick={() => callCommand('close_popup').catch((error) => console.error(error))}
      />
    </header>
  );
}

// Drawn again only when what it reads from the store changes, not with every banner.
export default memo(Header);
