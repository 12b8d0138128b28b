import { useTranslation } from 'react-i18next';
import { PendingPage } from './PendingPage';

export default function Monitorings() {
  const { t } = useTranslation();
  return <PendingPage title={t('Monitoramentos')} />;
}
