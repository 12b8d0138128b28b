import { useEffect, useRef } from 'react';
import { useThrottledCall } from '@/pages/target/hooks/useThrottledCall';
import { GALLERY_RELOAD_MS, type TabType } from '../targetPage';

/**
 * While the page is open, what it shows follows the service: the gallery's pages, the header's
 * totals and the folders' counts are read again when the target's finished uploads rise
 * (at most once per GALLERY_RELOAD_MS, the last rise always answered) and when the upload tab
 * opens.
 */
export function useFollowUploads(
  done: number,
  loaded: boolean,
  activeTab: TabType,
  galleryKey: string,
  isShownLoaded: (key: string) => boolean,
  reloadShown: () => Promise<void>,
) {
  const reload = useThrottledCall(() => void reloadShown(), GALLERY_RELOAD_MS);
  const lastDone = useRef<number | null>(null);
  useEffect(() => {
    const before = lastDone.current;
    lastDone.current = done;
    if (loaded && before !== null && done > before) reload.request();
  }, [done, loaded, reload]);
  // Switching to the tab, not the page's first showing of it (which loads the gallery anyway).
  const previousTab = useRef(activeTab);
  useEffect(() => {
    const opened = activeTab === 'upload' && previousTab.current !== 'upload';
    previousTab.current = activeTab;
    if (opened && loaded && isShownLoaded(galleryKey)) reload.now();
  }, [activeTab, loaded, galleryKey, isShownLoaded, reload]);
  useEffect(() => () => reload.cancel(), [reload]);
}
