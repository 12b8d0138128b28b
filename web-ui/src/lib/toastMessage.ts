import { toast } from 'sonner';
import i18n from '@/i18n';
import { tKey } from '@/i18n/keys';
import type { ToastMessage } from '@/lib/uploadsQuery';

/** Shows a toast built as data: its texts are dictionary keys with their counts. */
// i18n-dynamic: the texts are keys, marked with tKey where the messages are built
export function showToast(message: ToastMessage) {
  const title = i18n.t(message.title, { count: message.titleCount });
  const description = message.description ? i18n.t(message.description, { count: message.descriptionCount }) : undefined;
  toast[message.kind](title, description ? { description } : undefined);
}

/** The warning of a manual add that queued nothing (every file missing or already in the queue). */
export const NOTHING_ADDED = tKey('Nenhum arquivo foi adicionado (não encontrado ou já na fila)');
