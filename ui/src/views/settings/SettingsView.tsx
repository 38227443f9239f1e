import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ChevronLeft, Folder, Globe, History, Info, List, X } from 'lucide-react';
import { callCommand } from '../../bridge';
import { useAppStore } from '../../store';
import AboutTab from './AboutTab';
import FoldersTab from './FoldersTab';
import GeneralTab from './GeneralTab';
import HistoryTab from './HistoryTab';
import IgnoreTab from './IgnoreTab';
import RulesTab from './RulesTab';
import SidebarButton from './SidebarButton';
import {
  type ArchiveStatus,
  type Message,
  type RuleDraft,
  type Tab,
  useGraceEditor,
  useScheduleDraft,
} from './state';

const report = (error: unknown) => console.error(error);

const TABS: { tab: Tab; label: string; icon: typeof Folder }[] = [
  { tab: 'folders', label: 'settings.folders.title', icon: Folder },
  { tab: 'rules', label: 'settings.rules.title', icon: List },
  { tab: 'history', label: 'settings.history.title', icon: History },
  { tab: 'ignore', label: 'settings.ignore.title', icon: X },
  { tab: 'general', label: 'settings.general.title', icon: Globe },
  { tab: 'about', label: 'settings.about.title', icon: Info },
];

export default function SettingsView() {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('folders');

  // Everything below outlives a tab switch; the ignore and About tabs keep their own state.
  const [newFolder, setNewFolder] = useState('');
  const [archiveStatus, setArchiveStatus] = useState<ArchiveStatus | null>(null);
  const [archiveImporting, setArchiveImporting] = useState(false);
  const [ruleDraft, setRuleDraft] = useState<RuleDraft | null>(null);
  const [replaceOnImport, setReplaceOnImport] = useState(false);
  const [rulesMessage, setRulesMessage] = useState<Message | null>(null);
  const grace = useGraceEditor();
  const schedule = useScheduleDraft();
  const content = useRef<HTMLElement>(null);

  // The tabs share one scrolling area; each opens at its top, not where the last one was left.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [tab]);

  useEffect(() => {
    const store = useAppStore.getState();
    store.loadRules().catch(report);
    store.loadFolders().catch(report);
    store.loadLogs().catch(report);
    store.getSchedule().catch(report);
  }, []);

  const close = () => {
    callCommand('close_settings').catch(report);
  };

  return (
    <div className="flex h-full w-full bg-surface text-text">
      <nav className="flex w-56 shrink-0 flex-col gap-1 border-r border-border bg-surface-dark p-3">
        <div className="mb-2 flex min-w-0 items-center gap-2 px-1 py-1">
          <button
            type="button"
            onClick={close}
            data-testid="settings-back"
            className="shrink-0 rounded-md p-1 hover:bg-border"
          >
            <ChevronLeft size={16} />
          </button>
          <span className="min-w-0 text-sm font-semibold break-words">{t('settings.title')}</span>
        </div>
        {TABS.map(({ tab: id, label, icon: Icon }) => (
          <SidebarButton
            key={id}
            active={tab === id}
            onClick={() => setTab(id)}
            icon={<Icon size={16} />}
            label={t(label)}
          />
        ))}
      </nav>
      <main ref={content} className="min-w-0 flex-1 overflow-y-auto p-6" data-tab={tab}>
        {tab === 'folders' && (
          <FoldersTab
            newFolder={newFolder}
            setNewFolder={setNewFolder}
            status={archiveStatus}
            setStatus={setArchiveStatus}
            importing={archiveImporting}
            setImporting={setArchiveImporting}
          />
        )}
        {tab === 'rules' && (
          <RulesTab
            draft={ruleDraft}
            setDraft={setRuleDraft}
            replace={replaceOnImport}
            setReplace={setReplaceOnImport}
            message={rulesMessage}
            setMessage={setRulesMessage}
          />
        )}
        {tab === 'history' && <HistoryTab />}
        {tab === 'ignore' && <IgnoreTab />}
        {tab === 'general' && <GeneralTab grace={grace} schedule={schedule} />}
        {tab === 'about' && <AboutTab />}
      </main>
    </div>
  );
}
