// The lifecycle of one rental, shared by the session panel, the workstation panel and the play
// screen: the balance check and the start, status polling, the billing tick, pause and resume,
// the release, and a cancel that never leaves a GPU rented behind.
//
// Every asynchronous step belongs to a run (one start, one reattach). Its answers carry the run's
// number, and the reducer drops answers of any other run: that is the only way a stale answer is
// dropped. Polling and the tick are effects of the phase, so a view that is removed stops its
// timers and a view mounted again picks them up where they were.
import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { type Answer, apiGet, apiPost, errorMember } from '../../lib/api';
import { registerReleaser } from '../../state/rentals/release';
import {
  endSession,
  type EndOutcome,
  lowBalanceRefusal,
  num,
  readBalance,
  sessionPath,
  startRefusalText,
  str,
} from './market';

export const TICK_MS = 15000;

export type RentalPhase =
  'idle' | 'checking' | 'starting' | 'waiting' | 'live' | 'paused' | 'ending' | 'ended' | 'failed';

export interface RentalState {
  phase: RentalPhase;
  /** The phase an unconfirmed end returns to. */
  before: RentalPhase;
  run: number;
  /** A rental may exist on the marketplace, so leaving means releasing it. */
  rented: boolean;
  /** The start was cancelled while its request was under way. */
  cancelled: boolean;
  reattached: boolean;
  /** A reattached session has answered at least once, so its state is known. */
  known: boolean;
  error: string;
  status: string;
  pct: number | null;
  gpu: string;
  rate: number;
  /** When the live or paused phase began (milliseconds). */
  since: number;
  balance: number | null;
  spent: number;
  storageRate: number;
  endReason: string | null;
  /** What the user is told after a cancelled start was answered. */
  notice: string;
  /** The next poll number. */
  poll: number;
  busy: boolean;
  pauseMessage: string;
}

export type RentalEvent =
  | { type: 'check'; run: number; status: string }
  | { type: 'reattach'; run: number; status: string }
  | { type: 'balance'; run: number; balance: number | null }
  | { type: 'starting'; run: number; status: string }
  | { type: 'accepted'; run: number; gpu: string | null; rate: number | null; status: string }
  | { type: 'refused'; run: number; text: string; rented: boolean }
  | { type: 'cancel'; run: number; status: string; next: number }
  | { type: 'settled'; run: number; text: string; rented: boolean }
  | { type: 'progress'; run: number; n: number; status: string; pct: number | null }
  | { type: 'live'; run: number; gpu: string | null; status: string | null; at: number; spent?: number | null }
  | { type: 'found-paused'; run: number; gpu: string | null; storageRate: number; at: number }
  | { type: 'found-ended'; run: number; gpu: string | null; reason: string }
  | { type: 'ending'; run: number }
  | { type: 'fail'; run: number; text: string }
  | { type: 'end-answer'; run: number; ended: boolean; text: string; notice?: string }
  | { type: 'tick'; run: number; balance: number | null; spent: number | null; endReason: string | null }
  | { type: 'busy'; run: number; busy: boolean; message: string }
  | { type: 'paused'; run: number; storageRate: number; at: number }
  | { type: 'resumed'; run: number; status: string }
  | { type: 'balance-read'; run: number; balance: number | null };

export function initialRental(gpu: string, rate: number, reattached: boolean): RentalState {
  return {
    phase: 'idle',
    before: 'idle',
    run: 0,
    rented: reattached,
    cancelled: false,
    reattached,
    known: false,
    error: '',
    status: '',
    pct: null,
    gpu,
    rate,
    since: 0,
    balance: null,
    spent: 0,
    storageRate: 0,
    endReason: null,
    notice: '',
    poll: 0,
    busy: false,
    pauseMessage: '',
  };
}

const failed = (s: RentalState, text: string): RentalState => ({
  ...s,
  phase: 'failed',
  error: text,
  status: '',
  pct: null,
});

