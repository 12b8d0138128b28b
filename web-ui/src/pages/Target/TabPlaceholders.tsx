import { useTranslation } from 'react-i18next';

// Stands in for a tab whose own module is not mounted in TargetPage yet.
export function NotYetTab() {
  const { t } = useTranslation();
  return <p className="py-10 text-center text-muted-foreground">{t('Esta tela ainda não está disponível nesta versão.')}</p>;
}
