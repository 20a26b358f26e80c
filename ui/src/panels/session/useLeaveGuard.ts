// Asks before the user leaves while something would be lost or keep billing: the page's unload is
// held up, and with `links` a click on an in-app link asks first (and `onLeave` runs before the
// navigation goes ahead).
import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';

export function useLeaveGuard(active: boolean, links?: { ask: () => Promise<boolean>; onLeave?: () => void }) {
  const navigate = useNavigate();
  const latest = useRef(links);
  latest.current = links;
  const withLinks = links !== undefined;

  useEffect(() => {
    if (!active) return;
    const hold = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', hold);
    if (!withLinks) return () => window.removeEventListener('beforeunload', hold);
    const click = (event: MouseEvent) => {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
      const anchor = (event.target as Element | null)?.closest?.('a[href]');
      if (!anchor) return;
      const url = new URL((anchor as HTMLAnchorElement).href, window.location.href);
      if (url.origin !== window.location.origin || url.pathname === window.location.pathname) return;
      event.preventDefault();
      event.stopPropagation();
      void latest.current?.ask().then((ok) => {
        if (!ok) return;
        latest.current?.onLeave?.();
        navigate(url.pathname + url.search + url.hash);
      });
    };
    document.addEventListener('click', click, true);
    return () => {
      window.removeEventListener('beforeunload', hold);
      document.removeEventListener('click', click, true);
    };
  }, [active, withLinks, navigate]);
}