export function rentalReducer(s: RentalState, e: RentalEvent): RentalState {
  // A new run replaces whatever ran before; anything else must belong to the current run.
  if (e.type === 'check') {
    return {
      ...s,
      phase: 'checking',
      run: e.run,
      rented: false,
      cancelled: false,
      error: '',
      status: e.status,
      pct: null,
      spent: 0,
      endReason: null,
      notice: '',
      poll: 0,
    };
  }
  if (e.type === 'reattach') return { ...s, phase: 'waiting', run: e.run, rented: true, status: e.status, poll: 0 };
  if (e.run !== s.run) return s;
  switch (e.type) {
    case 'balance':
      return e.balance === null ? s : { ...s, balance: e.balance };
    case 'balance-read':
      return e.balance === null ? s : { ...s, balance: e.balance };
    case 'starting':
      // The request may reach the marketplace from here on.
      return s.phase === 'checking' ? { ...s, phase: 'starting', rented: true, status: e.status } : s;
    case 'accepted':
      if (s.phase !== 'starting') return s;
      return {
        ...s,
        phase: 'waiting',
        gpu: e.gpu ?? s.gpu,
        rate: e.rate ?? s.rate,
        status: e.status,
        poll: 0,
      };
    case 'refused':
      if (s.cancelled) return { ...s, phase: 'ended', rented: false, status: '' };
      return { ...failed(s, e.text), rented: e.rented };
    case 'cancel':
      if (s.phase === 'checking' || (!s.rented && (s.phase === 'failed' || s.phase === 'idle'))) {
        return { ...s, phase: 'ended', run: e.next, rented: false, status: '', error: '' };
      }
      if (s.phase === 'starting')
        return { ...s, phase: 'ending', before: 'starting', cancelled: true, status: e.status };
      return s;
    case 'progress':
      if (s.phase !== 'waiting') return s;
      return { ...s, poll: e.n + 1, status: e.status, pct: e.pct, known: true };
    case 'live':
      if (s.phase !== 'waiting') return s;
      return {
        ...s,
        phase: 'live',
        gpu: e.gpu ?? s.gpu,
        status: e.status ?? '',
        pct: null,
        since: e.at,
        spent: e.spent ?? s.spent,
        known: true,
      };
    case 'found-paused':
      if (s.phase !== 'waiting') return s;
      return {
        ...s,
        phase: 'paused',
        gpu: e.gpu ?? s.gpu,
        storageRate: e.storageRate,
        since: e.at,
        spent: 0,
        status: '',
        pct: null,
        known: true,
      };
    case 'found-ended':
      if (s.phase !== 'waiting') return s;
      return { ...s, phase: 'live', gpu: e.gpu ?? s.gpu, endReason: e.reason, status: '', pct: null, known: true };
    case 'ending':
      if (s.phase === 'ending') return s;
      return { ...s, phase: 'ending', before: s.phase };
    case 'fail':
      return failed(s, e.text);
    case 'settled':
      return { ...failed(s, e.text), rented: e.rented };
    case 'end-answer': {
      if (s.phase !== 'ending') return s;
      if (e.ended)
        return {
          ...s,
          phase: 'ended',
          rented: false,
          endReason: s.endReason ?? 'ended',
          notice: e.notice ?? '',
          status: '',
        };
      // Still rented: a live or paused view stays as it was; before that the text takes the
      // place of the status, and the main button tries the release again.
      if (s.before === 'live' || s.before === 'paused') return { ...s, phase: s.before };
      return failed(s, e.text);
    }
    case 'tick': {
      if (s.phase !== 'live' && s.phase !== 'paused' && s.phase !== 'ending') return s;
      return {
        ...s,
        balance: e.balance ?? s.balance,
        spent: e.spent ?? s.spent,
        endReason: s.endReason ?? e.endReason,
      };
    }
    case 'busy':
      return { ...s, busy: e.busy, pauseMessage: e.message };
    case 'paused':
      if (s.phase !== 'live') return s;
      return { ...s, phase: 'paused', storageRate: e.storageRate, since: e.at, spent: 0, pauseMessage: '' };
    case 'resumed':
      if (s.phase !== 'paused') return s;
      return { ...s, phase: 'waiting', status: e.status, pauseMessage: '', poll: 0, pct: null };
  }
  return s;
}

/** What one status answer means to the view. */
export type StatusReading =
  | { kind: 'progress'; status: string; pct: number | null }
  | { kind: 'live'; gpu: string | null; status: string | null };

