import { type CaptureOptions, reportClient, type ReportLevel, type ReportUser } from '@/sentryClient';

// The interface's error-report facade: every call goes to the report client when a build
// started one, and does nothing otherwise.

export const observabilityService = {
  isEnabled(): boolean {
    return reportClient() !== null;
  },
  /** Answers the report's id, or undefined when reporting is off. */
  captureException(error: unknown, options: CaptureOptions = {}): string | undefined {
    return reportClient()?.captureException(error, options);
  },
  captureMessage(message: string, level: ReportLevel = 'info', options: CaptureOptions = {}): string | undefined {
    return reportClient()?.captureMessage(message, level, options);
  },
  /** The signed-in user attached to later reports; null clears it. */
  setUser(user: ReportUser | null): void {
    reportClient()?.setUser(user);
  },
  clearUser(): void {
    reportClient()?.setUser(null);
  },
};
