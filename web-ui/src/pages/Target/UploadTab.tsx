import type { QueueStats } from '@/types/queue.types';
import type { PhotoEntity, TargetType, VideoEntity } from '@/types/target';
import type { useTargetHandlers } from './hooks/useTargetHandlers';
import { NotYetTab } from './TabPlaceholders';
import type { FolderEntity, TargetRecord, TargetStats, queueFlags } from './targetPage';

export interface UploadTabProps {
  target: TargetRecord | null;
  kind: TargetType;
  folders: FolderEntity[];
  selectedFolderId: number | null;
  onSelectFolder: (id: number | null) => void;
  uploadError: string | null;
  dropZoneDisabled: boolean;
  isAddingFiles: boolean;
  counts: QueueStats;
  flags: ReturnType<typeof queueFlags>;
  stats: TargetStats | null;
  photos: PhotoEntity[];
  videos: VideoEntity[];
  isLoadingPhotos: boolean;
  isLoadingVideos: boolean;
  photoPage: number;
  videoPage: number;
  onPageChangePhotos: (page: number) => void;
  onPageChangeVideos: (page: number) => void;
  handlers: ReturnType<typeof useTargetHandlers>;
}

export default function UploadTab(props: UploadTabProps) {
  void props;
  return <NotYetTab />;
}
