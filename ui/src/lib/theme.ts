/**
 * Puts the class `dark` on the page's root element for the theme setting. "system" follows the
 * desktop's colour scheme as it is at this moment; a later change needs a new call.
 */
export function applyTheme(theme: string, root: HTMLElement = document.documentElement): void {
  const dark =
    theme === 'dark' ||
    (theme !== 'light' &&
      typeof window.matchMedia === 'function' &&
      window.matchMedia('(prefers-color-scheme: dark)').matches);
  root.classList.toggle('dark', dark);
}
