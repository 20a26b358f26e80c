// What hosting does for the whole program, whichever screen is open: a switch left on is switched
// on again at start (and handed each fresh access token), and a failed chunk or a removal from
// work sends a desktop notice.
import type { HostingAnswer, HostingStatus } from './hosting';
import { chunkNumber, eventFor, NOTICE_TARGET } from './hosting';

type Listen = <T>(event: string, handler: (payload: T) => void) => () => void;
type ShellCall = (service: string, args: object) => Promise<unknown>;

export interface HostingCalls {
  status(account: string): Promise<HostingAnswer>;
  start(account: string, token: string, idleOnly: boolean, idleMinutes: number): Promise<HostingAnswer>;
}

export interface Notice {
  id: string;
  title: string;
  body: string;
}

/** The notice a change of status calls for, if any. */
export function noticeOf(previous: HostingStatus, next: HostingStatus): Notice | null {
  if (next.removed && !previous.removed)
    return {
      id: 'hosting-removed',
      title: 'This machine was removed from work',
      body: next.message ?? 'The marketplace refused it work.',
    };
  const newest = next.recent[0];
  const before = previous.recent[0];
  const same =
    newest &&
    before &&
    newest.jobId === before.jobId &&
    newest.chunkSk === before.chunkSk &&
    newest.finishedAt === before.finishedAt;
  if (newest && !same && newest.outcome === 'failed')
    return {
      id: `hosting-${newest.jobId}-${newest.chunkSk}`,
      title: `Chunk ${chunkNumber(newest.chunkSk)} (frames ${newest.unitStart}–${newest.unitEnd}) failed`,
      body: newest.error ?? 'The chunk did not complete.',
    };
  return null;
}

/** Sends notices for the loop's status events; answers the function that stops listening. */
export function connectHostingNotices(
  calls: HostingCalls,
  account: string,
  listen: Listen,
  shell: ShellCall,
): () => void {
  let previous: HostingStatus | null = null;
  calls.status(account).then(
    (a) => {
      previous ??= a.status;
    },
    () => {},
  );
  return listen<HostingStatus>('hosting-status', (next) => {
    if (!eventFor(account, next)) return;
    const notice = previous ? noticeOf(previous, next) : null;
    previous = next;
    if (notice) shell('notification.send', { ...notice, target: NOTICE_TARGET }).catch(() => {});
  });
}

/** A switch the user left on shares again with the signed-in user's (fresh) token. */
export async function resumeHosting(calls: HostingCalls, account: string, token: string | null): Promise<void> {
  if (!token) return;
  const a = await calls.status(account);
  if (a.open && a.share) await calls.start(account, token, a.idleOnly, a.idleMinutes);
}
