import { useEffect, useRef } from 'react';
import { DiskFullBanner } from '@/app/DiskFullBanner';
import { UpdateAvailableBanner } from '@/app/UpdateAvailableBanner';

export const ALERT_BARS_HEIGHT_VAR = '--alert-bars-height';

/**
 * The alert bars, stacked at the top in the page's flow: they push the frame down instead of
 * covering it, and the sticky header sits right under them while the page scrolls.
 */
export function AlertBars() {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const root = document.documentElement;
    const publish = () => root.style.setProperty(ALERT_BARS_HEIGHT_VAR, `${el.offsetHeight}px`);
    publish();
    if (typeof ResizeObserver === 'undefined') return () => root.style.removeProperty(ALERT_BARS_HEIGHT_VAR);
    const observer = new ResizeObserver(publish);
    observer.observe(el);
    return () => {
      observer.disconnect();
      root.style.removeProperty(ALERT_BARS_HEIGHT_VAR);
    };
  }, []);
  return (
    <div ref={ref} className="sticky top-0 z-50 shadow-lg empty:shadow-none" data-testid="alert-bars">
      <UpdateAvailableBanner />
      <DiskFullBanner />
    </div>
  );
}
