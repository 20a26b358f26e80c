import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, jsonResponse } from '../../test/fakes';
import { stubMarket } from '../../test/market';
import {
  CANCEL_UNCONFIRMED,
  CANCELLED,
  initialRental,
  type RentalConfig,
  type RentalEvent,
  type RentalState,
  rentalReducer,
  useRental,
} from './useRental';

const base = (over: Partial<RentalState> = {}): RentalState => ({
  ...initialRental('RTX 4090', 0.6, false),
  run: 1,
  ...over,
});

describe('the rental lifecycle, phase by event', () => {
  it.each<[string, Partial<RentalState>, RentalEvent, Partial<RentalState>]>([
    [
      'a start checks the credits first',
      { phase: 'idle', run: 0 },
      { type: 'check', run: 2, status: 'Checking' },
      { phase: 'checking', run: 2, rented: false },
    ],
    [
      'a new start forgets the last end',
      { phase: 'ended', endReason: 'ended', notice: 'x', spent: 3 },
      { type: 'check', run: 2, status: '' },
      { phase: 'checking', endReason: null, notice: '', spent: 0 },
    ],
    [
      'from the start request on, a rental may exist',
      { phase: 'checking' },
      { type: 'starting', run: 1, status: 'Renting' },
      { phase: 'starting', rented: true },
    ],
    [
      'an accepted start waits',
      { phase: 'starting', rented: true },
      { type: 'accepted', run: 1, gpu: 'H100', rate: 2, status: 'Booting' },
      { phase: 'waiting', gpu: 'H100', rate: 2, poll: 0 },
    ],
    [
      'a refused start rents nothing',
      { phase: 'starting', rented: true },
      { type: 'refused', run: 1, text: 'No', rented: false },
      { phase: 'failed', error: 'No', rented: false },
    ],
    [
      'a start that threw may have rented',
      { phase: 'starting', rented: true },
      { type: 'refused', run: 1, text: 'net', rented: true },
      { phase: 'failed', rented: true },
    ],
    [
      'an answer of another run is dropped',
      { phase: 'starting', rented: true },
      { type: 'accepted', run: 7, gpu: null, rate: null, status: '' },
      { phase: 'starting' },
    ],
    [
      'cancel while checking ends at once, dropping the balance',
      { phase: 'checking' },
      { type: 'cancel', run: 1, status: '', next: 2 },
      { phase: 'ended', run: 2, rented: false },
    ],
    [
      'cancel during the start request waits for its answer',
      { phase: 'starting', rented: true },
      { type: 'cancel', run: 1, status: 'Cancelling', next: 1 },
      { phase: 'ending', before: 'starting', cancelled: true },
    ],
    [
      'a cancelled start that was refused has ended',
      { phase: 'ending', before: 'starting', cancelled: true, rented: true },
      { type: 'refused', run: 1, text: 'No', rented: false },
      { phase: 'ended', rented: false },
    ],
    [
      'a cancelled start that was released tells the user',
      { phase: 'ending', before: 'starting', cancelled: true, rented: true },
      { type: 'end-answer', run: 1, ended: true, text: '', notice: CANCELLED },
      { phase: 'ended', notice: CANCELLED, rented: false },
    ],
    [
      'an unconfirmed end of a cancelled start fails, still rented',
      { phase: 'ending', before: 'starting', cancelled: true, rented: true },
      { type: 'end-answer', run: 1, ended: false, text: CANCEL_UNCONFIRMED },
      { phase: 'failed', error: CANCEL_UNCONFIRMED, rented: true },
    ],
    [
      'progress counts the polls',
      { phase: 'waiting' },
      { type: 'progress', run: 1, n: 4, status: 'Booting', pct: 10 },
      { poll: 5, pct: 10, known: true },
    ],
    [
      'ready goes live',
      { phase: 'waiting' },
      { type: 'live', run: 1, gpu: null, status: 'Attaching', at: 5 },
      { phase: 'live', since: 5, gpu: 'RTX 4090' },
    ],
    [
      'a session found paused is shown paused',
      { phase: 'waiting' },
      { type: 'found-paused', run: 1, gpu: null, storageRate: 0.01, at: 9 },
      { phase: 'paused', storageRate: 0.01 },
    ],
    [
      'a session found over is shown ended',
      { phase: 'waiting' },
      { type: 'found-ended', run: 1, gpu: null, reason: 'credits-exhausted' },
      { phase: 'live', endReason: 'credits-exhausted' },
    ],
    [
      'a tick brings the figures',
      { phase: 'live' },
      { type: 'tick', run: 1, balance: 4, spent: 1, endReason: null },
      { balance: 4, spent: 1, endReason: null },
    ],
    [
      'a tick can end it',
      { phase: 'live' },
      { type: 'tick', run: 1, balance: null, spent: null, endReason: 'credits-exhausted' },
      { phase: 'live', endReason: 'credits-exhausted' },
    ],
    ['a release in progress', { phase: 'live' }, { type: 'ending', run: 1 }, { phase: 'ending', before: 'live' }],
    [
      'a confirmed release ends it',
      { phase: 'ending', before: 'live', rented: true },
      { type: 'end-answer', run: 1, ended: true, text: '' },
      { phase: 'ended', rented: false, endReason: 'ended' },
    ],
    [
      'an unconfirmed release of a live session keeps it live',
      { phase: 'ending', before: 'live', rented: true },
      { type: 'end-answer', run: 1, ended: false, text: 'Retry' },
      { phase: 'live', rented: true },
    ],
    [
      'an unconfirmed release while waiting shows its text',
      { phase: 'ending', before: 'waiting', rented: true },
      { type: 'end-answer', run: 1, ended: false, text: 'Retry' },
      { phase: 'failed', error: 'Retry', rented: true },
    ],
    [
      'pause from live',
      { phase: 'live', spent: 2 },
      { type: 'paused', run: 1, storageRate: 0.02, at: 3 },
      { phase: 'paused', spent: 0, since: 3 },
    ],
    [
      'resume polls again from 0',
      { phase: 'paused', poll: 9 },
      { type: 'resumed', run: 1, status: 'Restarting' },
      { phase: 'waiting', poll: 0 },
    ],
    [
      'a failure after polling keeps what is still rented',
      { phase: 'ending', before: 'waiting', rented: true },
      { type: 'settled', run: 1, text: 'gone', rented: false },
      { phase: 'failed', rented: false },
    ],
  ])('%s', (_label, from, event, expected) => {
    expect(rentalReducer(base(from), event)).toMatchObject(expected);
  });
});

