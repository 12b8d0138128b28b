import { getErrorMessage } from '@/lib/errorMessage';
import { logger } from '@/lib/logging';
import { invoke } from '@/lib/shell';
import { apiClient, getToken, removeToken, updateTokenCache } from './api';

export interface UserEntity {
  id: number;
  nome: string;
  email: string;
  foto?: string | null;
  avatar?: string | null;
  initials?: string;
  moeda?: 'BRL' | 'USD' | 'EUR';
  is_pro?: boolean;
  tipo?: string;
  created_at: string;
  updated_at: string;
  [field: string]: unknown;
}

export interface Credentials {
  email: string;
  password: string;
}

export const UNEXPECTED_REPLY = 'Formato de resposta inesperado da API';

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

const nonEmpty = (value: unknown) =>
  value !== undefined && value !== null && value !== '' && !(isObject(value) && Object.keys(value).length === 0);

/** A record the interface can sign in with: it needs the id that names the user's database. */
export function isUsableUser(value: unknown): value is UserEntity {
  if (!isObject(value)) return false;
  const id = value.id;
  return (typeof id === 'number' && Number.isFinite(id)) || (typeof id === 'string' && id.trim() !== '');
}

function signedInReply(body: unknown): { token: string; user: UserEntity | null } {
  if (isObject(body)) {
    const source = nonEmpty(body.data) && isObject(body.data) ? body.data : 'token' in body ? body : null;
    if (source && typeof source.token === 'string' && source.token !== '') {
      return { token: source.token, user: isUsableUser(source.user) ? source.user : null };
    }
  }
  throw new Error(UNEXPECTED_REPLY);
}

export const authService = {
  async login(credentials: Credentials): Promise<{ token: string; user: UserEntity | null }> {
    try {
      const response = await apiClient.post('login', { email: credentials.email, password: credentials.password });
      const { token, user } = signedInReply(response.data);
      updateTokenCache(token);
      try {
        await invoke('store_token', { token });
      } catch (e) {
        // Requests must not go on carrying a token the back end never kept.
        updateTokenCache(null);
        throw new Error(`Falha ao salvar token: ${getErrorMessage(e, 'erro desconhecido')}`);
      }
      return { token, user };
    } catch (e) {
      logger.error('[Auth] Falha no login', { error: getErrorMessage(e, 'erro desconhecido') });
      throw e;
    }
  },

  async logout(): Promise<void> {
    try {
      await apiClient.post('logout');
    } catch (e) {
      logger.warn('[Auth] Falha no logout do servidor', { error: getErrorMessage(e, 'erro desconhecido') });
    }
    await removeToken();
  },

  async getUser(): Promise<UserEntity> {
    const response = await apiClient.get('user');
    const user = isObject(response.data) ? response.data.data : undefined;
    if (!isUsableUser(user)) throw new Error(UNEXPECTED_REPLY);
    return user;
  },

  async hasToken(): Promise<boolean> {
    return (await getToken()) !== null;
  },

  clearToken(): Promise<void> {
    return removeToken();
  },
};
