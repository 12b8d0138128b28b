import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, type MockInstance, vi } from 'vitest';
import { ErrorBoundary, makeErrorId } from '@/components/ErrorBoundary';
import { AuthError } from '@/errors';
import i18n from '@/i18n';
import { observabilityService } from '@/services/observabilityService';

let failing = true;
let failure: unknown = new Error('render exploded');

function Screen() {
  if (failing) throw failure;
  return <p>tela carregada</p>;
}

let capture: MockInstance<typeof observabilityService.captureException>;
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  failing = true;
  failure = new Error('render exploded');
  capture = vi.spyOn(observabilityService, 'captureException');
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  await i18n.changeLanguage('pt');
});

afterEach(async () => {
  await i18n.changeLanguage('pt');
});

const shownId = () => screen.getByText('ID do erro:', { exact: false }).querySelector('code')?.textContent;

describe('error boundary', () => {
  it('replaces a failed screen by the recovery panel and reports the failure with its id', () => {
    render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('alert')).toBeTruthy();
    expect(screen.getByText('Erro inesperado')).toBeTruthy();
    expect(screen.getByText('Algo deu errado ao carregar essa tela. Tente novamente ou recarregue o app.')).toBeTruthy();
    expect(screen.getByText('Detalhes técnicos')).toBeTruthy();
    expect(screen.getByText('render exploded')).toBeTruthy();
    const id = shownId();
    expect(id).toMatch(/^[0-9a-f-]{36}$/);

    expect(capture).toHaveBeenCalledTimes(1);
    const [reported, options] = capture.mock.calls[0] as [{ code: string; context: Record<string, unknown> }, Record<string, Record<string, unknown>>];
    expect(reported.code).toBe('ERR_9001');
    expect(reported.context.componentStack).toEqual(expect.stringContaining('Screen'));
    expect(options.tags).toEqual({ errorId: id });
    expect(options.contexts.error).toMatchObject({ code: 'ERR_9001', message: 'render exploded' });
    expect(options.contexts.react).toEqual({ componentStack: expect.stringContaining('Screen') });
    expect(consoleError).toHaveBeenCalledWith('Error Boundary capturou erro:', failure, expect.stringContaining('Screen'));
  });

  it('reports a catalogued error as it is, and a thrown text as an error', () => {
    failure = new AuthError('ERR_6002', 'sessão expirada');
    const { unmount } = render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    );
    expect((capture.mock.calls[0][0] as AuthError).code).toBe('ERR_6002');
    unmount();
    failure = 'só um texto';
    render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    );
    expect(screen.getByText('só um texto')).toBeTruthy();
  });

  it('"Tentar novamente" draws the application again; a recurring failure shows a new id', () => {
    render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    );
    const first = shownId();
    fireEvent.click(screen.getByText('Tentar novamente'));
    const second = shownId();
    expect(second).toBeTruthy();
    expect(second).not.toBe(first);
    expect(capture).toHaveBeenCalledTimes(2);

    failing = false;
    fireEvent.click(screen.getByText('Tentar novamente'));
    expect(screen.getByText('tela carregada')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('speaks the current language without any provider', async () => {
    await i18n.changeLanguage('en');
    render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    );
    for (const text of ['Unexpected error', 'Reload', 'Try again', 'Technical details']) expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText('Error ID:', { exact: false })).toBeTruthy();
  });

  it('makes an id of time and random base-36 text where no UUID can be made', () => {
    vi.spyOn(crypto, 'randomUUID').mockImplementation(() => {
      throw new Error('insecure');
    });
    expect(makeErrorId()).toMatch(/^[0-9a-z]+-[0-9a-z]{6}$/);
  });
});
