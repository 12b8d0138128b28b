import { isValidPhotoExtension } from '@/lib/validationHelpers';

/**
 * True when two photos of the same name (case-insensitive) come from different folders: with
 * the replace-same-name setting on they would replace each other remotely.
 */
export function hasPhotoNameCollisionAcrossFolders(paths: readonly string[]): boolean {
  const folderOf = new Map<string, string>();
  for (const raw of paths) {
    const path = raw.replace(/\\/g, '/');
    const cut = path.lastIndexOf('/');
    const folder = cut === -1 ? '' : path.slice(0, cut);
    const name = cut === -1 ? path : path.slice(cut + 1);
    const dot = name.lastIndexOf('.');
    if (dot <= 0 || !isValidPhotoExtension(name.slice(dot + 1))) continue;
    const key = name.toLowerCase();
    const seen = folderOf.get(key);
    if (seen === undefined) folderOf.set(key, folder);
    else if (seen !== folder) return true;
  }
  return false;
}
