import { ExternalLink, X } from 'lucide-react';
import type { KeyboardEvent, SyntheticEvent } from 'react';
import { useTranslation } from 'react-i18next';

export interface BannerData {
  file: string;
  rule: string;
  destination: string;
  destination_folder: string;
}

interface BannerProps {
  banner: BannerData;
  onOpen(): void;
  onClose(): void;
}

// Presses on the close button must not reach the banner, which opens the folder.
const stop = (event: SyntheticEvent) => event.stopPropagation();

export default function Banner({ banner, onOpen, onClose }: BannerProps) {
  const { t } = useTranslation();
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    onOpen();
  };
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="banner"
      onPointerDown={(event) => event.button === 0 && onOpen()}
      onKeyDown={onKeyDown}
      className="mx-3 mb-2 shrink-0 cursor-pointer rounded-lg border border-primary/20 bg-primary/10 px-2.5 py-1.5 text-xs transition-colors hover:bg-primary/20 focus-visible:outline-2 focus-visible:outline-primary"
    >
      <div className="flex items-center gap-1.5">
        <ExternalLink size={12} className="shrink-0 text-primary" aria-hidden="true" />
        <span className="min-w-0 flex-1 truncate font-medium text-primary">
          {t('popup.organized', { file: banner.file })}
        </span>
        <button
          type="button"
          aria-label={t('common.cancel')}
          onPointerDown={stop}
          onKeyDown={stop}
          onClick={(event) => {
            event.stopPropagation();
            onClose();
          }}
          className="shrink-0 rounded p-0.5 text-text-muted hover:bg-border hover:text-text"
        >
          <X size={10} aria-hidden="true" />
        </button>
      </div>
      <div className="truncate text-text-muted">{t('popup.openFolder', { folder: banner.destination_folder })}</div>
    </div>
  );
}