const flush = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });

function config(over: Partial<RentalConfig> = {}): RentalConfig {
  return {
    sessionId: 'nb-1',
    reattach: false,
    gpu: 'RTX 4090',
    rate: 0.6,
    token: () => 'tok',
    pollMs: 1500,
    maxPolls: 480,
    reconnectingStatus: 'Reconnecting',
    checkingStatus: '',
    startingStatus: 'Renting',
    startBody: () => ({ sessionId: 'nb-1' }),
    noCapacity: 'busy',
    startFailed: 'failed',
    accepted: () => 'Booting',
    canPause: true,
    readStatus: () => ({ kind: 'progress', status: 'Booting', pct: null }),
    failure: () => ({ release: true, text: () => 'failed' }),
    giveUp: { release: true, text: () => 'gave up' },
    releaseFailed: 'Retry',
    ...over,
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('a start the user cancelled', () => {
  it.each([
    ['accepted', jsonResponse({ ok: true }), 1],
    ['refused', jsonResponse({ error: 'no' }, 503), 0],
  ])('is released at once when it is %s after the cancel, even with the view gone', async (_label, answer, ends) => {
    const started = deferred<Response>();
    const m = stubMarket((c) =>
      c.path === '/sessions/start'
        ? started.promise
        : c.path.endsWith('/end')
          ? jsonResponse({ ended: true })
          : undefined,
    );
    const onClosed = vi.fn();
    const { result, unmount } = renderHook(() => useRental(config({ onClosed }), true));
    await flush();
    expect(result.current.state.phase).toBe('starting');
    await act(() => result.current.cancel());
    expect(result.current.state.phase).toBe('ending');
    expect(result.current.state.status).toMatch(/^Cancelling/);
    unmount();
    started.resolve(answer);
    await flush();
    expect(m.called('POST', '/sessions/nb-1/end')).toHaveLength(ends);
    expect(m.calls.filter((c) => c.method === 'GET' && c.path === '/sessions/nb-1')).toHaveLength(0);
  });

  it('tells the user the GPU was released, and says so when the release is not confirmed', async () => {
    const started = deferred<Response>();
    let endOk = true;
    stubMarket((c) =>
      c.path === '/sessions/start'
        ? started.promise
        : c.path.endsWith('/end')
          ? jsonResponse(endOk ? { ended: true } : { error: 'busy' }, endOk ? 200 : 502)
          : undefined,
    );
    const { result } = renderHook(() => useRental(config(), true));
    await flush();
    await act(() => result.current.cancel());
    endOk = false;
    started.resolve(jsonResponse({ ok: true }));
    await flush();
    expect(result.current.state).toMatchObject({ phase: 'failed', error: CANCEL_UNCONFIRMED, rented: true });
    endOk = true;
    await act(() => result.current.cancel());
    expect(result.current.state.phase).toBe('ended');
  });

  it('while the credits are read, leaves without any start request', async () => {
    const credits = deferred<Response>();
    const m = stubMarket((c) => (c.path === '/credits' ? credits.promise : undefined));
    const onClosed = vi.fn();
    const { result } = renderHook(() => useRental(config({ onClosed }), true));
    await flush();
    await act(() => result.current.cancel());
    expect(onClosed).toHaveBeenCalled();
    credits.resolve(jsonResponse({ balanceUsd: 10 }));
    await flush();
    expect(m.called('POST', '/sessions/start')).toHaveLength(0);
    expect(result.current.state.phase).toBe('ended');
  });
});

describe('releasing', () => {
  it('counts an end answered "no such session" as released, so Back leaves a start that never arrived', async () => {
    const m = stubMarket((c) => {
      if (c.path === '/sessions/start') throw new TypeError('Failed to fetch');
      if (c.path.endsWith('/end')) return jsonResponse({ error: 'no such session' }, 404);
      return undefined;
    });
    const onClosed = vi.fn();
    const { result } = renderHook(() => useRental(config({ onClosed }), true));
    await flush();
    expect(result.current.state).toMatchObject({ phase: 'failed', rented: true });
    await act(() => result.current.cancel());
    expect(m.called('POST', '/sessions/nb-1/end')).toHaveLength(1);
    expect(onClosed).toHaveBeenCalled();
    expect(result.current.state.phase).toBe('ended');
  });
});
