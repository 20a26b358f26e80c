// Ties the running rentals to the program: the close question (window close, quit, sign-out),
// limits and reminders with their notices, and the notices' buttons. One for the whole shell,
// inside the sessions store.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { isDesktop, listen, shell } from '../../bridge';
import { onNoticeClick } from '../../bridge/noticeClicks';
import { CloseQuestion, type CloseAnswer } from '../../components/CloseQuestion';
import { useTokenRef } from '../auth';
import { useSessions } from '../sessions';
import { DEFAULT_REMIND_HOURS, LimitBook, LIMITS_KEY, newLimit, type LimitKind, type RentalLimit } from './limits';
import { releaseRental, type ReleaseOutcome } from './release';
import { runningRentals, stillBillingText, type RunningRental } from './running';
import {
  isRentalTarget,
  KEEP_TARGET,
  OPEN_TARGET,
  RELEASE_TARGET,
  RentalWatch,
  type Banner,
  type Notice,
} from './watch';

/** How often limits and reminders are looked at. */
export const WATCH_MS = 5000;

export type CloseReason = 'close' | 'signout';

export interface RentalGuard {
  running: RunningRental[];
  /** True when the user may go ahead (nothing bills, or it was released or kept running). */
  ask: (reason: CloseReason) => Promise<boolean>;
  limit: (sessionId: string) => RentalLimit | null;
  setLimit: (sessionId: string, kind: LimitKind, amount: number) => void;
  clearLimit: (sessionId: string) => void;
  banner: (sessionId: string) => Banner | null;
  keep: (sessionId: string) => void;
  releaseNow: (sessionId: string) => Promise<void>;
  remindHours: number;
  setRemindHours: (hours: number) => void;
}

const passThrough: RentalGuard = {
  running: [],
  ask: async () => true,
  limit: () => null,
  setLimit: () => {},
  clearLimit: () => {},
  banner: () => null,
  keep: () => {},
  releaseNow: async () => {},
  remindHours: DEFAULT_REMIND_HOURS,
  setRemindHours: () => {},
};

const GuardContext = createContext<RentalGuard | null>(null);

export function useRentalGuard(): RentalGuard {
  return useContext(GuardContext) ?? passThrough;
}

function readStored(): string | null {
  try {
    return localStorage.getItem(LIMITS_KEY);
  } catch {
    return null;
  }
}

/** The book of limits, kept in the page's storage and, in the desktop program, in its own file. */
function openBook(): LimitBook {
  let writes: Promise<unknown> = Promise.resolve();
  let reading = isDesktop();
  let latest: string | null = null;
  const persist = (text: string) => {
    try {
      localStorage.setItem(LIMITS_KEY, text);
    } catch {
      // Storage full or blocked: the desktop file still holds it.
    }
    latest = text;
    if (!isDesktop() || reading) return;
    // One write after another, so an older book never lands last.
    writes = writes.then(() => shell('rentalLimits.write', { text })).catch(() => {});
  };
  const book = new LimitBook(readStored(), persist);
  if (reading) {
    void shell('rentalLimits.read', {})
      .then((text) => book.adopt(typeof text === 'string' ? text : null))
      .catch(() => {})
      .finally(() => {
        reading = false;
        if (latest !== null || book.limits().length > 0) persist(book.serialized());
      });
  }
  return book;
}

function sendNotice(notice: Notice) {
  if (!isDesktop()) return;
  shell('notification.send', { ...notice }).catch(() => {});
}

interface Question {
  reason: CloseReason;
  releaseAtOnce: boolean;
  resolve: (go: boolean) => void;
}

