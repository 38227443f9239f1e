export type ViewName = 'popup' | 'settings';

/** The view a page shows, from its address fragment; fixed for the page's whole life. */
export function chooseView(hash: string): ViewName {
  const name = hash.replace('#/', '') || 'popup';
  return name === 'settings' ? 'settings' : 'popup';
}
