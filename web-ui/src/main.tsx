import { lazy, StrictMode, Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import App from './app/App';
import { ErrorBoundary } from './components/ErrorBoundary';
import i18n, { currentLocale } from './i18n';
import './index.css';
import * as shell from './lib/shell';
import { initSentry } from './sentryClient';

// Error reporting starts before anything else can fail.
void initSentry();

document.documentElement.lang = currentLocale();

// The widget kit page exists only in builds made for browser tests.
const WidgetKit =
  import.meta.env.VITE_WIDGET_KIT === '1' && window.location.pathname === '/__kit'
    ? lazy(() => import('./pages/dev/WidgetKit'))
    : null;

// Browser tests reach the bundled shell client of such builds from the page.
if (import.meta.env.VITE_WIDGET_KIT === '1') {
  (window as Window & { __tovrelShell?: typeof shell }).__tovrelShell = shell;
}

const root = document.getElementById('root');
if (!root) {
  const heading = document.createElement('h1');
  heading.style.padding = '20px';
  heading.style.fontFamily = 'Arial';
  heading.textContent = i18n.t('Erro: elemento root não encontrado');
  document.body.replaceChildren(heading);
  throw new Error('Elemento #root não encontrado no DOM');
}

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
