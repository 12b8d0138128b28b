import { AxiosError, type AxiosAdapter, AxiosHeaders, type InternalAxiosRequestConfig } from 'axios';
import { apiClient } from '@/services/api';

// The web service as the client's adapter: each test scripts the replies by method and path
// and sees every request as it left the interceptors.

export interface SentRequest {
  method: string;
  url: string;
  params?: Record<string, unknown>;
  data?: unknown;
  authorization?: string;
  timeout?: number;
}

export type Reply =
  | { status: number; data?: unknown; headers?: Record<string, string> }
  | { network: string; code?: string }
  | 'hang';

export function scriptService(routes: Record<string, Reply | ((req: SentRequest) => Reply)>) {
  const sent: SentRequest[] = [];
  const adapter: AxiosAdapter = (config: InternalAxiosRequestConfig) => {
    const request: SentRequest = {
      method: (config.method ?? 'get').toUpperCase(),
      url: config.url ?? '',
      params: config.params,
      data: typeof config.data === 'string' ? JSON.parse(config.data) : config.data,
      authorization: AxiosHeaders.from(config.headers).get('Authorization') as string | undefined,
      timeout: config.timeout,
    };
    sent.push(request);
    const route = routes[`${request.method} ${request.url}`];
    const reply = typeof route === 'function' ? route(request) : (route ?? { status: 404, data: { message: 'Rota não encontrada' } });
    if (reply === 'hang') {
      return new Promise((_resolve, reject) => {
        config.signal?.addEventListener?.('abort', () => reject(new AxiosError('canceled', AxiosError.ERR_CANCELED, config)));
      });
    }
    if ('network' in reply) return Promise.reject(new AxiosError(reply.network, reply.code, config, {}));
    const response = {
      status: reply.status,
      statusText: String(reply.status),
      data: reply.data,
      headers: AxiosHeaders.from(reply.headers ?? {}),
      config,
    };
    // As axios's own adapters settle: the client's validateStatus decides, not this script.
    if (!config.validateStatus || config.validateStatus(reply.status)) return Promise.resolve(response);
    const code = reply.status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST;
    return Promise.reject(new AxiosError(`Request failed with status code ${reply.status}`, code, config, {}, response));
  };
  apiClient.defaults.adapter = adapter;
  return { sent };
}
