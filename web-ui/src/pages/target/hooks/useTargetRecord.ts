import { useEffect, useState } from 'react';
import type { TFunction } from 'i18next';
import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { canAccessTarget } from '@/lib/targetAccess';
import { ensureTargetExists, getTargetFromCache } from '@/services/targetService';
import type { TargetType } from '@/types/monitorKey';
import { type CachedTargetInfo, registrationOf, type TargetRecord } from '../targetPage';

interface RecordService {
  getById(id: string): Promise<unknown>;
}

/**
 * The target the page shows: the record handed over by the list or read from the service, what
 * the local cache knows of it meanwhile, and its registration in that cache. `onNewId` runs when
 * another id starts the page over.
 */
export function useTargetRecord(targetId: string, kind: TargetType, navRecord: TargetRecord | null, service: RecordService, t: TFunction, onNewId: () => void) {
  const [target, setTarget] = useState<TargetRecord | null>(navRecord);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<{ message: string } | null>(null);
  const [cachedTargetInfo, setCachedTargetInfo] = useState<CachedTargetInfo | null>(null);
  const [registeredId, setRegisteredId] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    getTargetFromCache<CachedTargetInfo>(targetId).then(
      (info) => {
        if (active) setCachedTargetInfo(info ?? null);
      },
      (e) => logger.debug('[Target] cache local indisponível', { targetId, error: getErrorMessage(e, 'erro desconhecido') }),
    );
    return () => {
      active = false;
    };
  }, [targetId]);

  // A new id starts over: its record (from the list when handed over), its counts and media.
  useEffect(() => {
    onNewId();
    setRegisteredId(null);
    setTarget(navRecord);
    setLoadError(null);
    if (navRecord) return;
    let active = true;
    setLoading(true);
    service.getById(targetId).then(
      (record) => {
        if (active) setTarget(record as TargetRecord);
      },
      (e) => {
        if (!active) return;
        logger.error('[Target] falha ao carregar detalhes', { targetId, error: getErrorMessage(e, 'erro desconhecido') });
        setLoadError({ message: getErrorMessage(e, t('Não foi possível carregar os dados')) });
      },
    ).finally(() => {
      if (active) setLoading(false);
    });
    return () => {
      active = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new target reloads
  }, [targetId, kind]);

  const allowed = target !== null && canAccessTarget(target);
  const recordId = target ? String(target.id) : null;

  // Manual adds need the target in the local cache: the drop zone waits for this answer.
  useEffect(() => {
    if (!target || !recordId || !allowed) return;
    let active = true;
    ensureTargetExists(registrationOf(target, kind))
      .catch((e) => logger.warn('[Target] destino não registrado no cache local', { targetId: recordId, error: getErrorMessage(e, 'erro desconhecido') }))
      .finally(() => {
        if (active) setRegisteredId(recordId);
      });
    return () => {
      active = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- registered once per record id and name
  }, [recordId, allowed, kind, target?.title, target?.slug]);

  return { target, setTarget, loading, loadError, cachedTargetInfo, allowed, recordId, registered: registeredId !== null && registeredId === recordId };
}
