// A strict stand-in for the desktop shell, shared by the unit tests (jsdom) and the end-to-end
// tests (bundled into the page as an init script). It reads arguments the way the backend's
// dispatcher does: an unknown name, a missing key or a value of the wrong kind rejects the call
// before anything runs. Behind it sits a small in-memory backend.
import type {
  ActionLog,
  AppSettings,
  ArchiveImportSummary,
  PendingFile,
  Rule,
  ScheduleSettings,
  WatchedFolder,
} from '../src/lib/types';

export type ArgKind = 'text' | 'int' | 'bool' | 'texts' | 'rule' | 'settings' | 'schedule';

/** Every command with its data arguments, in the order the dispatcher takes them. */
export const COMMANDS: Record<string, [string, ArgKind][]> = {
  get_rules_cmd: [],
  add_rule_cmd: [['rule', 'rule']],
  update_rule_cmd: [['rule', 'rule']],
  delete_rule_cmd: [['id', 'int']],
  export_rules_cmd: [['path', 'text']],
  import_rules_cmd: [
    ['path', 'text'],
    ['replace', 'bool'],
  ],
  get_folders_cmd: [],
  add_folder_cmd: [
    ['path', 'text'],
    ['mode', 'text'],
  ],
  remove_folder_cmd: [['id', 'int']],
  update_folder_mode_cmd: [
    ['id', 'int'],
    ['mode', 'text'],
  ],
  refresh_watcher_cmd: [],
  scan_folder_cmd: [['path', 'text']],
  get_pending_files_cmd: [],
  get_pending_open_folder_cmd: [],
  load_kavroignore_cmd: [['folderPath', 'text']],
  save_kavroignore_cmd: [
    ['folderPath', 'text'],
    ['patterns', 'texts'],
  ],
  import_archive_cmd: [['path', 'text']],
  get_logs_cmd: [['limit', 'int']],
  get_stats_cmd: [],
  clear_logs_cmd: [],
  undo_action_cmd: [['id', 'int']],
  undo_all_cmd: [],
  get_settings_cmd: [],
  update_settings_cmd: [['settings', 'settings']],
  get_schedule_cmd: [],
  update_schedule_cmd: [['schedule', 'schedule']],
  enable_autostart_cmd: [],
  disable_autostart_cmd: [],
  is_autostart_enabled_cmd: [],
  open_folder_cmd: [['path', 'text']],
  get_downloads_folder: [],
  show_notification: [
    ['title', 'text'],
    ['body', 'text'],
  ],
  close_popup: [],
  close_settings: [],
  show_popup_cmd: [],
  get_version_cmd: [],
  get_system_language: [],
  initialize_defaults_cmd: [],
  greet: [['name', 'text']],
};

type FieldKind = 'text' | 'int' | 'int32' | 'bool' | 'texts';
type Field = [name: string, kind: FieldKind, optional: boolean];

const RULE_FIELDS: Field[] = [
  ['id', 'int', true],
  ['name', 'text', false],
  ['priority', 'int32', false],
  ['enabled', 'bool', false],
  ['extensions', 'texts', false],
  ['pattern', 'text', true],
  ['destination', 'text', false],
  ['action', 'text', false],
  ['folder_id', 'int', false],
];

const SCHEDULE_FIELDS: Field[] = [
  ['schedule_enabled', 'bool', false],
  ['schedule_times_per_day', 'int', false],
  ['schedule_time_1', 'text', true],
  ['schedule_time_2', 'text', true],
  ['schedule_time_3', 'text', true],
  ['schedule_time_4', 'text', true],
];

const SETTINGS_FIELDS: Field[] = [
  ['id', 'int', true],
  ['language', 'text', false],
  ['theme', 'text', false],
  ['telemetry_enabled', 'bool', false],
  ['first_run', 'bool', false],
  ['autostart', 'bool', false],
  ['grace_period_seconds', 'int', false],
  ['lock_check_enabled', 'bool', false],
  ...SCHEDULE_FIELDS,
];

const RECORDS: Record<string, [string, Field[]]> = {
  rule: ['Rule', RULE_FIELDS],
  settings: ['AppSettings', SETTINGS_FIELDS],
  schedule: ['ScheduleSettings', SCHEDULE_FIELDS],
};

