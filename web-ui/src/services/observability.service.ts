// The interface's error-report facade. No report client is wired in (the build has no report
// address), so every capture goes nowhere; callers depend only on this shape.

export type ReportLevel = 'fatal' | 'error' | 'warning' | 'info' | 'debug';

export interface CaptureOptions {
  level?: ReportLevel;
  contexts?: Record<string, Record<string, unknown>>;
  extra?: Record<string, unknown>;
  tags?: Record<string, string>;
}

export interface ReportUser {
  id: string;
  username?: string;
  email?: string;
}

export const observabilityService = {
  isEnabled(): boolean {
    return false;
  },
  captureException(_error: unknown, _options: CaptureOptions = {}): void {},
  /** The signed-in user attached to later reports; null clears it. */
  setUser(_user: ReportUser | null): void {},
};
