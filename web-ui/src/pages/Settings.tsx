import { useTranslation } from 'react-i18next';
import { PendingPage } from './PendingPage';

export default function Settings() {
  const { t } = useTranslation();
  return <PendingPage title={t('Configurações')} />;
}
