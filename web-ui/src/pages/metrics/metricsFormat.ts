import { formatNumber } from '@/i18n/numbers';

// Display formats of the upload-session figures; a missing or non-positive figure shows "-".

export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !(ms > 0)) return '-';
  const s = Math.floor(ms / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

export function formatSpeed(bytesPerSec: number | null | undefined): string {
  if (bytesPerSec === null || bytesPerSec === undefined || !(bytesPerSec > 0)) return '-';
  if (bytesPerSec >= 1024 * 1024) return `${formatNumber(bytesPerSec / (1024 * 1024), { minFraction: 1, maxFraction: 1 })} MB/s`;
  if (bytesPerSec >= 1024) return `${formatNumber(bytesPerSec / 1024, { minFraction: 1, maxFraction: 1 })} KB/s`;
  return `${formatNumber(Math.floor(bytesPerSec))} B/s`;
}

export function formatWorkers(avg: number | null | undefined, min: number | null | undefined, max: number | null | undefined): string {
  if (avg === null || avg === undefined) return '-';
  const known = (v: number | null | undefined): v is number => v !== null && v !== undefined;
  if (known(min) && known(max) && min !== max) {
    return `${avg.toFixed(1)} (${Math.round(min)}-${Math.round(max)})`;
  }
  return avg.toFixed(1);
}

/** The figures of the workers tooltip, "-" for a missing one. */
export function workerFigures(avg: number | null | undefined, min: number | null | undefined, max: number | null | undefined) {
  const text = (v: number | null | undefined) => (v === null || v === undefined ? '-' : String(v));
  return { avg: avg === null || avg === undefined ? '-' : avg.toFixed(1), min: text(min), max: text(max) };
}
