import { act, render, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { BridgeSecretRefused } from '@/app/BridgeSecretRefused';
import { createBridgeTransport, SECRET_KEY } from '@/lib/shell/bridge';
import { resetSecretRefused } from '../support/freshPage';

afterEach(() => resetSecretRefused());

// A tab left open across a restart: its kept secret is of the last run, which the gate refuses.
it('a page whose secret the bridge refuses says so and where to go, over everything else', async () => {
  const transport = createBridgeTransport({
    fetch: (async () => new Response('Forbidden', { status: 403 })) as typeof fetch,
    storage: { getItem: (k: string) => (k === SECRET_KEY ? 'last-run' : null), setItem: () => {} },
    location: undefined,
    history: undefined,
  });
  render(<BridgeSecretRefused />);
  expect(screen.queryByTestId('bridge-secret-refused')).toBeNull();
  await act(async () => {
    await transport.invoke('get_token', {}).catch(() => undefined);
  });
  const notice = screen.getByRole('alertdialog');
  expect(notice.textContent).toContain('Esta página perdeu a ligação com o aplicativo');
  expect(notice.textContent).toContain('Abra o endereço novo que o aplicativo mostrou no terminal');
});
