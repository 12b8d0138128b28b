import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import i18n from '@/i18n';

// findBy and waitFor give up after this: on 2 loaded cores a lazily loaded page has taken more
// than the default second to appear. A passing wait ends as soon as its condition holds.
configure({ asyncUtilTimeout: 10_000 });

// jsdom has no layout: Radix measures form controls with ResizeObserver, which never fires here.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

// jsdom draws nothing: a canvas has no context (instead of its "not implemented" error).
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

// jsdom's browser language is English; the interface's own language is the tests' default.
beforeEach(async () => {
  if (i18n.language !== 'pt') await i18n.changeLanguage('pt');
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});
