import { useEffect, useId, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Save, X } from 'lucide-react';
import { callCommand } from '../../bridge';
import { useAppStore } from '../../store';
import { fieldClass, labelClass } from './controls';

export const SAVED_FLAG_MS = 2000;

const TIPS: [string, string][] = [
  ['*.tmp', ' — ignore all .tmp files'],
  ['node_modules/', ' — ignore the folder'],
  ['~$*', ' — ignore Office temp files'],
  ['.DS_Store', ' — ignore exact file name'],
];

export default function IgnoreTab() {
  const { t } = useTranslation();
  const id = useId();
  const folders = useAppStore((s) => s.folders);
  const [folder, setFolder] = useState('');
  const [patterns, setPatterns] = useState<string[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [text, setText] = useState('');
  const [saved, setSaved] = useState(false);
  const [commentRefused, setCommentRefused] = useState(false);
  // Only the answer to the latest choice may fill the list.
  const latestLoad = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const choose = (path: string) => {
    const ticket = ++latestLoad.current;
    setFolder(path);
    setPatterns([]);
    setLoaded(false);
    if (!path) return;
    const apply = (list: string[]) => {
      if (!mounted.current || ticket !== latestLoad.current) return;
      setPatterns(list);
      setLoaded(true);
    };
    callCommand<string[]>('load_kavroignore_cmd', { folderPath: path }).then(
      (list) => apply(Array.isArray(list) ? list : []),
      () => apply([]),
    );
  };

  const add = () => {
    const pattern = text.trim();
    if (!pattern) return;
    // The ignore file reads such a line as a comment, so the pattern would never apply.
    if (pattern.startsWith('#')) {
      setCommentRefused(true);
      return;
    }
    if (patterns.includes(pattern)) return;
    setPatterns([...patterns, pattern]);
    setText('');
    setSaved(false);
  };

  const remove = (index: number) => {
    setPatterns(patterns.filter((_, i) => i !== index));
    setSaved(false);
  };

  const save = () => {
    if (!folder) return;
    callCommand('save_kavroignore_cmd', { folderPath: folder, patterns }).then(
      () => {
        if (!mounted.current) return;
        setSaved(true);
        setTimeout(() => mounted.current && setSaved(false), SAVED_FLAG_MS);
      },
      (error) => console.error('save_kavroignore failed:', error),
    );
  };

  return (
    <div className="flex max-w-md flex-col gap-6">
      <div className="flex flex-col gap-1">
        <h1 className="text-lg font-semibold">{t('settings.ignore.rulesTitle')}</h1>
        <p className="text-sm text-text-muted">{t('settings.ignore.description')}</p>
      </div>
      <div className="flex flex-col gap-1">
        <label htmlFor={`${id}-folder`} className={labelClass}>
          {t('settings.ignore.folder')}
        </label>
        <select
          id={`${id}-folder`}
          className={fieldClass}
          value={folder}
          onChange={(e) => choose(e.target.value)}
        >
          <option value="">{t('settings.ignore.selectFolder')}</option>
          {folders.map((f, index) => (
            <option key={f.id ?? `folder-${index}`} value={f.path}>
              {f.path}
            </option>
          ))}
        </select>
      </div>
      {folder && (
        <>
          <div className="flex flex-col gap-2">
            <span className={labelClass}>{t('settings.ignore.patterns')}</span>
            {patterns.length === 0 && (
              <p className="text-sm text-text-muted italic">{t('settings.ignore.noRules')}</p>
            )}
            {patterns.map((pattern, index) => (
              <div
                key={`${index}:${pattern}`}
                data-testid="ignore-row"
                className="flex items-center gap-2 rounded-md border border-border bg-surface px-3 py-1.5"
              >
                <code className="min-w-0 flex-1 truncate font-mono text-sm text-primary" title={pattern}>
                  {pattern}
                </code>
                <button
                  type="button"
                  title={t('settings.ignore.remove')}
                  className="shrink-0 text-text-muted hover:text-[oklch(70.4%_0.191_22.216)]"
                  onClick={() => remove(index)}
                >
                  <X size={14} />
                </button>
              </div>
            ))}
          </div>
          <div className="flex flex-col gap-1">
            <div className="flex gap-2">
              <input
                type="text"
                className={fieldClass}
                value={text}
                placeholder={t('settings.ignore.placeholder')}
                onChange={(e) => {
                  setText(e.target.value);
                  setCommentRefused(false);
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') add();
                }}
              />
              <button
                type="button"
                className="shrink-0 rounded-md bg-primary px-3 py-2 text-sm font-medium text-white hover:bg-primary-hover disabled:opacity-40"
                disabled={text.trim() === ''}
                onClick={add}
              >
                {t('settings.ignore.add')}
              </button>
            </div>
            {commentRefused && (
              <span role="alert" className="text-xs text-[oklch(63.7%_0.237_25.331)]">
                {t('settings.ignore.commentPattern')}
              </span>
            )}
          </div>
          <div className="rounded-md border border-border bg-surface p-3 text-xs text-text-muted">
            <p className="font-bold text-text">{t('settings.ignore.tips')}</p>
            <ul className="mt-1 list-disc pl-4">
              {TIPS.map(([pattern, meaning]) => (
                <li key={pattern}>
                  <code className="font-mono">{pattern}</code>
                  {meaning}
                </li>
              ))}
            </ul>
          </div>
          <div>
            <button
              type="button"
              className="inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-2 text-sm font-medium text-white hover:bg-primary-hover disabled:cursor-not-allowed disabled:opacity-50"
              disabled={!loaded}
              onClick={save}
            >
              <Save size={16} />
              {t(saved ? 'settings.ignore.saved' : 'settings.ignore.save')}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
