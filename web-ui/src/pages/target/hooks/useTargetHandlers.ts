import { useQueryClient } from '@tanstack/react-query';
import { type Dispatch, type SetStateAction, useCallback, useEffect, useRef } from 'react';
import { toast } from 'sonner';
import type { PickedFile } from '@/pages/target/DropZone';
import { handleError } from '@/errors';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import { getErrorMessage, tError } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { hasPhotoNameCollisionAcrossFolders } from '@/pages/target/photoNameCollisions';
import { ask } from '@/lib/shell';
import { NOTHING_ADDED } from '@/lib/toastMessage';
import { albumService } from '@/services/albumService';
import { eventoService } from '@/services/eventoService';
import { useUploadStore } from '@/store/uploadStore';
import type { PhotoEntity, TargetType, VideoEntity } from '@/types/target';
import type { FolderEntity, TargetRecord, TargetStats } from '../targetPage';
import { allOrFirstFailure, cancelTargetUploads, type QueueRow } from './targetQueue';
import * as queueService from '@/services/queueService';

// i18n-dynamic: callers pass literal keys
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);

export const START_UPLOAD_DELAY_MS = 500;
const OFFLINE_BANNER = tKey('Sem conexão com a internet. Verifique sua conexão e tente novamente.');

export interface TargetHandlersArgs {
  target: TargetRecord | null;
  targetId: string;
  kind: TargetType;
  selectedFolderId: number | null;
  folders: FolderEntity[];
  isUploading: boolean;
  replaceSameNameOnUpload: boolean;
  setTarget: Dispatch<SetStateAction<TargetRecord | null>>;
  setStats: Dispatch<SetStateAction<TargetStats | null>>;
  setPhotos: Dispatch<SetStateAction<PhotoEntity[]>>;
  setVideos: Dispatch<SetStateAction<VideoEntity[]>>;
  setIsLoadingPhotos: Dispatch<SetStateAction<boolean>>;
  setIsLoadingVideos: Dispatch<SetStateAction<boolean>>;
  setIsAddingFiles: Dispatch<SetStateAction<boolean>>;
  setUploadError: Dispatch<SetStateAction<string | null>>;
  /** Reads the gallery's shown pages (of its folder) and the header's totals again. */
  reloadGallery(): Promise<void>;
}

function environment() {
  return {
    isOnline: typeof navigator === 'undefined' ? true : navigator.onLine,
    userAgent: typeof navigator === 'undefined' ? '' : navigator.userAgent,
    url: typeof window === 'undefined' ? '' : window.location.href,
  };
}

