import { useTranslation } from 'react-i18next';
import { PendingPage } from './PendingPage';

export default function SystemLogs() {
  const { t } = useTranslation();
  return <PendingPage title={t('Logs do Sistema')} />;
}
