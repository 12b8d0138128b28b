import { useTranslation } from 'react-i18next';

// Stands in for a screen that is not built yet, so every route of the table leads somewhere.
export function PendingPage({ title }: { title: string }) {
  const { t } = useTranslation();
  return (
    <main className="mx-auto flex min-h-screen max-w-[1400px] flex-col gap-2 px-6 py-10">
      <h1 className="text-2xl font-semibold">{title}</h1>
      <p className="text-muted-foreground">{t('Esta tela ainda não está disponível nesta versão.')}</p>
    </main>
  );
}
