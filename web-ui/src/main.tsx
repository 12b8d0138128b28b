import { lazy, StrictMode, Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { ErrorBoundary } from './components/ErrorBoundary';
import { currentLocale } from './i18n';
import './index.css';

document.documentElement.lang = currentLocale();

// The widget kit page exists only in builds made for browser tests.
const WidgetKit =
  import.meta.env.VITE_WIDGET_KIT === '1' && window.location.pathname === '/__kit'
    ? lazy(() => import('./pages/dev/WidgetKit'))
    : null;

const root = document.getElementById('root');
if (!root) throw new Error('Elemento raiz não encontrado');

createRoot(root).render(
  <StrictMode>
    <ErrorBoundary>
      {WidgetKit ? (
        <Suspense>
          <WidgetKit />
        </Suspense>
      ) : (
        <App />
      )}
    </ErrorBoundary>
  </StrictMode>,
);
