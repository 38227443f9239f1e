import { create } from 'zustand';
import { callCommand } from './bridge';
import { type CoalescedReload, coalesce } from './lib/coalesce';
import type {
  ActionLog,
  AppSettings,
  PendingFile,
  Rule,
  ScanEntry,
  ScheduleSettings,
  StatEntry,
  WatchedFolder,
} from './lib/types';

export interface AppState {
  rules: Rule[];
  folders: WatchedFolder[];
  logs: ActionLog[];
  stats: StatEntry[];
  settings: AppSettings | null;
  schedule: ScheduleSettings | null;
  pendingFiles: PendingFile[];
  isLoading: boolean;

  loadSettings(): Promise<void>;
  saveSettings(settings: AppSettings): Promise<void>;
  setAutostart(on: boolean): Promise<void>;
  loadRules(): Promise<void>;
  loadFolders(): Promise<void>;
  loadLogs(): Promise<void>;
  loadStats(): Promise<void>;
  scanFolder(path: string): Promise<ScanEntry[]>;
  undoAction(id: number): Promise<boolean>;
  undoAll(): Promise<number>;
  addFolder(path: string, mode: string): Promise<void>;
  removeFolder(id: number): Promise<void>;
  updateFolderMode(id: number, mode: string): Promise<void>;
  addRule(rule: Rule): Promise<void>;
  updateRule(rule: Rule): Promise<void>;
  deleteRule(id: number): Promise<void>;
  clearLogs(): Promise<void>;
  getPendingFiles(): Promise<void>;
  getSchedule(): Promise<void>;
  updateSchedule(schedule: ScheduleSettings): Promise<void>;
  exportRules(path: string): Promise<void>;
  importRules(path: string, replace: boolean): Promise<number>;
}

export const initialData = {
  rules: [] as Rule[],
  folders: [] as WatchedFolder[],
  logs: [] as ActionLog[],
  stats: [] as StatEntry[],
  settings: null as AppSettings | null,
  schedule: null as ScheduleSettings | null,
  pendingFiles: [] as PendingFile[],
  isLoading: false,
};

const SCHEDULE_KEYS = [
  'schedule_enabled',
  'schedule_times_per_day',
  'schedule_time_1',
  'schedule_time_2',
  'schedule_time_3',
  'schedule_time_4',
] as const;

/** The six schedule fields of a record, copied into the settings record. */
export function withSchedule(settings: AppSettings, schedule: ScheduleSettings): AppSettings {
  const merged = { ...settings };
  for (const key of SCHEDULE_KEYS) (merged as Record<string, unknown>)[key] = schedule[key];
  return merged;
}

// Prints the failure under its label and passes it on to the caller.
async function logged<T>(label: string, work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    console.error(label, error);
    throw error;
  }
}

