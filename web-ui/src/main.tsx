import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { ErrorBoundary } from './components/ErrorBoundary';
import { currentLocale } from './i18n';
import './index.css';

document.documentElement.lang = currentLocale();

const root = document.getElementById('root');
if (!root) throw new Error('Elemento raiz não encontrado');

createRoot(root).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
