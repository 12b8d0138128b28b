import type { TargetType } from '@/types/target';
import type { TabType } from './targetPage';
import { NotYetTab } from './TabPlaceholders';

export default function MonitoringTab(props: { target: { id: string; title: string | null }; targetType: TargetType; activeTab: TabType }) {
  void props;
  return <NotYetTab />;
}
