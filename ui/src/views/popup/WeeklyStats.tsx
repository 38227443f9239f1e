import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { percentages } from '../../lib/stats';
import { useAppStore } from '../../store';

function WeeklyStats() {
  const { t } = useTranslation();
  const stats = useAppStore((state) => state.stats);
  if (stats.length === 0) return null;
  const shares = percentages(stats);
  return (
    <section className="min-h-0 overflow-y-auto border-t border-border px-3 py-2" data-testid="weekly-stats">
      <h2 className="mb-1.5 text-xs font-semibold uppercase tracking-wider text-text-muted">
        {t('popup.weeklyStats')}
      </h2>
      <ul className="flex flex-col gap-1">
        {stats.map((entry, index) => (
          <li key={`${entry.file_type}-${index}`} className="flex items-center gap-2 text-xs" data-testid="stat">
            <span className="w-16 shrink-0 truncate text-text-muted" title={entry.file_type}>
              {entry.file_type}
            </span>
            <div className="h-1.5 min-w-0 flex-1 overflow-hidden rounded-full bg-border">
              <div
                className="h-full rounded-full bg-primary transition-all"
                style={{ width: `${shares[index]}%` }}
              />
            </div>
            <span className="w-8 shrink-0 text-right">{shares[index]}%</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Drawn again only when what it reads from the store changes, not with every banner.
export default memo(WeeklyStats);
