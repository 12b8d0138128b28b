import { tKey } from '@/i18n/keys';
import type { MonitorStats } from '@/types/queue';

// The monitoring tab's table modes, each with the counter card that opens it.

export type MonitoringTableMode = 'discovered' | 'ignored' | 'active' | 'uploaded' | 'failed';

export const MODE_TITLES: Record<MonitoringTableMode, string> = {
  discovered: tKey('Arquivos Descobertos'),
  ignored: tKey('Arquivos Ignorados'),
  active: tKey('Fila / Enviando'),
  uploaded: tKey('Arquivos Enviados'),
  failed: tKey('Arquivos com Falha'),
};

export const EMPTY_MESSAGES: Record<MonitoringTableMode, string> = {
  discovered: tKey('Nenhum arquivo descoberto'),
  ignored: tKey('Nenhum arquivo ignorado'),
  active: tKey('Nenhum arquivo na fila ou enviando'),
  uploaded: tKey('Nenhum arquivo enviado'),
  failed: tKey('Nenhum arquivo com falha'),
};

/** Preparing, waiting and sending files of the monitoring. */
export const activeCount = (s: MonitorStats) => s.filesPreparing + s.filesEnqueued + s.filesSending;
export const activeBytes = (s: MonitorStats) => (s.bytesPreparing ?? 0) + (s.bytesEnqueued ?? 0) + (s.bytesSending ?? 0);

export function counterOf(mode: MonitoringTableMode, s: MonitorStats): number {
  switch (mode) {
    case 'discovered':
      return s.filesDiscovered;
    case 'ignored':
      return s.filesIgnored ?? 0;
    case 'active':
      return activeCount(s);
    case 'uploaded':
      return s.filesUploaded;
    case 'failed':
      return s.filesFailed;
  }
}

export interface CounterCard {
  mode: MonitoringTableMode;
  label: string;
  tooltip: string;
  value: (s: MonitorStats) => number;
  bytes: (s: MonitorStats) => number;
}

export const COUNTER_CARDS: readonly CounterCard[] = [
  {
    mode: 'discovered',
    label: tKey('Descobertos'),
    tooltip: tKey('Arquivos descobertos pelo scan do monitoramento'),
    value: (s) => s.filesDiscovered,
    bytes: (s) => s.bytesDiscovered ?? 0,
  },
  {
    mode: 'active',
    label: tKey('Fila / Enviando'),
    tooltip: tKey('Arquivos do monitoramento na fila/ativos (preparing + pending + uploading + retrying)'),
    value: activeCount,
    bytes: activeBytes,
  },
  {
    mode: 'uploaded',
    label: tKey('Enviados'),
    tooltip: tKey('Arquivos do monitoramento enviados com sucesso (uploads manuais não contam)'),
    value: (s) => s.filesUploaded,
    bytes: (s) => s.bytesUploaded,
  },
  {
    mode: 'failed',
    label: tKey('Falhados'),
    tooltip: tKey('Arquivos do monitoramento que falharam no upload'),
    value: (s) => s.filesFailed,
    bytes: (s) => s.bytesFailed ?? 0,
  },
  {
    mode: 'ignored',
    label: tKey('Ignorados'),
    tooltip: tKey('Arquivos novos encontrados mas ignorados (extensão inválida, duplicata, etc)'),
    value: (s) => s.filesIgnored ?? 0,
    bytes: (s) => s.bytesIgnored ?? 0,
  },
];

export const FILE_STATUS: Record<string, { label: string; badge: 'default' | 'secondary' | 'destructive' }> = {
  valid: { label: tKey('Válido'), badge: 'default' },
  in_server: { label: tKey('No servidor'), badge: 'secondary' },
  invalid_extension: { label: tKey('Extensão inválida'), badge: 'destructive' },
  system_file: { label: tKey('Arquivo de sistema'), badge: 'destructive' },
  hidden_file: { label: tKey('Arquivo oculto'), badge: 'destructive' },
  duplicated: { label: tKey('Duplicado'), badge: 'secondary' },
  pending: { label: tKey('Pendente'), badge: 'secondary' },
  uploading: { label: tKey('Enviando'), badge: 'secondary' },
  done: { label: tKey('Enviado'), badge: 'default' },
  failed: { label: tKey('Falhou'), badge: 'destructive' },
};

/** The five verdicts a discovered file can get. */
export const FILE_VERDICTS = ['valid', 'in_server', 'invalid_extension', 'system_file', 'hidden_file'] as const;

/** The "Pasta" cell: the subfolder or "Raiz", and its tooltip. */
export function folderCell(rootPath: string | null | undefined, subfolder: string | null | undefined): { text: string | null; tooltip: string | null } {
  const sub = subfolder && subfolder.trim() !== '' ? subfolder : null;
  const root = rootPath && rootPath !== '' ? rootPath : null;
  const tooltip = root && sub ? `${root.replace(/\/+$/, '')}/${sub}` : (root ?? sub);
  return { text: sub, tooltip };
}
