// A hidden window polls nothing: the interface's timers of this period or shorter pause while
// the window is hidden or minimized (document hidden), and run at once when it shows.
export const PAUSED_WHEN_HIDDEN_MAX_MS = 10_000;
