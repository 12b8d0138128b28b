import { formatNumber } from '@/i18n/numbers';

const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'] as const;

/** Size text in powers of 1024, trailing zeros dropped, in the interface's language: 1536 → "1,5 KB". */
export function formatBytes(bytes: number, decimals = 2): string {
  if (!bytes) return '0 Bytes';
  const places = Math.max(0, Math.trunc(decimals));
  const unit = Math.max(0, Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), SIZE_UNITS.length - 1));
  return `${formatNumber(bytes / 1024 ** unit, { maxFraction: places })} ${SIZE_UNITS[unit]}`;
}