// i18n-dynamic: the offline banner is a key
export function useTargetHandlers(args: TargetHandlersArgs) {
  const queryClient = useQueryClient();
  const latest = useRef(args);
  latest.current = args;
  const startTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (startTimer.current !== null) clearTimeout(startTimer.current);
    },
    [],
  );

  const service = () => (latest.current.kind === 'evento' ? eventoService : albumService);
  const handleStartUpload = useCallback(async () => {
    const a = latest.current;
    toast.info(t('Arquivos adicionados a fila! O worker está processando em background...'), { duration: 3000 });
    a.setUploadError(null);
    const lists = a.kind === 'evento' ? ['eventos'] : ['albums'];
    void queryClient.invalidateQueries({ queryKey: lists });
    void queryClient.invalidateQueries({ queryKey: [...lists, 'recent'] });
    try {
      await a.reloadGallery();
      try {
        a.setTarget((await service().getById(a.targetId)) as TargetRecord);
      } catch {
        // the page keeps the record it has
      }
    } catch (e) {
      const env = environment();
      handleError(e, {
        sendToSentry: true,
        showUserNotification: false,
        context: {
          operation: 'handleStartUpload',
          targetId: a.targetId,
          targetType: a.kind,
          targetTitle: a.target?.title ?? null,
          selectedFolderId: a.selectedFolderId,
          ...env,
        },
      });
      const message = e instanceof Error ? e.message : '';
      let banner: string;
      let title: string;
      let description: string | undefined;
      if (!env.isOnline) {
        banner = t(OFFLINE_BANNER);
        title = t('Sem conexão com a internet');
        description = t('Verifique sua conexão e tente novamente');
      } else if (/timeout|tempo/i.test(message)) {
        banner = t('Tempo de conexão esgotado. O upload demorou muito. Tente novamente.');
        title = t('Tempo de conexão esgotado');
        description = t('O upload demorou muito. Tente novamente.');
      } else {
        const text = e instanceof Error ? e.message || 'Erro ao fazer upload' : 'Erro ao fazer upload';
        banner = title = i18n.t(text, { defaultValue: text });
      }
      a.setUploadError(banner);
      toast.error(title, { ...(description ? { description } : {}), duration: 5000 });
    }
  }, [queryClient]);

  const handleFilesSelected = useCallback(
    async (files: PickedFile[]) => {
      const a = latest.current;
      a.setIsAddingFiles(true);
      toast.info(t('Processando {{count}} arquivo(s)...', { count: files.length }), { duration: 2000 });
      const paths = files.map((f) => f.path).filter((p): p is string => typeof p === 'string' && p !== '');
      const folder = a.selectedFolderId === null ? undefined : a.folders.find((f) => f.id === a.selectedFolderId);
      try {
        if (!a.target) {
          toast.error(t('Nenhum álbum/evento selecionado'));
          return;
        }
        if (paths.length === 0) {
          toast.error(t('Nenhum arquivo válido selecionado'));
          return;
        }
        if (a.replaceSameNameOnUpload && hasPhotoNameCollisionAcrossFolders(paths)) {
          toast.warning(
            t(
              'Substituir por nome está ativo. Existem fotos com o mesmo nome em pastas diferentes; esses arquivos podem ser substituídos no painel.',
            ),
            { duration: 6000 },
          );
        }
        const count = await queueService.addManualUploadItems({
          paths,
          targetId: a.targetId,
          folderId: a.selectedFolderId,
          folderName: folder?.nome ?? null,
        });
        // Missing files and files already queued add nothing: no success, no start.
        if (count === 0) {
          toast.warning(t(NOTHING_ADDED));
          return;
        }
        toast.success(t('{{count}} arquivo(s) adicionado(s) à fila', { count }));
        if (!a.isUploading) {
          if (startTimer.current !== null) clearTimeout(startTimer.current);
          startTimer.current = setTimeout(() => {
            startTimer.current = null;
            void handleStartUpload();
          }, START_UPLOAD_DELAY_MS);
        }
      } catch (e) {
        logger.error('[Target] falha ao adicionar arquivos', { error: getErrorMessage(e, 'erro desconhecido') });
        handleError(e, {
          sendToSentry: true,
          showUserNotification: false,
          context: {
            operation: 'handleFilesSelected',
            targetId: a.targetId,
            targetType: a.kind,
            targetTitle: a.target?.title ?? null,
            selectedFolderId: a.selectedFolderId,
            filesCount: files.length,
            pathsCount: paths.length,
            folderName: folder?.nome ?? null,
            ...environment(),
          },
        });
        const text = tError(e, 'Erro ao adicionar arquivos');
        toast.error(text);
        latest.current.setUploadError(text);
      } finally {
        latest.current.setIsAddingFiles(false);
      }
    },
    [handleStartUpload],
  );

  const handleClearCompleted = useCallback(async () => {
    if (await useUploadStore.getState().clearCompleted()) toast.success(t('Arquivos concluídos e falhados removidos'));
  }, []);

  const handleClearPending = useCallback(async () => {
    if (await useUploadStore.getState().clearPending()) toast.success(t('Arquivos pendentes removidos'));
  }, []);

  const handleCancelUpload = useCallback(async () => {
    const yes = await ask(t('Deseja cancelar o upload em andamento?'), {
      title: t('Cancelar Upload'),
      kind: 'warning',
      okLabel: t('Sim, Cancelar'),
      cancelLabel: t('Não'),
    });
    if (!yes) return;
    try {
      await cancelTargetUploads(latest.current.targetId);
      toast.success(t('Upload cancelado'));
      latest.current.setUploadError(null);
    } catch (e) {
      toast.error(tError(e, 'Erro ao cancelar upload'));
    }
  }, []);

  const handleClearAll = useCallback(async () => {
    const yes = await ask(
      t('Esta ação irá remover TODOS os itens da fila deste destino. Uploads em andamento serão PARADOS. Deseja continuar?'),
      { title: t('Limpar Fila'), kind: 'warning', okLabel: t('Sim, Limpar Tudo'), cancelLabel: t('Cancelar') },
    );
    if (!yes) return;
    try {
      const rows = await queueService.getQueueItems<QueueRow>({ targetId: latest.current.targetId, status: null });
      await allOrFirstFailure(rows.map((r) => queueService.deleteQueueItem(String(r.id))));
      if (await useUploadStore.getState().clearAll(rows.length)) toast.success(t('Fila parada e limpa com sucesso'));
    } catch (e) {
      toast.error(tError(e, 'Erro ao limpar fila'));
    }
  }, []);

  const lowerTotals = (photos: number, videos: number) =>
    latest.current.setStats((s) =>
      s ? { total_fotos: Math.max(0, s.total_fotos - photos), total_videos: Math.max(0, s.total_videos - videos) } : s,
    );

  const handleDeletePhoto = useCallback(async (photoId: number) => {
    await service().deletePhoto(latest.current.targetId, photoId);
    latest.current.setPhotos((list) => list.filter((p) => p.id !== photoId));
    lowerTotals(1, 0);
  }, []);

  const handleDeleteVideo = useCallback(async (videoId: number) => {
    try {
      await service().deleteVideo(latest.current.targetId, videoId);
    } catch (e) {
      toast.error(tError(e, 'Erro ao excluir vídeo'));
      throw new Error('Erro ao excluir vídeo');
    }
    latest.current.setVideos((list) => list.filter((v) => v.id !== videoId));
    lowerTotals(0, 1);
    toast.success(t('Vídeo excluído com sucesso'));
  }, []);

  const handleDeleteBatch = useCallback(async (photoIds: number[], videoIds: number[]) => {
    await service().deleteMediaBatch(latest.current.targetId, photoIds, videoIds);
    const photoSet = new Set(photoIds);
    const videoSet = new Set(videoIds);
    latest.current.setPhotos((list) => list.filter((p) => !photoSet.has(p.id)));
    latest.current.setVideos((list) => list.filter((v) => !videoSet.has(v.id)));
    lowerTotals(photoIds.length, videoIds.length);
  }, []);

  const handleRefreshGallery = useCallback(async () => {
    const a = latest.current;
    toast.info(t('Atualizando galeria...'));
    try {
      await a.reloadGallery();
      a.setTarget((await service().getById(a.targetId)) as TargetRecord);
      toast.success(t('Galeria atualizada com sucesso!'));
    } catch (e) {
      toast.error(tError(e, 'Erro ao atualizar galeria'));
    } finally {
      a.setIsLoadingPhotos(false);
      a.setIsLoadingVideos(false);
    }
  }, []);

  return {
    handleFilesSelected,
    handleStartUpload,
    handleClearCompleted,
    handleClearPending,
    handleCancelUpload,
    handleClearAll,
    handleDeletePhoto,
    handleDeleteVideo,
    handleDeleteBatch,
    handleRefreshGallery,
  };
}
