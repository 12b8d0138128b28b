// Page loads and address changes outside the router, in one place so tests can watch them.
export const windowNavigation = {
  path(): string {
    return window.location.pathname;
  },
  /** A full load of the window at `path`. */
  load(path: string): void {
    window.location.assign(path);
  },
  /** Replaces the current history entry's address without loading. */
  replace(path: string): void {
    window.history.replaceState(null, '', path);
  },
  reload(): void {
    window.location.reload();
  },
};
