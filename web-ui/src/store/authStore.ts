import { create } from 'zustand';
import { tKey } from '@/i18n/keys';
import { logger } from '@/lib/logging';
import { windowNavigation } from '@/lib/navigation';
import { forgetBridgeSecret } from '@/lib/shell/bridge';
import { AUTH_LOGOUT_EVENT, isApiError } from '@/services/api';
import { authService, type Credentials, type UserEntity } from '@/services/authService';
import { observabilityService } from '@/services/observabilityService';
import { readUserCache, removeUserCache, writeUserCache } from './userCache';
import { clearUserSession } from './userSession';

export interface AuthState {
  user: UserEntity | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
  login(credentials: Credentials): Promise<void>;
  logout(): Promise<void>;
  checkAuth(): Promise<void>;
  clearError(): void;
}

export const AUTO_LOGOUT_GUARD_MS = 1500;

/** The text a failed sign-in shows. */
export function loginErrorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (isApiError(error)) {
    if (error.status === 401) return tKey('Credenciais inválidas. Verifique seu email e senha.');
    if (error.code === 'ERR_NETWORK' || error.message.includes('conectar')) {
      return tKey('Não foi possível conectar ao servidor. Verifique sua internet.');
    }
    if (error.message) return error.message;
  }
  return tKey('Erro ao fazer login');
}

export const useAuthStore = create<AuthState>()((set, get) => {
  const signedIn = (user: UserEntity) => {
    set({ user, isAuthenticated: true, isLoading: false, error: null });
    observabilityService.setUser({ id: String(user.id), username: user.nome, email: user.email });
  };
  const signedOut = () => {
    removeUserCache();
    set({ user: null, isAuthenticated: false, isLoading: false, error: null });
    observabilityService.setUser(null);
  };
  // Signs out when the user cannot be read; a sign-in then fails with that reason.
  const fetchUser = async (rethrow: boolean) => {
    try {
      const user = await authService.getUser();
      writeUserCache(user);
      signedIn(user);
    } catch (e) {
      logger.warn('[Auth] - usuário não obtido; saindo', { error: String((e as { message?: unknown })?.message ?? e) });
      await authService.logout();
      signedOut();
      if (rethrow) throw e;
    }
  };

  return {
    user: null,
    isAuthenticated: false,
    isLoading: false,
    error: null,

    async login(credentials) {
      set({ isLoading: true, error: null });
      try {
        const { user } = await authService.login(credentials);
        if (user) {
          writeUserCache(user);
          signedIn(user);
        } else {
          await fetchUser(true);
        }
      } catch (e) {
        set({ error: loginErrorMessage(e), isLoading: false, isAuthenticated: false, user: null });
        throw e;
      }
    },

    async logout() {
      set({ isLoading: true });
      try {
        if (await authService.hasToken()) await authService.logout();
      } catch (e) {
        logger.warn('[Auth] - falha ao sair', { error: String(e) });
      }
      // The bridge's secret is not left in this browser for whoever comes next.
      forgetBridgeSecret();
      signedOut();
      if (windowNavigation.path() !== '/login') windowNavigation.replace('/login');
    },

    async checkAuth() {
      set({ isLoading: true });
      try {
        if (!(await authService.hasToken())) {
          signedOut();
          return;
        }
        const cached = readUserCache();
        if (!cached) {
          await fetchUser(false);
          return;
        }
        signedIn(cached);
        // The e-mail and the rest arrive with the refresh; the restored record serves meanwhile.
        authService.getUser().then(
          (user) => {
            writeUserCache(user);
            if (get().isAuthenticated) set({ user });
          },
          () => {},
        );
      } catch {
        signedOut();
      }
    },

    clearError() {
      set({ error: null });
    },
  };
});

const userIdOf = (state: AuthState) => (state.user ? String(state.user.id) : null);

// Whatever changes the signed-in user (sign-out, another account's sign-in) drops the previous one's data.
useAuthStore.subscribe((state, previous) => {
  if (userIdOf(state) !== userIdOf(previous)) clearUserSession();
});

let handlingAutoLogout = false;

/** The client's automatic sign-out, at most one at a time and not while the store is busy. */
export async function handleAutoLogout(): Promise<void> {
  const state = useAuthStore.getState();
  if (handlingAutoLogout || state.isLoading || !state.isAuthenticated) return;
  handlingAutoLogout = true;
  try {
    await state.logout();
  } finally {
    setTimeout(() => {
      handlingAutoLogout = false;
    }, AUTO_LOGOUT_GUARD_MS);
  }
}

if (typeof window !== 'undefined') window.addEventListener(AUTH_LOGOUT_EVENT, () => void handleAutoLogout());
