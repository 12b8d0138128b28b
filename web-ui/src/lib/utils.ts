import { type ClassValue, clsx } from 'clsx';
import { twMerge } from 'tailwind-merge';
import { invoke } from '@/lib/shell';

/** Merges style class names, later utilities winning over earlier ones. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

/** Hands a URL to the system opener through the back end; its refusal reaches the caller. */
export async function openExternalUrl(url: string): Promise<void> {
  await invoke('open_url', { url });
}
