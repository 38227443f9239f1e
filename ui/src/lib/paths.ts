/**
 * The folder part of a path, used to open the folder a file went to: the text before the last
 * "/" or "\"; the whole path when it holds neither or only a leading one; nothing when empty.
 */
export function parentFolder(path: string | null | undefined): string | undefined {
  if (!path) return undefined;
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut <= 0 ? path : path.slice(0, cut);
}
