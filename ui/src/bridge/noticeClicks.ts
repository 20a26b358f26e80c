import { isDesktop, listen, shell } from '.';

/**
 * A clicked desktop notice reaches the screen it names once. The window keeps the click until a
 * page takes it (`notice.take`): a click that opens a new window arrives before that window's page
 * listens, and the screens that show its target mount only once the user is signed in. So the
 * "notice-clicked" event only says that a click is waiting, the page takes it when it loads too,
 * and a target no screen handles yet waits here for one that does.
 */
interface Screen {
  accepts: (target: string) => boolean;
  show: (target: string) => void;
}

const screens = new Set<Screen>();
let waiting: string | null = null;
let connectedTo: unknown = null;

function deliver(target: string) {
  for (const screen of screens) {
    if (screen.accepts(target)) {
      screen.show(target);
      return;
    }
  }
  waiting = target;
}

function take() {
  shell<unknown>('notice.take')
    .then((target) => {
      if (typeof target === 'string' && target !== '') deliver(target);
    })
    .catch(() => {});
}

// Once per page (per bridge, so tests that install a new one connect again).
function connect() {
  if (!isDesktop() || connectedTo === window.velotrix) return;
  connectedTo = window.velotrix;
  waiting = null;
  listen<unknown>('notice-clicked', take);
  take();
}

/** Shows the clicked notices whose target `accepts` takes; answers the unsubscribe. */
export function onNoticeClick(accepts: (target: string) => boolean, show: (target: string) => void): () => void {
  connect();
  const screen = { accepts, show };
  screens.add(screen);
  if (waiting !== null && accepts(waiting)) {
    const target = waiting;
    waiting = null;
    show(target);
  }
  return () => {
    screens.delete(screen);
  };
}
