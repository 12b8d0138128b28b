import { useTranslation } from 'react-i18next';
import { PendingPage } from './PendingPage';

export default function Metrics() {
  const { t } = useTranslation();
  return <PendingPage title={t('Métricas')} />;
}
