import { useTranslation } from 'react-i18next';

// Placeholder until the routed application lands: shows that the interface loaded.
export default function App() {
  const { t } = useTranslation();
  return (
    <main className="flex min-h-screen items-center justify-center">
      <p className="text-muted-foreground">{t('Carregando aplicativo...')}</p>
    </main>
  );
}
