import type { TargetType } from '@/types/target';
import { NotYetTab } from './TabPlaceholders';
import type { TargetRecord } from './targetPage';

export default function QueueTabPlaceholder(_props: { target: TargetRecord; targetType: TargetType }) {
  return <NotYetTab />;
}