const INT64 = 2 ** 63;

function isInteger(value: unknown, limit = INT64): boolean {
  // The page sends JSON.stringify output, where a fraction or an exponent shows in String().
  return (
    typeof value === 'number' &&
    Number.isInteger(value) &&
    !/[.e]/i.test(String(value)) &&
    value >= -limit &&
    value < limit
  );
}

function fieldError(value: unknown, kind: FieldKind): string | null {
  const ok =
    kind === 'text'
      ? typeof value === 'string'
      : kind === 'bool'
        ? typeof value === 'boolean'
        : kind === 'texts'
          ? Array.isArray(value) && value.every((item) => typeof item === 'string')
          : isInteger(value, kind === 'int32' ? 2 ** 31 : INT64);
  if (ok) return null;
  const expected = { text: 'a string', bool: 'a boolean', texts: 'a list of strings', int: 'i64', int32: 'i32' };
  return `invalid type: ${JSON.stringify(value)}, expected ${expected[kind]}`;
}

/** Reads a record like the backend's readers: object or array form, types checked, extras skipped. */
export function readRecord(kind: string, value: unknown): string | null {
  const [recordName, fields] = RECORDS[kind];
  if (Array.isArray(value)) {
    if (value.length !== fields.length) {
      return `invalid length ${value.length}, expected struct ${recordName} with ${fields.length} elements`;
    }
    for (let index = 0; index < fields.length; index++) {
      const [, fieldKind, optional] = fields[index];
      if (value[index] === null && optional) continue;
      const error = fieldError(value[index], fieldKind);
      if (error) return error;
    }
    return null;
  }
  if (value === null || typeof value !== 'object') {
    return `invalid type: ${JSON.stringify(value)}, expected struct ${recordName}`;
  }
  const object = value as Record<string, unknown>;
  for (const [name, fieldKind, optional] of fields) {
    if (!(name in object)) {
      if (optional) continue;
      return `missing field \`${name}\``;
    }
    if (object[name] === null && optional) continue;
    const error = fieldError(object[name], fieldKind);
    if (error) return error;
  }
  return null;
}

/** The record as the backend keeps it: known fields only, absent optionals as null. */
export function toRecord<T>(kind: string, value: unknown): T {
  const [, fields] = RECORDS[kind];
  const values = Array.isArray(value) ? value : fields.map(([name]) => (value as Record<string, unknown>)[name]);
  return Object.fromEntries(fields.map(([name], index) => [name, values[index] ?? null])) as T;
}

export function argumentError(cmd: string, key: string, reason: string): string {
  return `invalid args \`${key}\` for command \`${cmd}\`: ${reason}`;
}

export function notFoundError(cmd: string): string {
  return `command ${cmd} not found`;
}

/** The first argument the dispatcher could not take, as its error text; null when all are fine. */
export function checkArguments(cmd: string, args: unknown): string | null {
  const params = COMMANDS[cmd];
  for (const [key, kind] of params) {
    if (args === null || typeof args !== 'object' || Array.isArray(args) || !(key in args)) {
      return argumentError(cmd, key, `command ${cmd} missing required key ${key}`);
    }
    const value = (args as Record<string, unknown>)[key];
    const reason =
      kind in RECORDS
        ? readRecord(kind, value)
        : fieldError(value, kind as FieldKind);
    if (reason) return argumentError(cmd, key, reason);
  }
  return null;
}

export interface BackendState {
  rules: Rule[];
  folders: WatchedFolder[];
  logs: ActionLog[]; // newest first
  settings: AppSettings;
  autostart: boolean;
  pendingFiles: PendingFile[];
  pendingOpenFolder: string | null;
  downloadsFolder: string;
  /** What a scan of a folder organizes: [file name, rule name, destination path]. */
  scans: Record<string, [string, string, string][]>;
  /** Folders whose scan fails, with the error text. */
  scanErrors: Record<string, string>;
  ignoreFiles: Record<string, string[]>;
  /** Text of files the rules import may read. */
  files: Record<string, string>;
  archives: Record<string, ArchiveImportSummary | string>;
  /** Answers the next open or save dialogs give, in order (null for a cancelled dialog). */
  dialogAnswers: (string | string[] | null)[];
  /** Commands that fail with the given text instead of running. */
  failures: Record<string, string>;
  /** Weekly counts as [rule, count]; computed from the log when absent. */
  stats?: [string, number][];
  version: [string, string];
}

