import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { EnvironmentBanner } from '@/app/EnvironmentBanner';
import { UpdateAvailableBanner } from '@/app/UpdateAvailableBanner';
import { setTransport } from '@/lib/shell';
import { createFakeShell, type FakeShell } from '../support/fakeShell';
import { FALLBACK_VERSION_INFO, uploaderUserService } from '@/services/uploaderUserService';
import { useVersionStore } from '@/store/versionStore';

let shell: FakeShell;
beforeEach(() => {
  useVersionStore.getState().reset();
  shell = createFakeShell({ open_url: () => null });
  setTransport(shell);
});

describe('update banner', () => {
  it('offers the store and is dismissed until the next start', () => {
    useVersionStore.getState().setVersionInfo({ ...FALLBACK_VERSION_INFO, update_available: true, recommended_version: '2.7.0', store_url: 'https://tovrel.com/app' });
    render(<UpdateAvailableBanner />);
    expect(screen.getByText('Nova versão disponível: 2.7.0')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Atualizar' }));
    expect(shell.callsOf('open_url')).toEqual([{ url: 'https://tovrel.com/app' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Dispensar' }));
    expect(screen.queryByText('Nova versão disponível: 2.7.0')).toBeNull();
  });

  it.each([
    ['no store address', { update_available: true, store_url: null }, true, false],
    ['a required update', { update_available: true, update_required: true }, false, false],
    ['nothing new', {}, false, false],
  ])('with %s', (_what, block, shown, button) => {
    useVersionStore.getState().setVersionInfo({ ...FALLBACK_VERSION_INFO, ...block });
    render(<UpdateAvailableBanner />);
    expect(screen.queryByRole('status') !== null).toBe(shown);
    expect(screen.queryByRole('button', { name: 'Atualizar' }) !== null).toBe(button);
  });
});

describe('start-up report', () => {
  it('answers the fallback block, which gates nothing, when the command fails', async () => {
    shell.handle('report_info_to_api', () => {
      throw 'Erro de rede';
    });
    expect(await uploaderUserService.reportStartup()).toEqual(FALLBACK_VERSION_INFO);
    expect(FALLBACK_VERSION_INFO).toMatchObject({ min_version: '1.0.0', update_required: false, force_update: false, update_available: false });
  });
});

describe('environment strip', () => {
  it.each([
    ['production', null],
    ['local', 'Ambiente Local'],
    ['homologacao', 'Ambiente de Homologação'],
    ['staging', 'Ambiente: staging'],
  ])('%s shows %s', (environment, label) => {
    const { container } = render(<EnvironmentBanner environment={environment} apiUrl="http://localhost:4100/api/" />);
    if (label === null) {
      expect(container.textContent).toBe('');
    } else {
      expect(container.textContent).toContain(label);
      expect(container.textContent).toContain('http://localhost:4100/api/');
    }
  });
});
