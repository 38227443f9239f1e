import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Download, ExternalLink, Heart } from 'lucide-react';
import { callCommand } from '../../bridge';
import { DOWNLOAD_URL, PROFILE_LINK_TEXT, PROFILE_URL, SUPPORT_URL } from '../../constants';

// The backend hands web addresses to the desktop's opener.
const openUrl = (url: string) => {
  callCommand('open_folder_cmd', { path: url }).catch((error) => console.error(error));
};

export default function AboutTab() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<{ version: string; released: string } | null>(null);

  useEffect(() => {
    let live = true;
    callCommand<[string, string]>('get_version_cmd').then(
      ([number, released]) => live && setVersion({ version: number, released }),
      (error) => console.error('[About] failed to get version:', error),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="flex max-w-md flex-col gap-6">
      <div className="flex items-center gap-4">
        <img
          src="/kavrologo.png"
          alt={t('app.name')}
          width={48}
          height={48}
          className="h-12 w-12 shrink-0 rounded-xl"
        />
        <div className="flex min-w-0 flex-col">
          <h1 className="text-xl font-semibold">Kavro</h1>
          <p className="text-sm text-text-muted">{t('settings.about.tagline')}</p>
        </div>
      </div>
      <p className="text-sm leading-relaxed text-text-muted">{t('settings.about.description')}</p>
      {version && (
        <div
          data-testid="version-box"
          className="flex flex-col gap-1 rounded-lg border border-border bg-surface p-3 text-sm text-text-muted"
        >
          <div className="flex justify-between gap-3">
            <span>{t('settings.about.versionLabel')}</span>
            <span className="font-medium text-text">{version.version}</span>
          </div>
          <div className="flex justify-between gap-3">
            <span>{t('settings.about.releaseDateLabel')}</span>
            <span className="font-medium text-text">{version.released}</span>
          </div>
        </div>
      )}
      <button
        type="button"
        className="flex w-full items-center gap-2 rounded-lg border border-border bg-surface px-4 py-2.5 text-sm font-medium hover:bg-border"
        onClick={() => openUrl(DOWNLOAD_URL)}
      >
        <Download size={16} className="shrink-0 text-primary" />
        <span className="min-w-0 flex-1 text-left">{t('settings.about.checkUpdates')}</span>
        <ExternalLink size={14} className="shrink-0 text-text-muted" />
      </button>
      <div className="flex flex-col gap-1 border-t border-border pt-4">
        <button
          type="button"
          className="flex items-center gap-2 self-start text-sm text-primary hover:underline"
          onClick={() => openUrl(PROFILE_URL)}
        >
          <ExternalLink size={16} />
          {PROFILE_LINK_TEXT}
        </button>
        <p className="text-xs text-text-muted">{t('settings.about.builtBy')}</p>
      </div>
      <div className="flex flex-col items-center gap-2 border-t border-border pt-4 text-center">
        <button
          type="button"
          className="inline-flex items-center gap-2 rounded-xl bg-[#ff5e5b] px-8 py-3 text-base font-semibold text-white shadow-lg shadow-[#ff5e5b]/20 transition-all hover:-translate-y-0.5 hover:bg-[#e05451] hover:shadow-xl hover:shadow-[#ff5e5b]/30"
          onClick={() => openUrl(SUPPORT_URL)}
        >
          <Heart size={20} fill="currentColor" />
          {t('settings.about.support')}
        </button>
        <p className="text-xs text-text-muted">{t('settings.about.supportDesc')}</p>
      </div>
    </div>
  );
}
