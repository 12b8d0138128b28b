import { useEffect, useRef } from 'react';
import { onFileDrop, type UnlistenFn } from '@/lib/shell';
import { isValidPhotoExtension, isValidVideoExtension } from '@/lib/validationHelpers';

/** A file dropped onto the window: its absolute path, name and type; its contents are never read. */
export interface DroppedFile {
  path: string;
  name: string;
  type: string;
}

/** The accepted photos and videos among dropped paths, as file entries. */
export function droppedFiles(paths: string[]): DroppedFile[] {
  const files: DroppedFile[] = [];
  for (const path of paths) {
    const name = path.split('/').pop() ?? '';
    const dot = name.lastIndexOf('.');
    if (dot < 0) continue;
    const ext = name.slice(dot + 1).toLowerCase();
    if (isValidPhotoExtension(ext)) files.push({ path, name, type: ext === 'jpg' ? 'image/jpeg' : `image/${ext}` });
    else if (isValidVideoExtension(ext)) files.push({ path, name, type: `video/${ext}` });
  }
  return files;
}

/** Files dropped from the file manager, while enabled. */
export function useFileDrop(onFiles: (files: DroppedFile[]) => void, enabled = true): void {
  const callback = useRef(onFiles);
  callback.current = onFiles;
  useEffect(() => {
    if (!enabled) return;
    let active = true;
    let unlisten: UnlistenFn | undefined;
    onFileDrop((paths) => {
      const files = droppedFiles(paths);
      if (files.length > 0) callback.current(files);
    }).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      (e) => console.error('[FileDrop] erro ao registrar listener:', e),
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [enabled]);
}

/**
 * Keeps the webview from opening a file dropped anywhere on the window; the shell reports the
 * drop with its paths instead. Answers the removal.
 */
export function guardWindowDrops(target: Document = document): () => void {
  const stop = (event: DragEvent) => event.preventDefault();
  target.addEventListener('dragover', stop);
  target.addEventListener('drop', stop);
  return () => {
    target.removeEventListener('dragover', stop);
    target.removeEventListener('drop', stop);
  };
}