export function RentalsGuard({ children }: { children: ReactNode }) {
  const { local, sessions, refresh } = useSessions();
  const tokenRef = useTokenRef();
  const navigate = useNavigate();
  const running = useMemo(() => runningRentals(local, sessions), [local, sessions]);
  const runningRef = useRef(running);
  runningRef.current = running;
  const [book] = useState(openBook);
  const [version, setVersion] = useState(0);
  const bump = useCallback(() => setVersion((v) => v + 1), []);
  const token = useCallback(() => tokenRef.current ?? '', [tokenRef]);
  // A release is seen in the list at once rather than at the next refresh.
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const released = useCallback(async (outcome: Promise<ReleaseOutcome>) => {
    const out = await outcome;
    if (out.released) void refreshRef.current();
    return out;
  }, []);

  const [watch] = useState(
    () =>
      new RentalWatch({
        now: () => Date.now(),
        book,
        notify: sendNotice,
        release: (r) => released(releaseRental(r, { token: tokenRef.current ?? '', snapshot: true })),
        changed: bump,
      }),
  );

  useEffect(() => book.subscribe(bump), [book, bump]);

  // Rentals that ended (and left the store) take their limits and reminder marks with them.
  useEffect(() => {
    book.retain(new Set(local.map((l) => l.sessionId)));
  }, [book, local]);

  useEffect(() => {
    watch.check(runningRef.current);
    const timer = setInterval(() => watch.check(runningRef.current), WATCH_MS);
    return () => clearInterval(timer);
  }, [watch, running]);

  // The close question.
  const [question, setQuestion] = useState<Question | null>(null);
  const questionRef = useRef<Question | null>(null);
  const ask = useCallback((reason: CloseReason, releaseAtOnce = false) => {
    if (runningRef.current.length === 0) return Promise.resolve(true);
    if (questionRef.current) return Promise.resolve(false);
    return new Promise<boolean>((resolve) => {
      const q = { reason, releaseAtOnce, resolve };
      questionRef.current = q;
      setQuestion(q);
    });
  }, []);
  const answer = (a: CloseAnswer) => {
    const q = questionRef.current;
    questionRef.current = null;
    setQuestion(null);
    q?.resolve(a !== 'cancel');
  };

  // The desktop window asks the page before it closes while anything bills; a browser's app
  // window cannot be held, so its page asks through the browser as it goes, and the program
  // sends a notice once it can no longer ask.
  const billing = running.length > 0;
  const questionText = billing ? stillBillingText(running) : null;
  useEffect(() => {
    if (!isDesktop()) return;
    shell<string | null>('window.closeQuestion', { question: questionText })
      .then((pending) => {
        // The user chose "Release and close" in the notice sent after the window had gone.
        if (pending === 'release') {
          void ask('close', true).then((go) => shell('window.closeAnswer', { close: go }).catch(() => {}));
        }
      })
      .catch(() => {});
    if (!billing || !window.location.protocol.startsWith('http')) return;
    const hold = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', hold);
    return () => window.removeEventListener('beforeunload', hold);
  }, [billing, questionText, ask]);

  useEffect(() => {
    if (!isDesktop()) return;
    const offClose = listen<unknown>('close-requested', () => {
      void ask('close').then((go) => shell('window.closeAnswer', { close: go }).catch(() => {}));
    });
    const offNotice = onNoticeClick(isRentalTarget, (target) => {
      if (target.startsWith(KEEP_TARGET)) watch.keep(target.slice(KEEP_TARGET.length));
      else if (target.startsWith(RELEASE_TARGET)) void watch.releaseNow(target.slice(RELEASE_TARGET.length));
      else if (target.startsWith(OPEN_TARGET)) void navigate('/sessions');
    });
    return () => {
      offClose();
      offNotice();
    };
  }, [ask, watch, navigate]);

  const value = useMemo<RentalGuard>(
    () => ({
      running,
      ask: (reason) => ask(reason),
      limit: (id) => book.limit(id),
      setLimit: (id, kind, amount) => book.set(newLimit(id, kind, amount, Date.now())),
      clearLimit: (id) => book.clear(id),
      banner: (id) => watch.banner(id),
      keep: (id) => watch.keep(id),
      releaseNow: (id) => watch.releaseNow(id),
      remindHours: book.remindHours(),
      setRemindHours: (hours) => book.setRemindHours(hours),
    }),
    // The book and the watch tell of their changes through the version.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [running, ask, book, watch, version],
  );

  return (
    <GuardContext.Provider value={value}>
      {children}
      {question && (
        <CloseQuestion
          rentals={running}
          releaseAtOnce={question.releaseAtOnce}
          release={(r, snapshot, onStatus) => released(releaseRental(r, { token: token(), snapshot, onStatus }))}
          onAnswer={answer}
        />
      )}
    </GuardContext.Provider>
  );
}