export interface FailurePolicy {
  /** False keeps the GPU rented (a build switch for inspecting failed machines). */
  release: boolean;
  text: (released: boolean) => string;
}

export interface RentalConfig {
  sessionId: string;
  /** Reattaching to a running session: no start, polling at once. */
  reattach: boolean;
  gpu: string;
  rate: number;
  token: () => string;
  pollMs: number;
  maxPolls: number;
  reconnectingStatus: string;
  checkingStatus: string;
  startingStatus: string;
  /** The start request's body. */
  startBody: () => Record<string, unknown>;
  noCapacity: string;
  startFailed: string;
  /** Status once the start was accepted; the view may keep members of the answer. */
  accepted: (body: Record<string, unknown>) => string;
  /** A paused session found when polling is shown paused (only views that pause). */
  canPause: boolean;
  readStatus: (body: Record<string, unknown>, n: number) => StatusReading;
  /** Runs once the rental is live, for a status answer of the current run. */
  onLive?: (body: Record<string, unknown>) => void;
  failure: (body: Record<string, unknown>) => FailurePolicy;
  giveUp: FailurePolicy;
  releaseFailed: string;
  onRegister?: (sessionId: string) => void;
  /** The tick found the session over (already stopped by then). */
  onTickEnded?: () => Promise<void> | void;
  /** A release the marketplace confirmed, or a cancel with nothing to release. */
  onClosed?: () => void;
}

export const CANCELLING = 'Cancelling — the GPU is released as soon as the marketplace answers the start…';
export const CANCELLED = 'Start cancelled. The GPU was released before it was used.';
export const CANCEL_UNCONFIRMED =
  'The start was cancelled, but the GPU release is not yet confirmed. Retry to avoid continued billing.';

interface Run {
  id: number;
}

export interface Rental {
  state: RentalState;
  now: number;
  start: () => Promise<void>;
  /** The way out of the connecting and error views. */
  cancel: () => Promise<void>;
  release: () => Promise<EndOutcome>;
  pause: (confirm: () => Promise<boolean>) => Promise<void>;
  resume: () => Promise<void>;
}

