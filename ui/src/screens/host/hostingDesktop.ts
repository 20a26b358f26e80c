// What hosting does for the whole program, whichever screen is open: a switch left on is switched
// on again at start (and handed each fresh access token), and a failed chunk or a removal from
// work sends a desktop notice (a delivered one too, for a host who asked).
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

/** Where the host's wish to hear of each delivered chunk is kept, per account; off unless set. */
export const DELIVERED_NOTICES_KEY = 'velotrix.hosting_delivered_notices';

function storage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

function noticeAccounts(): string[] {
  try {
    const kept: unknown = JSON.parse(storage()?.getItem(DELIVERED_NOTICES_KEY) ?? '[]');
    return Array.isArray(kept) ? kept.filter((a): a is string => typeof a === 'string') : [];
  } catch {
    return [];
  }
}

/** Whether `account` asked for a notice each time a chunk is delivered. */
export function deliveredNotices(account: string): boolean {
  return noticeAccounts().includes(account);
}

export function setDeliveredNotices(account: string, on: boolean): void {
  const others = noticeAccounts().filter((a) => a !== account);
  try {
    storage()?.setItem(DELIVERED_NOTICES_KEY, JSON.stringify(on ? [...others, account] : others));
  } catch {
    // Storage full or refused: the switch holds for this run only.
  }
}

/** Whether a delivered chunk sends a notice. */
export type Delivered = 'tell' | 'quiet';

/** The notice a change of status calls for, if any. */
export function noticeOf(previous: HostingStatus, next: HostingStatus, delivered: Delivered = 'quiet'): Notice | null {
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
  if (newest && !same && newest.outcome === 'ok' && delivered === 'tell')
    return {
      id: `hosting-${newest.jobId}-${newest.chunkSk}`,
      title: `Chunk ${chunkNumber(newest.chunkSk)} (frames ${newest.unitStart}–${newest.unitEnd}) delivered`,
      body: `${newest.frames} ${newest.frames === 1 ? 'frame' : 'frames'} of ${newest.sceneName || 'a renter’s job'} rendered and handed in.`,
    };
  return null;
}

/** Sends notices for the loop's status events; answers the function that stops listening. */
export function connectHostingNotices(
  calls: HostingCalls,
  account: string,
  listen: Listen,
  shell: ShellCall,
  // Read at each event, so the panel's switch counts from the next chunk on.
  wantsDelivered: () => boolean = () => deliveredNotices(account),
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
    const notice = previous ? noticeOf(previous, next, wantsDelivered() ? 'tell' : 'quiet') : null;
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
