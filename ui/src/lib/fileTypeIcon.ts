import { Archive, File, FileText, Film, Image, Music, Package, type LucideIcon } from 'lucide-react';

// First match wins, on the lower-cased rule name.
const ICONS: [string, LucideIcon][] = [
  ['image', Image],
  ['music', Music],
  ['video', Film],
  ['archive', Archive],
  ['install', Package],
  ['document', FileText],
];

/** The icon of a log entry, chosen by the name of the rule that moved the file. */
export function fileTypeIcon(fileType: string): LucideIcon {
  const name = fileType.toLowerCase();
  return ICONS.find(([word]) => name.includes(word))?.[1] ?? File;
}
