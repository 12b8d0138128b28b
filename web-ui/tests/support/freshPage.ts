import { appLifetime } from '@/app/App';
import { cliArgsWindow } from '@/app/outsideFiles/useCliArgs';
import { flagEmoji } from '@/lib/emojiSupport';
import { handedOver, usePendingFilesStore } from '@/lib/pendingFiles';
import { secretRefusal } from '@/lib/shell/bridge';
import { apiSession } from '@/services/api';

// The state a page keeps for its whole life, put back as a newly opened page has it.

/** A fresh interface lifetime: no sign-in check made, no start-up reported. */
export function resetAppLifetime(): void {
  appLifetime.authCheck = null;
  appLifetime.startupReported = false;
}

/** A window that has not yet handled the program's start-up file list. */
export function resetCliArgs(): void {
  cliArgsWindow.startupListHandled = false;
}

/** No batch of waiting files handed over, none stored. */
export function resetPendingFiles(): void {
  handedOver.clear();
  usePendingFilesStore.setState({ batches: [] });
}

/** A page whose bridge secret was never refused. */
export function resetSecretRefused(): void {
  secretRefusal.refused = false;
  secretRefusal.listeners.clear();
}

/** No token copy, no read in flight, no automatic sign-out under way. */
export function resetApiState(): void {
  apiSession.tokenCache = null;
  apiSession.pendingRead = null;
  apiSession.logoutInProgress = false;
}

/** The answer the flag emoji measure gives, or null to measure again. */
export function setFlagEmojiSupport(value: boolean | null): void {
  flagEmoji.drawable = value;
}
