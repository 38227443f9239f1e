// The records as the backend sends them: snake_case keys, absent optionals as null.

export interface Rule {
  id: number | null;
  name: string;
  priority: number;
  enabled: boolean;
  extensions: string[];
  pattern: string | null;
  destination: string;
  action: string;
  folder_id: number;
}

export type FolderMode = 'silent' | 'manual' | 'paused';

export interface WatchedFolder {
  id: number | null;
  path: string;
  enabled: boolean;
  mode: FolderMode | string;
}

export interface ActionLog {
  id: number | null;
  timestamp: string;
  source_path: string;
  destination_path: string | null;
  action: string;
  file_name: string;
  file_type: string;
  undone: boolean;
}

export interface ScheduleSettings {
  schedule_enabled: boolean;
  schedule_times_per_day: number;
  schedule_time_1: string | null;
  schedule_time_2: string | null;
  schedule_time_3: string | null;
  schedule_time_4: string | null;
}

export interface AppSettings extends ScheduleSettings {
  id: number | null;
  language: string;
  theme: string;
  telemetry_enabled: boolean;
  first_run: boolean;
  autostart: boolean;
  grace_period_seconds: number;
  lock_check_enabled: boolean;
}

export interface StatEntry {
  file_type: string;
  count: number;
}

/** One file that a scan organized. */
export interface ScanEntry {
  file: string;
  rule: string;
  destination: string;
}

/** A file waiting in a manual folder: [folder, file name]. */
export type PendingFile = [string, string];

export interface ArchiveImportSummary {
  extractedCount: number;
  sortedCount: number;
  stagingPath: string;
  results: [string, string, string][];
}

/** Payload of the backend event "file-organized". */
export type FileOrganizedPayload =
  | { destination: string; destination_folder: string; file: string; rule: string; success: true }
  | { error: string; file: string; success: false };
