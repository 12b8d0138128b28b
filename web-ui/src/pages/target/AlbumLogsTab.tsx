import type { TargetType } from '@/types/target';
import { AlbumLogs } from './AlbumLogs';

export interface AlbumLogsTabProps {
  albumId: string | number;
  targetType: TargetType;
  albumName?: string;
}

/** The target page's "Logs" tab. */
export function AlbumLogsTab({ albumId, targetType, albumName = '' }: AlbumLogsTabProps) {
  return <AlbumLogs targetId={String(albumId)} targetName={albumName} targetType={targetType} />;
}

export default AlbumLogsTab;
