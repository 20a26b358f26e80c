// Watches the running rentals against their limits and the reminder period, while the program
// runs: a notice and a banner five minutes before a limit, the release when it is reached, and a
// reminder after every period a rental has run. Nothing here ends a rental the user did not set
// a limit on.
import { money } from '../../lib/money';
import { extended, limitState, reminderMark, type LimitBook, type RentalLimit } from './limits';
import type { ReleaseOutcome } from './release';
import { spentOf, type RunningRental } from './running';

export interface Notice {
  id: string;
  title: string;
  body: string;
  /** What a click on the notice (or one of its buttons) names to the page. */
  target: string;
  buttons?: { label: string; target: string }[];
}

export type Banner =
  | { kind: 'warn'; limit: RentalLimit }
  | { kind: 'releasing'; limit: RentalLimit }
  | { kind: 'failed'; limit: RentalLimit; error: string };

export interface WatchDeps {
  now: () => number;
  book: LimitBook;
  notify: (notice: Notice) => void;
  release: (rental: RunningRental) => Promise<ReleaseOutcome>;
  /** The banners changed. */
  changed: () => void;
}

/** A release that failed is tried again after this long. */
export const RETRY_MS = 60 * 1000;

export const KEEP_TARGET = 'rental-keep:';
export const RELEASE_TARGET = 'rental-release:';
export const OPEN_TARGET = 'rental:';

/** Whether a clicked notice's target is one of a rental's. */
export function isRentalTarget(target: string): boolean {
  return [KEEP_TARGET, RELEASE_TARGET, OPEN_TARGET].some((prefix) => target.startsWith(prefix));
}

function limitText(limit: RentalLimit): string {
  return limit.kind === 'spend' ? `its ${money(limit.cap)} limit` : 'its time limit';
}

function hoursText(hours: number): string {
  const rounded = Math.round(hours * 10) / 10;
  return rounded === 1 ? '1 hour' : `${rounded} hours`;
}

export class RentalWatch {
  private rentals: RunningRental[] = [];
  private warned = new Map<string, number>();
  private releasing = new Set<string>();
  private failures = new Map<string, { error: string; at: number }>();
  private banners = new Map<string, Banner>();

  constructor(private deps: WatchDeps) {}

  banner(sessionId: string): Banner | null {
    return this.banners.get(sessionId) ?? null;
  }

  /** Reads the running rentals afresh and acts on what is due. */
  check(rentals: RunningRental[]) {
    this.rentals = rentals;
    const before = this.bannerKey();
    const now = this.deps.now();
    const running = new Set(rentals.map((r) => r.sessionId));
    for (const id of [...this.banners.keys()]) if (!running.has(id)) this.banners.delete(id);
    for (const r of rentals) {
      this.remind(r, now);
      this.checkLimit(r, now);
    }
    // Views are redrawn only when what they show changed.
    if (this.bannerKey() !== before) this.deps.changed();
  }

  private bannerKey(): string {
    return JSON.stringify([...this.banners.entries()]);
  }

  /** "Keep it running": the same amount again. */
  keep(sessionId: string) {
    const limit = this.deps.book.limit(sessionId);
    if (!limit || this.releasing.has(sessionId)) return;
    const rental = this.rentals.find((r) => r.sessionId === sessionId) ?? null;
    this.deps.book.set(extended(limit, rental, this.deps.now()));
    this.failures.delete(sessionId);
    this.warned.delete(sessionId);
    this.banners.delete(sessionId);
    this.check(this.rentals);
  }

  /** "Release now", also the way to try again after a failed release. */
  async releaseNow(sessionId: string) {
    const rental = this.rentals.find((r) => r.sessionId === sessionId);
    const limit = this.deps.book.limit(sessionId);
    if (!rental || !limit) return;
    await this.release(rental, limit);
  }

  private remind(r: RunningRental, now: number) {
    const hours = this.deps.book.remindHours();
    const mark = reminderMark(r, now, hours);
    if (mark < 1 || mark <= this.deps.book.reminded(r.sessionId)) return;
    this.deps.book.setReminded(r.sessionId, mark);
    this.deps.notify({
      id: `rental-remind-${r.sessionId}`,
      title: `${r.gpu} has run for ${hoursText(mark * hours)}`,
      body: `It has cost ${money(spentOf(r, now))} so far and still bills ${money(r.rate)}/hr.`,
      target: OPEN_TARGET + r.sessionId,
    });
  }

  private checkLimit(r: RunningRental, now: number) {
    const limit = this.deps.book.limit(r.sessionId);
    if (!limit) {
      this.banners.delete(r.sessionId);
      return;
    }
    if (this.releasing.has(r.sessionId)) return;
    const state = limitState(limit, r, now);
    if (state === 'ok') {
      this.banners.delete(r.sessionId);
      this.warned.delete(r.sessionId);
      return;
    }
    if (state === 'warn') {
      this.banners.set(r.sessionId, { kind: 'warn', limit });
      if (this.warned.get(r.sessionId) === limit.cap) return;
      this.warned.set(r.sessionId, limit.cap);
      this.deps.notify({
        id: `rental-limit-${r.sessionId}`,
        title: `${r.gpu} will be released in 5 minutes`,
        body: `It reaches ${limitText(limit)}. Keep it running for ${
          limit.kind === 'spend' ? money(limit.amount) : hoursText(limit.amount)
        } more, or release it now.`,
        target: OPEN_TARGET + r.sessionId,
        buttons: [
          { label: 'Keep it running', target: KEEP_TARGET + r.sessionId },
          { label: 'Release now', target: RELEASE_TARGET + r.sessionId },
        ],
      });
      return;
    }
    const failed = this.failures.get(r.sessionId);
    if (failed && now - failed.at < RETRY_MS) return;
    void this.release(r, limit);
  }

  private async release(r: RunningRental, limit: RentalLimit) {
    if (this.releasing.has(r.sessionId)) return;
    this.releasing.add(r.sessionId);
    this.banners.set(r.sessionId, { kind: 'releasing', limit });
    this.deps.changed();
    let out: ReleaseOutcome;
    try {
      out = await this.deps.release(r);
    } finally {
      this.releasing.delete(r.sessionId);
    }
    if (out.released) {
      this.failures.delete(r.sessionId);
      this.banners.delete(r.sessionId);
      this.deps.book.clear(r.sessionId);
      this.rentals = this.rentals.filter((x) => x.sessionId !== r.sessionId);
      this.deps.notify({
        id: `rental-limit-${r.sessionId}`,
        title: `${r.gpu} was released`,
        body: `It reached ${limitText(limit)} and no longer bills.`,
        target: OPEN_TARGET + r.sessionId,
      });
      this.deps.changed();
      return;
    }
    const error = out.error ?? 'The GPU release was not confirmed.';
    const before = this.failures.get(r.sessionId);
    this.failures.set(r.sessionId, { error, at: this.deps.now() });
    this.banners.set(r.sessionId, { kind: 'failed', limit, error });
    if (before?.error !== error) {
      this.deps.notify({
        id: `rental-limit-${r.sessionId}`,
        title: `${r.gpu} could not be released`,
        body: `It reached ${limitText(limit)}, but it is still running and billing ${money(r.rate)}/hr: ${error}`,
        target: OPEN_TARGET + r.sessionId,
        buttons: [{ label: 'Release now', target: RELEASE_TARGET + r.sessionId }],
      });
    }
    this.deps.changed();
  }
}
