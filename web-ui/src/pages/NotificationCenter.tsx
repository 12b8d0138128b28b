import { useTranslation } from 'react-i18next';
import { PendingPage } from './PendingPage';

export default function NotificationCenter() {
  const { t } = useTranslation();
  return <PendingPage title={t('Notificações')} />;
}
