import type { ReactNode } from 'react';

export default function SidebarButton({
  active,
  onClick,
  icon,
  label,
}: {
  active: boolean;
  onClick: () => void;
  icon: ReactNode;
  label: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? 'page' : undefined}
      className={`flex w-full min-w-0 items-center gap-2.5 rounded-md px-3 py-2 text-left text-sm font-medium transition-colors ${
        active
          ? 'bg-primary/10 text-primary'
          : 'text-text-muted hover:bg-border hover:text-text'
      }`}
    >
      <span className="shrink-0">{icon}</span>
      <span className="min-w-0 break-words">{label}</span>
    </button>
  );
}
