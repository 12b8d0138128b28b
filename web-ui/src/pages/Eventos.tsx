import { useTranslation } from 'react-i18next';
import { PendingPage } from './PendingPage';

export default function Eventos() {
  const { t } = useTranslation();
  return <PendingPage title={t('Eventos')} />;
}