export function useRental(config: RentalConfig, autoStart: boolean): Rental {
  const [state, dispatch] = useReducer(rentalReducer, undefined, () =>
    initialRental(config.gpu, config.rate, config.reattach),
  );
  // The latest configuration, so timers and answers never use a stale token or callback.
  const cfg = useRef(config);
  cfg.current = config;
  const runs = useRef(0);
  // The run under way with what it needs after the view has gone: a cancelled start is still
  // released when its answer comes.
  const current = useRef<Run & { cancelled: boolean }>({ id: 0, cancelled: false });
  const releasing = useRef(false);

  const newRun = () => {
    current.current = { id: ++runs.current, cancelled: false };
    return current.current;
  };

  const end = useCallback(async (run: number, notice?: string): Promise<EndOutcome> => {
    dispatch({ type: 'ending', run });
    const out = await endSession(cfg.current.sessionId, cfg.current.token());
    const text = notice ? CANCEL_UNCONFIRMED : (out.error ?? cfg.current.releaseFailed);
    dispatch({ type: 'end-answer', run, ended: out.ended, text, notice });
    return { ended: out.ended, error: out.ended ? null : text };
  }, []);

  const start = useCallback(async () => {
    const c = cfg.current;
    const run = newRun();
    if (c.reattach) {
      dispatch({ type: 'reattach', run: run.id, status: c.reconnectingStatus });
      return;
    }
    dispatch({ type: 'check', run: run.id, status: c.checkingStatus });
    const balance = await readBalance(c.token());
    if (run !== current.current) return;
    dispatch({ type: 'balance', run: run.id, balance });
    const refusal = lowBalanceRefusal(balance);
    if (refusal) {
      dispatch({ type: 'refused', run: run.id, text: refusal, rented: false });
      return;
    }
    c.onRegister?.(c.sessionId);
    dispatch({ type: 'starting', run: run.id, status: c.startingStatus });
    let answer: Answer;
    try {
      answer = await apiPost('/sessions/start', cfg.current.token(), c.startBody());
    } catch (err) {
      // The request may have reached the marketplace: leaving still releases.
      if (run.cancelled) await end(run.id, CANCELLED);
      else dispatch({ type: 'refused', run: run.id, text: errorText(err), rented: true });
      return;
    }
    if (!answer.ok) {
      dispatch({
        type: 'refused',
        run: run.id,
        text: startRefusalText(answer, c.noCapacity, c.startFailed),
        rented: false,
      });
      if (run.cancelled) cfg.current.onClosed?.();
      return;
    }
    if (run.cancelled) {
      // Rented after the user let go of it: give it back at once.
      await end(run.id, CANCELLED);
      return;
    }
    const status = c.accepted(answer.body);
    dispatch({ type: 'accepted', run: run.id, gpu: str(answer.body.gpu), rate: num(answer.body.ratePerHrUsd), status });
  }, [end]);

  const release = useCallback(async (): Promise<EndOutcome> => {
    if (releasing.current) return { ended: false, error: null };
    releasing.current = true;
    try {
      const out = await end(current.current.id);
      if (out.ended) {
        cfg.current.onClosed?.();
      }
      return out;
    } finally {
      releasing.current = false;
    }
  }, [end]);

  const cancel = useCallback(async () => {
    const run = current.current;
    if (state.phase === 'starting') {
      run.cancelled = true;
      dispatch({ type: 'cancel', run: run.id, status: CANCELLING, next: run.id });
      return;
    }
    if (state.phase === 'checking' || !state.rented) {
      // Nothing was rented: the balance answer, if any, is dropped with this run.
      dispatch({ type: 'cancel', run: run.id, status: '', next: newRun().id });
      cfg.current.onClosed?.();
      return;
    }
    if (state.phase === 'ending') return;
    await release();
  }, [state.phase, state.rented, release]);

  const pause = useCallback(
    async (confirm: () => Promise<boolean>) => {
      if (state.phase !== 'live' || state.busy || !cfg.current.canPause) return;
      if (!(await confirm())) return;
      const run = current.current.id;
      dispatch({ type: 'busy', run, busy: true, message: 'Pausing the GPU…' });
      const c = cfg.current;
      try {
        const answer = await apiPost(sessionPath(c.sessionId, '/pause'), c.token());
        if (!answer.ok || !answer.body.paused) {
          dispatch({ type: 'busy', run, busy: false, message: errorMember(answer.body) ?? 'Could not pause the GPU.' });
          return;
        }
        dispatch({ type: 'paused', run, storageRate: num(answer.body.storagePerHrUsd) ?? 0, at: Date.now() });
        dispatch({ type: 'busy', run, busy: false, message: '' });
        dispatch({ type: 'balance-read', run, balance: await readBalance(c.token()) });
      } catch (err) {
        dispatch({ type: 'busy', run, busy: false, message: errorText(err) });
      }
    },
    [state.phase, state.busy],
  );

  const resume = useCallback(async () => {
    if (state.phase !== 'paused' || state.busy) return;
    const run = current.current.id;
    const c = cfg.current;
    dispatch({ type: 'busy', run, busy: true, message: 'Resuming \u2014 starting the GPU…' });
    try {
      const answer = await apiPost(sessionPath(c.sessionId, '/resume'), c.token());
      if (!answer.ok || !answer.body.resuming) {
        dispatch({ type: 'busy', run, busy: false, message: errorMember(answer.body) ?? 'Could not resume the GPU.' });
        return;
      }
      dispatch({ type: 'resumed', run, status: 'Restarting the GPU… (~1–2 min)' });
      dispatch({ type: 'busy', run, busy: false, message: '' });
    } catch (err) {
      dispatch({ type: 'busy', run, busy: false, message: errorText(err) });
    }
  }, [state.phase, state.busy]);

  // While something is rented, the close question and limits release it through this lifecycle,
  // so the view shows the release as its own.
  const holdsRental = state.rented && state.phase !== 'ended';
  useEffect(() => {
    if (!holdsRental) return;
    return registerReleaser(cfg.current.sessionId, release);
  }, [holdsRental, release]);

  // Development renders mount twice; a second start would rent a second GPU.
  const begun = useRef(false);
  useEffect(() => {
    if (!autoStart || begun.current) return;
    begun.current = true;
    void start();
  }, [autoStart, start]);

  // Polling while waiting, from the poll that is due.
  const waiting = state.phase === 'waiting';
  const run = state.run;
  useEffect(() => {
    if (!waiting) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const settle = async (policy: FailurePolicy) => {
      if (!policy.release) {
        // Kept for inspection on purpose: leaving the view does not release it.
        dispatch({ type: 'settled', run, text: policy.text(false), rented: false });
        return;
      }
      dispatch({ type: 'ending', run });
      const out = await endSession(cfg.current.sessionId, cfg.current.token());
      // Released or not, the view shows why it stopped; a release left unconfirmed stays rented.
      dispatch({ type: 'settled', run, text: policy.text(out.ended), rented: !out.ended });
    };
    const poll = async (n: number): Promise<void> => {
      const c = cfg.current;
      if (n > c.maxPolls) {
        await settle(c.giveUp);
        return;
      }
      try {
        const answer = await apiGet(sessionPath(c.sessionId), c.token());
        if (stopped) return;
        if (answer.ok && readAnswer(answer.body, n)) return;
      } catch {
        // Polled again below.
      }
      if (!stopped) timer = setTimeout(() => void poll(n + 1), cfg.current.pollMs);
    };
    const showBalance = async () => {
      const balance = await readBalance(cfg.current.token()).catch(() => null);
      if (!stopped && balance !== null) dispatch({ type: 'balance-read', run, balance });
    };
    /** True when polling is over. */
    const readAnswer = (b: Record<string, unknown>, n: number): boolean => {
      const c = cfg.current;
      // A session found already over or paused (a reattach) is shown as it is: waiting for it
      // to boot would end in releasing it, a paused one with its data.
      if (b.status === 'ended') {
        dispatch({ type: 'found-ended', run, gpu: str(b.gpu), reason: str(b.endReason) ?? 'ended' });
        return true;
      }
      if (b.status === 'paused' && c.canPause) {
        if (c.reattach) void showBalance();
        dispatch({
          type: 'found-paused',
          run,
          gpu: str(b.gpu),
          storageRate: num(b.storagePerHrUsd) ?? 0,
          at: Date.now(),
        });
        return true;
      }
      if (b.status === 'failed') {
        void settle(c.failure(b));
        return true;
      }
      const reading = c.readStatus(b, n);
      if (reading.kind === 'live') {
        // A rental found running (reattached) shows what it has run and spent, and its credits,
        // from the marketplace rather than from this view's own start.
        const created = c.reattach ? Date.parse(str(b.createdAt) ?? '') : NaN;
        dispatch({
          type: 'live',
          run,
          gpu: reading.gpu,
          status: reading.status,
          at: Number.isFinite(created) && created <= Date.now() ? created : Date.now(),
          spent: num(b.spentUsd),
        });
        if (c.reattach) void showBalance();
        c.onLive?.(b);
        return true;
      }
      dispatch({ type: 'progress', run, n, status: reading.status, pct: reading.pct });
      return false;
    };
    void poll(state.poll);
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
    // The due poll is read when polling (re)starts, not on every answer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [waiting, run]);

  // The billing tick while live or paused and not over; a pause starts it afresh.
  const ticking = (state.phase === 'live' || state.phase === 'paused') && state.endReason === null;
  const since = state.since;
  useEffect(() => {
    if (!ticking) return;
    let stopped = false;
    const timer = setInterval(() => {
      const c = cfg.current;
      void apiPost(sessionPath(c.sessionId, '/tick'), c.token())
        .then(async (answer) => {
          if (stopped) return;
          const b = answer.body;
          const over = b.ended ? (str(b.reason) ?? 'credits-exhausted') : null;
          dispatch({ type: 'tick', run, balance: num(b.balanceUsd), spent: num(b.spentUsd), endReason: over });
          if (over) await cfg.current.onTickEnded?.();
        })
        .catch(() => {
          // The next tick tries again.
        });
    }, TICK_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [ticking, run, since]);

  // The clock of the live and paused views.
  const [now, setNow] = useState(() => Date.now());
  const clock = state.phase === 'live' || state.phase === 'paused';
  useEffect(() => {
    if (!clock) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [clock, since]);

  return { state, now, start, cancel, release, pause, resume };
}
