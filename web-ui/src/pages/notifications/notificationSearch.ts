import { useEffect, useRef, useState } from 'react';
import { parseSearchResults, type ShownNotification } from './notificationView';
import { getNotifications, searchNotifications } from '@/services/notificationService';

export const SEARCH_DELAY_MS = 300;

/** Searches the stored notifications in Portuguese; a late or failed answer yields nothing. */
export function useFullTextSearch(text: string, language: string) {
  const [results, setResults] = useState<ShownNotification[] | null>(null);
  const [searching, setSearching] = useState(false);
  const generation = useRef(0);
  useEffect(() => {
    const mine = ++generation.current;
    const query = text.trim();
    setResults(null);
    setSearching(false);
    if (!query || !language.startsWith('pt')) return;
    const timer = setTimeout(() => {
      setSearching(true);
      searchNotifications<{ data: unknown }>(text, 100)
        .then((rows) => {
          if (generation.current === mine) setResults(parseSearchResults(rows ?? []));
        })
        .catch((e: unknown) => console.warn('[NotificationCenter] busca falhou; filtro local:', e))
        .finally(() => {
          if (generation.current === mine) setSearching(false);
        });
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, language]);
  return { results, searching };
}

/**
 * Whether the database holds any notification, read or not: the store may list only the unread
 * ones, and the empty card must not hide the filters from a history that is all read.
 */
export function useAnyNotificationStored(listed: number, loading: boolean): boolean | null {
  const [stored, setStored] = useState<boolean | null>(null);
  useEffect(() => {
    if (listed > 0) return void setStored(true);
    if (loading) return;
    let live = true;
    getNotifications<unknown>(1, false).then(
      (rows) => live && setStored(Array.isArray(rows) && rows.length > 0),
      () => live && setStored(false),
    );
    return () => {
      live = false;
    };
  }, [listed, loading]);
  return stored;
}

