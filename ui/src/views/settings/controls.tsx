import type { ReactNode } from 'react';
import type { StatusType } from './state';

// A pill switch; the knob sits 4 px from the left when off and 24 px when on.
export function Switch({
  checked,
  onChange,
  label,
}: {
  checked: boolean;
  onChange: () => void;
  label: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={onChange}
      className={`relative h-6 w-11 shrink-0 cursor-pointer rounded-full transition-colors ${
        checked ? 'bg-primary' : 'bg-surface-dark'
      }`}
    >
      <span
        className={`absolute top-1 h-4 w-4 rounded-full bg-white shadow transition-all ${
          checked ? 'left-6' : 'left-1'
        }`}
      />
    </button>
  );
}

// Status colours stay the same in both palettes.
const STATUS_CLASSES: Record<StatusType, string> = {
  success:
    'bg-[oklch(98.2%_0.018_155.826)] border-[oklch(92.5%_0.084_155.995)] text-[oklch(52.7%_0.154_150.069)]',
  error:
    'bg-[oklch(97.1%_0.013_17.38)] border-[oklch(88.5%_0.062_18.334)] text-[oklch(50.5%_0.213_27.518)]',
  info: 'bg-[oklch(97%_0.014_254.604)] border-[oklch(88.2%_0.059_254.128)] text-[oklch(48.8%_0.243_264.376)]',
};

export function StatusBox({ type, children }: { type: StatusType; children: ReactNode }) {
  return (
    <div
      role="status"
      data-status={type}
      className={`rounded-md border px-3 py-2 text-xs break-words ${STATUS_CLASSES[type]}`}
    >
      {children}
    </div>
  );
}

export const fieldClass =
  'w-full min-w-0 rounded-md border border-border bg-surface px-3 py-2 text-sm text-text';

export const labelClass = 'text-sm font-medium text-text-muted';

export const borderedButtonClass =
  'inline-flex items-center gap-1.5 rounded-md border border-border bg-surface px-3 py-1.5 text-xs font-medium text-text hover:bg-border disabled:cursor-not-allowed';

export const primaryButtonClass =
  'inline-flex items-center justify-center gap-1.5 rounded-md bg-primary px-3 py-2 text-sm font-medium text-white hover:bg-primary-hover';

export const fixedRed = {
  icon: 'text-[oklch(63.7%_0.237_25.331)]',
  hoverBg: 'hover:bg-[oklch(97.1%_0.013_17.38)]',
};