export function defaultSettings(): AppSettings {
  return {
    id: 1,
    language: 'en',
    theme: 'light',
    telemetry_enabled: false,
    first_run: false,
    autostart: true,
    grace_period_seconds: 300,
    lock_check_enabled: true,
    schedule_enabled: false,
    schedule_times_per_day: 1,
    schedule_time_1: null,
    schedule_time_2: null,
    schedule_time_3: null,
    schedule_time_4: null,
  };
}

export function defaultState(): BackendState {
  return {
    rules: [],
    folders: [],
    logs: [],
    settings: defaultSettings(),
    autostart: true,
    pendingFiles: [],
    pendingOpenFolder: null,
    downloadsFolder: '/home/user/Downloads',
    scans: {},
    scanErrors: {},
    ignoreFiles: {},
    files: {},
    archives: {},
    dialogAnswers: [],
    failures: {},
    version: ['0.1.4', '2026-07-11'],
  };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface OpCall {
  service: string;
  op: string;
  args: Record<string, unknown>;
}

type Deliver = (event: string, payloadText: string) => void;

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

/** The in-memory backend with a script-message-handler face. */
export class FakeBackend {
  state: BackendState;
  /** Every own-command call that reached the dispatcher, in arrival order. */
  calls: Call[] = [];
  /** Every platform-service operation asked for. */
  ops: OpCall[] = [];
  /** Folders handed to the desktop's opener, in order. */
  opened: string[] = [];
  notifications: { title: string; body: string }[] = [];
  windowActions: string[] = [];
  listeners = new Map<number, string>();
  private nextId = 1000;
  private gates = new Map<string, Promise<void>[]>();
  private answerGates = new Map<string, Promise<void>[]>();

  constructor(
    state: Partial<BackendState> = {},
    private readonly deliver: () => Deliver | undefined = () => undefined,
  ) {
    this.state = { ...defaultState(), ...clone(state) };
  }

  /** Holds the next call of `cmd` until the returned function is called. */
  hold(cmd: string): () => void {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const queue = this.gates.get(cmd) ?? [];
    queue.push(gate);
    this.gates.set(cmd, queue);
    return release;
  }

  /**
   * Runs the next call of `cmd` when it arrives, as the backend does, but holds its answer back
   * until the returned function is called: a slow reply whose content is already fixed.
   */
  holdAnswer(cmd: string): () => void {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const queue = this.answerGates.get(cmd) ?? [];
    queue.push(gate);
    this.answerGates.set(cmd, queue);
    return release;
  }

  names(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  /** The shell's message handler: takes the JSON text, answers the JSON reply text. */
  async postMessage(text: string): Promise<string> {
    if (typeof text !== 'string') throw new Error('message must be a JSON string');
    const message = JSON.parse(text) as { kind: string; cmd?: string; service?: string; op?: string; args?: unknown };
    const reply = (run: () => unknown) => {
      try {
        return JSON.stringify({ ok: true, value: run() ?? null });
      } catch (error) {
        return JSON.stringify({ ok: false, error: error instanceof Error ? error.message : String(error) });
      }
    };
    await Promise.resolve();
    if (message.kind === 'invoke') {
      const cmd = String(message.cmd);
      const gate = this.gates.get(cmd)?.shift();
      if (gate) await gate;
      const answer = reply(() => this.invoke(cmd, message.args));
      const answerGate = this.answerGates.get(cmd)?.shift();
      if (answerGate) await answerGate;
      return answer;
    }
    if (message.kind === 'op') {
      const args = (message.args ?? {}) as Record<string, unknown>;
      this.ops.push({ service: String(message.service), op: String(message.op), args });
      return reply(() => this.op(String(message.service), String(message.op), args));
    }
    return JSON.stringify({ ok: false, error: `unknown message kind ${message.kind}` });
  }

  /** Raises a backend event on the page, if it listens. */
  emit(event: string, payload: unknown): boolean {
    const listening = [...this.listeners.values()].includes(event);
    const deliver = this.deliver();
    if (listening && deliver) deliver(event, JSON.stringify(payload));
    return listening;
  }

  private invoke(cmd: string, args: unknown): unknown {
    if (!(cmd in COMMANDS)) throw new Error(notFoundError(cmd));
    const argError = checkArguments(cmd, args);
    if (argError) throw new Error(argError);
    const a = args as Record<string, never>;
    this.calls.push({ cmd, args: clone(a) });
    const failure = this.state.failures[cmd];
    if (failure !== undefined) throw new Error(failure);
    return this.run(cmd, a);
  }

  private op(service: string, op: string, args: Record<string, unknown>): unknown {
    const key = `${service}.${op}`;
    switch (key) {
      case 'event.listen': {
        const id = this.nextId++;
        this.listeners.set(id, String(args.event));
        return id;
      }
      case 'event.unlisten':
        this.listeners.delete(Number(args.id));
        return null;
      case 'window.start_dragging':
        this.windowActions.push('start_dragging');
        return null;
      case 'dialog.open':
      case 'dialog.save':
        return this.state.dialogAnswers.length > 0 ? this.state.dialogAnswers.shift() : null;
      case 'notification.on_action':
        throw new Error(`not supported: ${key}`);
      case 'opener.open_url': {
        const url = String(args.url);
        if (!/^(mailto|tel|https?):/.test(url)) throw new Error(`not permitted: ${key}`);
        this.opened.push(url);
        return null;
      }
      default:
        throw new Error(`not permitted: ${key}`);
    }
  }

  private newId(): number {
    return this.nextId++;
  }

  private stats(): [string, number][] {
    if (this.state.stats) return this.state.stats;
    const counts = new Map<string, number>();
    for (const entry of this.state.logs) {
      if (!entry.undone) counts.set(entry.file_type, (counts.get(entry.file_type) ?? 0) + 1);
    }
    return [...counts].sort((x, y) => y[1] - x[1]);
  }

  private logMove(file: string, rule: string, destination: string, folder: string): void {
    this.state.logs.unshift({
      id: this.newId(),
      timestamp: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
      source_path: `${folder}/${file}`,
      destination_path: destination,
      action: 'move',
      file_name: file,
      file_type: rule,
      undone: false,
    });
  }

  private run(cmd: string, a: Record<string, never>): unknown {
    const s = this.state;
    switch (cmd) {
      case 'get_rules_cmd':
        return [...s.rules].sort((x, y) => x.priority - y.priority);
      case 'add_rule_cmd': {
        const id = this.newId();
        s.rules.push({ ...toRecord<Rule>('rule', a.rule), id });
        return id;
      }
      case 'update_rule_cmd': {
        const rule = toRecord<Rule>('rule', a.rule);
        s.rules = s.rules.map((old) => (old.id === rule.id ? rule : old));
        return null;
      }
      case 'delete_rule_cmd':
        s.rules = s.rules.filter((rule) => rule.id !== a.id);
        return null;
      case 'export_rules_cmd':
        s.files[a.path] = JSON.stringify(s.rules, null, 2);
        return null;
      case 'import_rules_cmd': {
        const text = s.files[a.path];
        if (text === undefined) throw new Error('No such file or directory (os error 2)');
        const rules = JSON.parse(text) as Rule[];
        if (a.replace) s.rules = [];
        for (const rule of rules) s.rules.push({ ...rule, id: this.newId() });
        return rules.length;
      }
      case 'get_folders_cmd':
        return s.folders;
      case 'add_folder_cmd': {
        // Like the backend: a path that is already watched answers that row's id.
        const existing = s.folders.find((folder) => folder.path === a.path);
        if (existing) return existing.id;
        const id = this.newId();
        s.folders.push({ id, path: a.path, enabled: true, mode: a.mode });
        return id;
      }
      case 'remove_folder_cmd':
        s.folders = s.folders.filter((folder) => folder.id !== a.id);
        return null;
      case 'update_folder_mode_cmd':
        s.folders = s.folders.map((folder) => (folder.id === a.id ? { ...folder, mode: a.mode } : folder));
        return null;
      case 'refresh_watcher_cmd':
        return null;
      case 'scan_folder_cmd': {
        const error = s.scanErrors[a.path];
        if (error !== undefined) throw new Error(error);
        const triples = s.scans[a.path] ?? [];
        delete s.scans[a.path];
        for (const [file, rule, destination] of triples) this.logMove(file, rule, destination, a.path);
        s.pendingFiles = s.pendingFiles.filter(([folder]) => folder !== a.path);
        return triples;
      }
      case 'get_pending_files_cmd':
        return s.pendingFiles;
      case 'get_pending_open_folder_cmd': {
        const folder = s.pendingOpenFolder;
        s.pendingOpenFolder = null;
        return folder;
      }
      case 'load_kavroignore_cmd':
        return s.ignoreFiles[a.folderPath] ?? [];
      case 'save_kavroignore_cmd':
        s.ignoreFiles[a.folderPath] = a.patterns;
        return null;
      case 'import_archive_cmd': {
        const summary = s.archives[a.path];
        if (summary === undefined) throw new Error('No such file or directory (os error 2)');
        if (typeof summary === 'string') throw new Error(summary);
        return summary;
      }
      case 'get_logs_cmd':
        return s.logs.slice(0, Math.max(0, a.limit));
      case 'get_stats_cmd':
        return this.stats();
      case 'clear_logs_cmd':
        s.logs = [];
        delete s.stats;
        return null;
      case 'undo_action_cmd': {
        const entry = s.logs.find((log) => log.id === a.id);
        if (!entry) throw new Error('Action not found');
        if (entry.undone) return false;
        entry.undone = true;
        return true;
      }
      case 'undo_all_cmd': {
        const open = s.logs.filter((log) => !log.undone);
        for (const entry of open) entry.undone = true;
        return open.length;
      }
      case 'get_settings_cmd':
        return s.settings;
      case 'update_settings_cmd':
        s.settings = toRecord<AppSettings>('settings', a.settings);
        return null;
      case 'get_schedule_cmd': {
        const { schedule_enabled, schedule_times_per_day, schedule_time_1, schedule_time_2, schedule_time_3, schedule_time_4 } =
          s.settings;
        return { schedule_enabled, schedule_times_per_day, schedule_time_1, schedule_time_2, schedule_time_3, schedule_time_4 };
      }
      case 'update_schedule_cmd': {
        const schedule = toRecord<ScheduleSettings>('schedule', a.schedule);
        const times = Math.min(4, Math.max(1, schedule.schedule_times_per_day));
        s.settings = { ...s.settings, ...schedule, schedule_times_per_day: times };
        return null;
      }
      case 'enable_autostart_cmd':
        s.autostart = true;
        return null;
      case 'disable_autostart_cmd':
        s.autostart = false;
        return null;
      case 'is_autostart_enabled_cmd':
        return s.autostart;
      case 'open_folder_cmd':
        if (a.path === '') throw new Error('Path is empty');
        this.opened.push(a.path);
        return null;
      case 'get_downloads_folder':
        return s.downloadsFolder;
      case 'show_notification':
        this.notifications.push({ title: a.title, body: a.body });
        return null;
      case 'close_popup':
      case 'close_settings':
      case 'show_popup_cmd':
        this.windowActions.push(cmd);
        return null;
      case 'get_version_cmd':
        return s.version;
      case 'get_system_language':
        return 'en';
      case 'initialize_defaults_cmd':
        return null;
      case 'greet':
        return `Hello, ${a.name}! Kavro's backend is written in C++.`;
      default:
        throw new Error(notFoundError(cmd));
    }
  }
}

/**
 * Puts a fake shell into a window: the `kavro` message handler and event delivery through the
 * page's own `window.__kavro__.deliver`, exactly where the real shell reaches.
 */
export function installFakeBridge(win: Window, state: Partial<BackendState> = {}): FakeBackend {
  const backend = new FakeBackend(state, () => win.__kavro__?.deliver.bind(win.__kavro__));
  win.webkit = { messageHandlers: { kavro: { postMessage: (text: string) => backend.postMessage(text) } } };
  return backend;
}
