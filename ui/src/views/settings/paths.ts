// The folder that holds a moved file, as the history tab opens it: backslashes become
// slashes and the last component is dropped, unless that would leave nothing.
export function containingFolder(path: string): string {
  const turned = path.replaceAll('\\', '/');
  const cut = turned.lastIndexOf('/');
  return cut > 0 ? turned.slice(0, cut) : turned;
}
