import { useNotificationStore } from '@/store/notificationStore';
import { NotificationCenterView } from './NotificationCenterView';

export default function NotificationCenter() {
  const store = useNotificationStore();
  return <NotificationCenterView store={store} />;
}