export const useAppStore = create<AppState>()((set, get) => ({
  ...initialData,

  async loadSettings() {
    set({ settings: await callCommand<AppSettings>('get_settings_cmd') });
  },

  async saveSettings(settings) {
    await callCommand('update_settings_cmd', { settings });
    set({ settings });
  },

  async setAutostart(on) {
    if (!get().settings) return;
    await callCommand(on ? 'enable_autostart_cmd' : 'disable_autostart_cmd');
    // Read the record only now, so a save that landed meanwhile is not written back over.
    const settings = { ...get().settings!, autostart: on };
    await callCommand('update_settings_cmd', { settings });
    set({ settings });
  },

  async loadRules() {
    set({ rules: await callCommand<Rule[]>('get_rules_cmd') });
  },

  async loadFolders() {
    set({ folders: await callCommand<WatchedFolder[]>('get_folders_cmd') });
  },

  async loadLogs() {
    set({ logs: await callCommand<ActionLog[]>('get_logs_cmd', { limit: 50 }) });
  },

  async loadStats() {
    const pairs = await callCommand<[string, number][]>('get_stats_cmd');
    set({ stats: pairs.map(([file_type, count]) => ({ file_type, count })) });
  },

  async scanFolder(path) {
    set({ isLoading: true });
    try {
      const triples = await callCommand<[string, string, string][]>('scan_folder_cmd', { path });
      await get().loadLogs();
      await get().loadStats();
      return triples.map(([file, rule, destination]) => ({ file, rule, destination }));
    } finally {
      set({ isLoading: false });
    }
  },

  async undoAction(id) {
    const undone = await callCommand<boolean>('undo_action_cmd', { id });
    if (undone === true) {
      await get().loadLogs();
      await get().loadStats();
    }
    return undone;
  },

  async undoAll() {
    const count = await callCommand<number>('undo_all_cmd');
    if (count > 0) {
      await get().loadLogs();
      await get().loadStats();
    }
    return count;
  },

  addFolder(path, mode) {
    return logged('addFolder failed:', async () => {
      await callCommand('add_folder_cmd', { path, mode });
      await get().loadFolders();
    });
  },

  removeFolder(id) {
    return logged('removeFolder failed:', async () => {
      await callCommand('remove_folder_cmd', { id });
      await get().loadFolders();
    });
  },

  updateFolderMode(id, mode) {
    return logged('updateFolderMode failed:', async () => {
      await callCommand('update_folder_mode_cmd', { id, mode });
      await get().loadFolders();
    });
  },

  async addRule(rule) {
    await callCommand('add_rule_cmd', { rule });
    await get().loadRules();
  },

  async updateRule(rule) {
    await callCommand('update_rule_cmd', { rule });
    await get().loadRules();
  },

  async deleteRule(id) {
    await callCommand('delete_rule_cmd', { id });
    await get().loadRules();
  },

  async clearLogs() {
    await callCommand('clear_logs_cmd');
    set({ logs: [], stats: [] });
  },

  async getPendingFiles() {
    try {
      set({ pendingFiles: await callCommand<PendingFile[]>('get_pending_files_cmd') });
    } catch (error) {
      console.error('getPendingFiles failed:', error);
    }
  },

  async getSchedule() {
    try {
      set({ schedule: await callCommand<ScheduleSettings>('get_schedule_cmd') });
    } catch (error) {
      console.error('getSchedule failed:', error);
    }
  },

  async updateSchedule(schedule) {
    await callCommand('update_schedule_cmd', { schedule });
    // The settings record carries the same six fields; keep it in step so that a later
    // settings save does not write the old schedule back.
    const settings = get().settings;
    set({ schedule, settings: settings ? withSchedule(settings, schedule) : settings });
  },

  async exportRules(path) {
    await callCommand('export_rules_cmd', { path });
  },

  async importRules(path, replace) {
    const added = await callCommand<number>('import_rules_cmd', { path, replace });
    await get().loadRules();
    return added;
  },
}));

/** The shortest time between two starts of the same event reload. */
export const EVENT_RELOAD_GAP_MS = 200;

const printed = (label: string) => (error: unknown) => console.error(label, error);

/**
 * The reloads that "file-organized" events start, shared by every listener of the page (the
 * root's and the popup view's), so that a burst of events costs a few reloads, not one per event
 * and listener. User actions call the store's loads directly and are not held back by these.
 */
export const eventReloads: Record<'logs' | 'stats' | 'pendingFiles', CoalescedReload> = {
  logs: coalesce(() => useAppStore.getState().loadLogs().catch(printed('loadLogs failed:')), EVENT_RELOAD_GAP_MS),
  stats: coalesce(() => useAppStore.getState().loadStats().catch(printed('loadStats failed:')), EVENT_RELOAD_GAP_MS),
  pendingFiles: coalesce(() => useAppStore.getState().getPendingFiles(), EVENT_RELOAD_GAP_MS),
};

export function resetEventReloads(): void {
  for (const reload of Object.values(eventReloads)) reload.reset();
}
