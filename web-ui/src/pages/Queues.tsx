import { useTranslation } from 'react-i18next';
import { PendingPage } from './PendingPage';

export default function Queues() {
  const { t } = useTranslation();
  return <PendingPage title={t('Filas de Upload')} />;
}
