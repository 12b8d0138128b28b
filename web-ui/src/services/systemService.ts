import { invoke } from '@/lib/shell';

// The program and the desktop around it: openers, the window's life, the machine, the locale.

/** Hands a URL to the system opener through the back end; its refusal reaches the caller. */
export async function openExternalUrl(url: string): Promise<void> {
  await invoke('open_url', { url });
}

/** Shows a file in the file manager. */
export const openFileLocation = (path: string) => invoke('open_file_location', { path });

export const openLogsFolder = () => invoke('open_logs_folder');

/** Opens a page of the web dashboard, signed in, in the system browser. */
export const openDashboardCheckin = (path: string) => invoke('open_dashboard_checkin', { path });

export const exitApp = () => invoke('exit_app');

export const getSystemInfo = <T>() => invoke<T>('get_system_info');

export const getDiskFullState = () => invoke<unknown>('get_disk_full_state');

/** The files named on the program's command line at start-up. */
export const getCliArgs = () => invoke<unknown>('get_cli_args');

export const handleDeepLink = <T>(url: string) => invoke<T>('handle_deep_link', { url });

export const getSystemLocale = () => invoke<unknown>('get_system_locale');

export const setAppLocale = (locale: string) => invoke('set_app_locale', { locale });

export const isPaused = async () => (await invoke<unknown>('is_paused_command')) === true;

export const resumeUploads = () => invoke('resume_uploads_command');

export const saveSystemLogs = (logs: unknown[]) => invoke('save_system_logs', { logs });
