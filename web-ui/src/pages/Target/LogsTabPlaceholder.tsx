import type { TargetType } from '@/types/target';
import { NotYetTab } from './TabPlaceholders';

export default function LogsTabPlaceholder(_props: { albumId: string; targetType: TargetType; albumName: string }) {
  return <NotYetTab />;
}
