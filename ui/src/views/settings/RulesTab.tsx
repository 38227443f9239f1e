import { type ReactNode, useId } from 'react';
import { useTranslation } from 'react-i18next';
import { Download, Plus, Save, Trash2, Upload, X } from 'lucide-react';
import { openDialog, saveDialog } from '../../bridge';
import type { Rule } from '../../lib/types';
import { useAppStore } from '../../store';
import {
  StatusBox,
  borderedButtonClass,
  fieldClass,
  fixedRed,
  primaryButtonClass,
} from './controls';
import {
  formatExtensions,
  newRule,
  parseExtensions,
  parsePriority,
  patternFromText,
} from './ruleFields';
import { type Message, type RuleDraft, draftOf } from './state';

export const RULES_MESSAGE_MS = 3000;

const JSON_FILTER = [{ name: 'JSON', extensions: ['json'] }];

interface Props {
  draft: RuleDraft | null;
  setDraft(update: RuleDraft | null | ((draft: RuleDraft | null) => RuleDraft | null)): void;
  replace: boolean;
  setReplace(replace: boolean): void;
  message: Message | null;
  setMessage(message: Message | null): void;
}

export default function RulesTab(props: Props) {
  const { t } = useTranslation();
  const rules = useAppStore((s) => s.rules);
  const { setMessage } = props;

  // Every export or import clears the message 3 seconds later, even one shown after it.
  const clearLater = () => setTimeout(() => setMessage(null), RULES_MESSAGE_MS);

  const exportRules = async () => {
    try {
      const path = await saveDialog({ filters: JSON_FILTER, defaultPath: 'kavro-rules.json' });
      if (path) {
        await useAppStore.getState().exportRules(path);
        setMessage({ type: 'success', key: 'settings.rules.exportSuccess' });
      }
    } catch (error) {
      console.error('Export rules failed:', error);
      setMessage({ type: 'error', key: 'settings.rules.exportError' });
    } finally {
      clearLater();
    }
  };

  const importRules = async () => {
    let path: string | null = null;
    try {
      const picked = await openDialog({ filters: JSON_FILTER, multiple: false });
      path = (Array.isArray(picked) ? picked[0] : picked) || null;
      if (path) {
        const added = await useAppStore.getState().importRules(path, props.replace);
        setMessage({ type: 'success', key: 'settings.rules.importSuccess', values: { count: added } });
      }
    } catch (error) {
      console.error('Import rules failed:', error);
      setMessage({ type: 'error', key: 'settings.rules.importError' });
      // A failed import may still have added some rules before it stopped.
      if (path) useAppStore.getState().loadRules().catch((e) => console.error(e));
    } finally {
      clearLater();
    }
  };

  const remove = (rule: Rule) => {
    if (rule.id != null) useAppStore.getState().deleteRule(rule.id).catch((e) => console.error(e));
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h1 className="text-lg font-semibold">{t('settings.rules.title')}</h1>
        <button
          type="button"
          className={primaryButtonClass}
          onClick={() => props.setDraft(draftOf(newRule()))}
        >
          <Plus size={16} />
          {t('settings.rules.add')}
        </button>
      </div>
      <section className="flex flex-col gap-3 rounded-lg border border-border bg-surface-dark p-4">
        <div className="flex flex-wrap gap-2">
          <button type="button" className={borderedButtonClass} onClick={exportRules}>
            <Download size={14} />
            {t('settings.rules.export')}
          </button>
          <button type="button" className={borderedButtonClass} onClick={importRules}>
            <Upload size={14} />
            {t('settings.rules.import')}
          </button>
        </div>
        <label className="flex items-center gap-2 text-xs text-text">
          <input
            type="checkbox"
            checked={props.replace}
            onChange={(e) => props.setReplace(e.target.checked)}
          />
          <span>{t('settings.rules.replaceOnImport')}</span>
        </label>
        {props.message && (
          <StatusBox type={props.message.type}>{t(props.message.key, props.message.values)}</StatusBox>
        )}
      </section>
      {props.draft && <RuleEditor draft={props.draft} setDraft={props.setDraft} />}
      {rules.map((rule, index) => (
        <div
          key={rule.id ?? `rule-${index}`}
          data-testid="rule-row"
          className="flex items-center gap-3 rounded-lg border border-border p-3"
        >
          <div className="flex min-w-0 flex-1 flex-col">
            <div className="flex min-w-0 items-center gap-2">
              <span className="truncate text-sm font-medium" title={rule.name}>
                {rule.name}
              </span>
              {!rule.enabled && (
                <span className="shrink-0 rounded bg-border px-1.5 text-[10px]">{t('common.off')}</span>
              )}
            </div>
            <span
              className="truncate text-xs text-text-muted"
              title={`${formatExtensions(rule.extensions)} → ${rule.destination}`}
            >
              {formatExtensions(rule.extensions)}
              {' → '}
              {rule.destination}
            </span>
          </div>
          <button
            type="button"
            data-testid="rule-edit"
            className="shrink-0 rounded-md p-1.5 text-text-muted hover:bg-border hover:text-text"
            onClick={() => props.setDraft(draftOf(rule))}
          >
            <Save size={14} />
          </button>
          <button
            type="button"
            data-testid="rule-delete"
            className={`shrink-0 rounded-md p-1.5 ${fixedRed.icon} ${fixedRed.hoverBg}`}
            onClick={() => remove(rule)}
          >
            <Trash2 size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}

function RuleEditor({ draft, setDraft }: { draft: RuleDraft; setDraft: Props['setDraft'] }) {
  const { t } = useTranslation();
  const id = useId();
  const priority = parsePriority(draft.priorityText);
  const extensionsMissing =
    draft.extensionsMissing && parseExtensions(draft.extensionsText).length === 0;

  const edit = (change: Partial<RuleDraft>) =>
    setDraft((current) => (current ? { ...current, ...change } : current));
  const editRule = (change: Partial<Rule>) =>
    setDraft((current) => (current ? { ...current, rule: { ...current.rule, ...change } } : current));

  const save = async () => {
    const extensions = parseExtensions(draft.extensionsText);
    if (extensions.length === 0) {
      edit({ extensionsMissing: true });
      return;
    }
    if (priority === null) return;
    const rule: Rule = {
      ...draft.rule,
      extensions,
      priority,
      pattern: patternFromText(draft.patternText),
    };
    const store = useAppStore.getState();
    try {
      if (rule.id != null) await store.updateRule(rule);
      else await store.addRule(rule);
      setDraft(null);
    } catch (error) {
      console.error(error);
    }
  };

  const field = (name: string, label: string, input: ReactNode, problem?: string) => (
    <div className="flex min-w-0 flex-col gap-1">
      <label htmlFor={`${id}-${name}`} className="text-xs font-medium text-text-muted">
        {label}
      </label>
      {input}
      {problem && (
        <span role="alert" className={`text-xs ${fixedRed.icon}`}>
          {problem}
        </span>
      )}
    </div>
  );

  return (
    <section
      data-testid="rule-editor"
      className="flex flex-col gap-3 rounded-lg border border-border bg-surface-dark p-4"
    >
      <div className="grid grid-cols-2 gap-3">
        {field(
          'name',
          t('settings.rules.name'),
          <input
            id={`${id}-name`}
            className={fieldClass}
            value={draft.rule.name}
            onChange={(e) => editRule({ name: e.target.value })}
          />,
        )}
        {field(
          'extensions',
          t('settings.rules.extensions'),
          <input
            id={`${id}-extensions`}
            className={fieldClass}
            value={draft.extensionsText}
            placeholder={t('settings.rules.extensions')}
            onChange={(e) => edit({ extensionsText: e.target.value })}
          />,
          extensionsMissing ? t('settings.rules.extensionsRequired') : undefined,
        )}
        {field(
          'pattern',
          t('settings.rules.pattern'),
          <input
            id={`${id}-pattern`}
            className={fieldClass}
            value={draft.patternText}
            placeholder="(?i)report.*\.pdf"
            onChange={(e) => edit({ patternText: e.target.value })}
          />,
        )}
        {field(
          'destination',
          t('settings.rules.destination'),
          <input
            id={`${id}-destination`}
            className={fieldClass}
            value={draft.rule.destination}
            onChange={(e) => editRule({ destination: e.target.value })}
          />,
        )}
        {field(
          'priority',
          t('settings.rules.priority'),
          <input
            id={`${id}-priority`}
            type="number"
            className={fieldClass}
            value={draft.priorityText}
            onChange={(e) => edit({ priorityText: e.target.value })}
          />,
          priority === null ? t('settings.rules.priorityRange') : undefined,
        )}
      </div>
      <label className="flex items-center gap-2 text-sm">
        <input
          type="checkbox"
          checked={draft.rule.enabled}
          onChange={(e) => editRule({ enabled: e.target.checked })}
        />
        <span>{t('settings.rules.enabled')}</span>
      </label>
      <div className="flex flex-wrap gap-2">
        <button type="button" className={primaryButtonClass} onClick={save}>
          <Save size={16} />
          {t('settings.rules.edit')}
        </button>
        <button type="button" className={borderedButtonClass} onClick={() => setDraft(null)}>
          <X size={14} />
          {t('common.cancel')}
        </button>
      </div>
    </section>
  );
}
