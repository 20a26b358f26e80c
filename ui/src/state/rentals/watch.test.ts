import { describe, expect, it, vi } from 'vitest';
import { HOUR_MS, LimitBook, newLimit, WARN_MS } from './limits';
import type { ReleaseOutcome } from './release';
import { runningRentals, stillBillingText, type RunningRental } from './running';
import { KEEP_TARGET, RELEASE_TARGET, RETRY_MS, RentalWatch, type Notice } from './watch';

const T0 = Date.parse('2026-05-01T12:00:00Z');
const MIN = 60000;

function rental(over: Partial<RunningRental> = {}): RunningRental {
  return {
    sessionId: 'nb-1',
    gpu: 'RTX 4090',
    mode: 'remote',
    kind: 'connect',
    rate: 0.74,
    startedAt: T0,
    spentUsd: 0,
    ...over,
  };
}

/** A watch on a fake clock, with its notices, its releases and its book's kept text. */
function setup(opts: { text?: string | null; release?: () => Promise<ReleaseOutcome> } = {}) {
  const clock = { now: T0 };
  const notices: Notice[] = [];
  let kept: string | null = opts.text ?? null;
  const book = new LimitBook(kept, (t) => (kept = t));
  const release = vi.fn(opts.release ?? (async () => ({ released: true, error: null })));
  const watch = new RentalWatch({
    now: () => clock.now,
    book,
    notify: (n) => notices.push(n),
    release,
    changed: () => {},
  });
  return {
    clock,
    notices,
    book,
    release,
    watch,
    kept: () => kept,
    /** Moves the clock and checks, as the timer does. */
    at: async (ms: number, rentals: RunningRental[] = [rental()]) => {
      clock.now = ms;
      watch.check(rentals);
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

describe('running rentals and the question', () => {
  it('counts local rentals that are listed active and not paused, or not listed yet', () => {
    const local = ['a', 'b', 'c', 'd'].map((id) => ({
      sessionId: id,
      app: 'jupyter',
      appName: 'JupyterLab',
      mode: 'remote',
      gpu: 'RTX 4090',
      ratePerHrUsd: 0.74,
      diskGb: 50,
      kind: 'connect' as const,
      startedAt: T0,
    }));
    const listed = [
      { sessionId: 'a', active: true, status: 'ready' },
      { sessionId: 'b', active: true, status: 'paused' },
      { sessionId: 'c', active: false, status: 'ended' },
    ];
    const running = runningRentals(local, listed);
    expect(running.map((r) => r.sessionId)).toEqual(['a', 'd']);
    expect(stillBillingText(running)).toBe('2 GPUs are still running and billing $1.48/hr.');
    expect(stillBillingText(running.slice(0, 1))).toBe('1 GPU is still running and billing $0.74/hr.');
  });
});

describe('a time limit', () => {
  it('warns five minutes before with both choices, then releases once when reached', async () => {
    const w = setup();
    w.book.set(newLimit('nb-1', 'time', 3, T0));
    await w.at(T0 + 3 * HOUR_MS - WARN_MS - 1);
    expect(w.notices).toHaveLength(0);
    expect(w.watch.banner('nb-1')).toBeNull();

    await w.at(T0 + 3 * HOUR_MS - WARN_MS);
    expect(w.watch.banner('nb-1')?.kind).toBe('warn');
    expect(w.notices).toHaveLength(1);
    expect(w.notices[0].buttons).toEqual([
      { label: 'Keep it running', target: KEEP_TARGET + 'nb-1' },
      { label: 'Release now', target: RELEASE_TARGET + 'nb-1' },
    ]);
    // Later checks in the same window do not repeat the notice.
    await w.at(T0 + 3 * HOUR_MS - MIN);
    expect(w.notices).toHaveLength(1);
    expect(w.release).not.toHaveBeenCalled();

    await w.at(T0 + 3 * HOUR_MS);
    expect(w.release).toHaveBeenCalledTimes(1);
    expect(w.notices.at(-1)?.title).toBe('RTX 4090 was released');
    expect(w.book.limit('nb-1')).toBeNull();
    expect(w.watch.banner('nb-1')).toBeNull();
  });

  it('"Keep it running" extends by the same amount and warns again before the new end', async () => {
    const w = setup();
    w.book.set(newLimit('nb-1', 'time', 1, T0));
    await w.at(T0 + HOUR_MS - 2 * MIN);
    w.watch.keep('nb-1');
    expect(w.book.limit('nb-1')?.cap).toBe(T0 + 2 * HOUR_MS);
    expect(w.watch.banner('nb-1')).toBeNull();

    await w.at(T0 + HOUR_MS + MIN);
    expect(w.release).not.toHaveBeenCalled();
    await w.at(T0 + 2 * HOUR_MS - 4 * MIN);
    expect(w.notices.filter((n) => n.buttons?.length === 2)).toHaveLength(2);
    await w.at(T0 + 2 * HOUR_MS);
    expect(w.release).toHaveBeenCalledTimes(1);
  });

  it('"Release now" releases before the limit', async () => {
    const w = setup();
    w.book.set(newLimit('nb-1', 'time', 1, T0));
    await w.at(T0 + HOUR_MS - 3 * MIN);
    await w.watch.releaseNow('nb-1');
    expect(w.release).toHaveBeenCalledTimes(1);
    expect(w.book.limit('nb-1')).toBeNull();
  });
});

describe('a spend limit', () => {
  it("follows the marketplace's figure, else time × rate", async () => {
    const w = setup();
    w.book.set(newLimit('nb-1', 'spend', 5, T0));
    // $4.95 spent and $0.74/hr: five more minutes cost about $0.06, so it warns.
    await w.at(T0 + MIN, [rental({ spentUsd: 4.95 })]);
    expect(w.watch.banner('nb-1')?.kind).toBe('warn');
    await w.at(T0 + 2 * MIN, [rental({ spentUsd: 5 })]);
    expect(w.release).toHaveBeenCalledTimes(1);

    // Without a figure from the marketplace: $1 at $1/hr is reached after an hour.
    const v = setup();
    v.book.set(newLimit('nb-1', 'spend', 1, T0));
    await v.at(T0 + HOUR_MS - 6 * MIN, [rental({ rate: 1 })]);
    expect(v.watch.banner('nb-1')).toBeNull();
    await v.at(T0 + HOUR_MS, [rental({ rate: 1 })]);
    expect(v.release).toHaveBeenCalledTimes(1);
  });

  it('extends a spend limit by its amount', async () => {
    const w = setup();
    w.book.set(newLimit('nb-1', 'spend', 2, T0));
    await w.at(T0 + MIN, [rental({ spentUsd: 1.99 })]);
    w.watch.keep('nb-1');
    expect(w.book.limit('nb-1')?.cap).toBe(4);
  });
});

describe('a release that fails', () => {
  it('stays on the banner, tells once, and is tried again a minute later', async () => {
    let answer: ReleaseOutcome = { released: false, error: '503 Service Unavailable' };
    const w = setup({ release: async () => answer });
    w.book.set(newLimit('nb-1', 'time', 1, T0));
    await w.at(T0 + HOUR_MS);
    expect(w.release).toHaveBeenCalledTimes(1);
    expect(w.watch.banner('nb-1')).toMatchObject({ kind: 'failed', error: '503 Service Unavailable' });
    expect(w.notices.at(-1)?.title).toBe('RTX 4090 could not be released');
    expect(w.book.limit('nb-1')).not.toBeNull();

    await w.at(T0 + HOUR_MS + RETRY_MS - 1);
    expect(w.release).toHaveBeenCalledTimes(1);
    await w.at(T0 + HOUR_MS + RETRY_MS);
    expect(w.release).toHaveBeenCalledTimes(2);
    expect(w.notices.filter((n) => n.title.endsWith('could not be released'))).toHaveLength(1);

    answer = { released: true, error: null };
    await w.at(T0 + HOUR_MS + 2 * RETRY_MS);
    expect(w.release).toHaveBeenCalledTimes(3);
    expect(w.watch.banner('nb-1')).toBeNull();
    expect(w.book.limit('nb-1')).toBeNull();
  });

  it('never starts a second release while one is under way', async () => {
    let finish!: (o: ReleaseOutcome) => void;
    const w = setup({ release: () => new Promise((resolve) => (finish = resolve)) });
    w.book.set(newLimit('nb-1', 'time', 1, T0));
    await w.at(T0 + HOUR_MS);
    await w.at(T0 + HOUR_MS + 5 * RETRY_MS);
    expect(w.watch.banner('nb-1')?.kind).toBe('releasing');
    expect(w.release).toHaveBeenCalledTimes(1);
    finish({ released: true, error: null });
  });
});

describe('a restart in between', () => {
  it('keeps the limit: a new watch on the kept book warns and releases on time', async () => {
    const before = setup();
    before.book.set(newLimit('nb-1', 'time', 2, T0));
    await before.at(T0 + HOUR_MS);

    const after = setup({ text: before.kept() });
    await after.at(T0 + 2 * HOUR_MS - 4 * MIN);
    expect(after.watch.banner('nb-1')?.kind).toBe('warn');
    await after.at(T0 + 2 * HOUR_MS);
    expect(after.release).toHaveBeenCalledTimes(1);
  });

  it('releases at the first check a limit that passed while the program was closed', async () => {
    const before = setup();
    before.book.set(newLimit('nb-1', 'time', 1, T0));
    const after = setup({ text: before.kept() });
    await after.at(T0 + 5 * HOUR_MS);
    expect(after.release).toHaveBeenCalledTimes(1);
  });

  it('does not remind again of a period already reminded of', async () => {
    const before = setup();
    await before.at(T0 + 4 * HOUR_MS + MIN);
    expect(before.notices).toHaveLength(1);
    const after = setup({ text: before.kept() });
    await after.at(T0 + 5 * HOUR_MS);
    expect(after.notices).toHaveLength(0);
    await after.at(T0 + 8 * HOUR_MS);
    expect(after.notices).toHaveLength(1);
  });
});

describe('reminders and rentals without a rule', () => {
  it('remind after every period with the cost so far, and never release', async () => {
    const w = setup();
    await w.at(T0 + 4 * HOUR_MS - 1);
    expect(w.notices).toHaveLength(0);
    await w.at(T0 + 4 * HOUR_MS);
    expect(w.notices[0]).toMatchObject({
      title: 'RTX 4090 has run for 4 hours',
      body: 'It has cost $2.96 so far and still bills $0.74/hr.',
    });
    await w.at(T0 + 7 * HOUR_MS);
    expect(w.notices).toHaveLength(1);

    w.book.setRemindHours(2);
    await w.at(T0 + 8 * HOUR_MS);
    expect(w.notices.at(-1)?.title).toBe('RTX 4090 has run for 8 hours');
    await w.at(T0 + 72 * HOUR_MS);
    expect(w.release).not.toHaveBeenCalled();
  });

  it('stay quiet when the period is 0 (off)', async () => {
    const w = setup();
    w.book.setRemindHours(0);
    await w.at(T0 + 30 * HOUR_MS);
    expect(w.notices).toHaveLength(0);
  });
});
