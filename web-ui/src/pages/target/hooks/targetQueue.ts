import * as queueService from '@/services/queueService';

// The target's queue as "Cancelar" and "Parar e limpar" walk it.

const QUEUE_PAGE = 100;
/** Everything "Cancelar" stops: waiting, retrying and in-flight uploads. */
const CANCEL_STATUSES = ['pending', 'retrying', 'uploading'] as const;
const CANCELLED_BY_USER = 'Cancelado pelo usuário';

export type QueueRow = { id: string | number; status?: string };

/** Waits for every command; the first failure is raised once all of them ended. */
export async function allOrFirstFailure(calls: Promise<unknown>[]): Promise<void> {
  const results = await Promise.allSettled(calls);
  const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) throw failed.reason;
}

/**
 * Sets every pending, retrying and uploading upload of the target to 'cancelled', page after
 * page (a page holds at most 100). Rows already sent that stay in the list (a worker still
 * owns them) are skipped by offset, so the walk ends. Answers how many were sent.
 */
export async function cancelTargetUploads(targetId: string): Promise<number> {
  const sent = new Set<string>();
  let offset = 0;
  for (;;) {
    const rows =
      await queueService.getQueueItems<QueueRow>({ targetId, status: CANCEL_STATUSES.join(','), limit: QUEUE_PAGE, offset });
    const fresh = rows.filter((r) => CANCEL_STATUSES.includes(r.status as never) && !sent.has(String(r.id)));
    if (fresh.length === 0) {
      if (rows.length < QUEUE_PAGE) return sent.size;
      offset += rows.length;
      continue;
    }
    for (const r of fresh) sent.add(String(r.id));
    await allOrFirstFailure(
      fresh.map((r) =>
        queueService.updateQueueItemStatus(String(r.id), 'cancelled', 0, CANCELLED_BY_USER),
      ),
    );
    offset += rows.length - fresh.length;
  }
}
