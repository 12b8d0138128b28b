import { act, renderHook, waitFor } from '@testing-library/react';
import { toast } from 'sonner';
import { describe, expect, it, vi } from 'vitest';
import { useNotificationAdvancedSettings } from '@/pages/settings/useNotificationAdvancedSettings';
import { scriptShell } from '../../support/scripted';

vi.mock('sonner', () => ({ toast: { error: vi.fn() } }));

describe('useNotificationAdvancedSettings', () => {
  it('falls back to the defaults when loading fails, and a failed save toasts and answers false', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    scriptShell({ get_preference: () => Promise.reject('Banco não inicializado'), set_preference: () => Promise.reject('disk full') });
    const { result } = renderHook(() => useNotificationAdvancedSettings());
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.settings).toEqual({ batchWindowSecs: 30 });
    let saved = true;
    await act(async () => {
      saved = await result.current.saveSettings({ batchWindowSecs: 90 });
    });
    expect(saved).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('disk full');
  });

  it('keeps the value the back end applied, and resets to 30', async () => {
    const shell = scriptShell({ get_preference: () => '45', set_preference: () => null, set_notification_batch_window_secs: (a) => a.batchWindowSecs });
    const { result } = renderHook(() => useNotificationAdvancedSettings());
    await waitFor(() => expect(result.current.settings).toEqual({ batchWindowSecs: 45 }));
    await act(async () => {
      await result.current.saveSettings({ batchWindowSecs: 1000 });
    });
    expect(result.current.settings).toEqual({ batchWindowSecs: 300 });
    await act(async () => {
      await result.current.resetToDefaults();
    });
    expect(shell.callsOf('set_preference').at(-1)).toEqual({ key: 'notification_batch_window_secs', value: '30' });
    expect(result.current.settings).toEqual({ batchWindowSecs: 30 });
  });
});
