import { useCallback, useEffect, useRef, useState } from 'react';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import type { TargetRecord, TargetStats } from '../targetPage';

interface StatsService {
  getEstatisticas(id: string): Promise<{ total_fotos?: number; total_videos?: number }>;
}

/** The header's photo and video totals, read once the id settles and again on request. */
export function useTargetStats(service: StatsService, target: TargetRecord | null, targetId: string, debouncedId: string) {
  const [stats, setStats] = useState<TargetStats | null>(null);
  const statsFetchedFor = useRef<string | null>(null);
  const latestId = useRef(targetId);
  latestId.current = targetId;

  const loadStats = useCallback(
    (id: string) =>
      service.getEstatisticas(id).then(
        (s) => {
          if (id === latestId.current) setStats({ total_fotos: s.total_fotos ?? 0, total_videos: s.total_videos ?? 0 });
        },
        (e) => logger.warn('[Target] estatísticas indisponíveis', { error: getErrorMessage(e, 'erro desconhecido') }),
      ),
    [service],
  );

  useEffect(() => {
    if (!target || statsFetchedFor.current === debouncedId || debouncedId !== targetId) return;
    statsFetchedFor.current = debouncedId;
    void loadStats(debouncedId);
  }, [debouncedId, targetId, target, loadStats]);

  const reset = useCallback(() => {
    setStats(null);
    statsFetchedFor.current = null;
  }, []);
  return { stats, setStats, loadStats, reset };
}
