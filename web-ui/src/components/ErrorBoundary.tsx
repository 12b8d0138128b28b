import { Component, type ErrorInfo, type ReactNode } from 'react';
import { ErrorCode, TovrelError } from '@/errors';
import i18n from '@/i18n';
import { observabilityService } from '@/services/observabilityService';

// Wraps the whole application outside App, so it needs none of App's providers: its texts come
// from the translation singleton.

interface Props {
  children: ReactNode;
}

interface State {
  error: Error | null;
  errorId: string | null;
}

export function makeErrorId(): string {
  try {
    if (typeof crypto?.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    // not in a secure context
  }
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, errorId: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: asError(error), errorId: makeErrorId() };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const componentStack = info.componentStack ?? '';
    const failure = asError(error);
    const report =
      failure instanceof TovrelError
        ? failure
        : new TovrelError({
            code: ErrorCode.SYSTEM_UNKNOWN,
            message: failure.message,
            cause: failure,
            context: { componentStack },
          });
    try {
      observabilityService.captureException(report, {
        tags: { errorId: this.state.errorId ?? 'unknown' },
        contexts: { error: report.toJSON(), react: { componentStack } },
      });
    } catch {
      // a failing report client must not hide the recovery panel
    }
    console.error('Error Boundary capturou erro:', failure, componentStack);
  }

  private retry = () => this.setState({ error: null, errorId: null });

  private reload = () => window.location.reload();

  render(): ReactNode {
    const { error, errorId } = this.state;
    if (!error) return this.props.children;
    const t = i18n.t.bind(i18n);
    return (
      <div className="flex min-h-screen items-center justify-center bg-background p-6">
        <div role="alert" className="w-full max-w-lg rounded-lg border border-red-200 bg-red-50 p-6 text-red-900 shadow-sm">
          <h1 className="text-xl font-semibold">{t('Erro inesperado')}</h1>
          <p className="mt-2 text-sm">
            {t('Algo deu errado ao carregar essa tela. Tente novamente ou recarregue o app.')}
          </p>
          <div className="mt-4 flex gap-2">
            <button
              type="button"
              onClick={this.reload}
              className="rounded-md bg-red-600 px-4 py-2 text-sm font-medium text-white hover:bg-red-700 focus:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              {t('Recarregar')}
            </button>
            <button
              type="button"
              onClick={this.retry}
              className="rounded-md border border-red-300 bg-white px-4 py-2 text-sm font-medium text-red-900 hover:bg-red-100 focus:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              {t('Tentar novamente')}
            </button>
          </div>
          <p className="mt-4 text-xs">
            {t('ID do erro:')} <code className="font-mono">{errorId}</code>
          </p>
          <details className="mt-3 text-xs">
            <summary className="cursor-pointer select-none">{t('Detalhes técnicos')}</summary>
            <pre className="mt-2 whitespace-pre-wrap break-words font-mono">{error.message}</pre>
          </details>
        </div>
      </div>
    );
  }
}

export default ErrorBoundary;
