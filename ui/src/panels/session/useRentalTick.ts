// The running bill of a rental: a tick to the marketplace every 15 seconds that brings the credit
// balance and the amount spent, and notices when the marketplace ended the session (credits ran
// out). Shared by the session and workstation panels and the play screen.
import { useEffect, useRef, useState } from 'react';
import { num, postJson, sessionPath, str } from './market';

export const TICK_MS = 15000;

export interface RentalTick {
  balance: number | null;
  setBalance: (value: number | null) => void;
  spent: number;
  setSpent: (value: number) => void;
  /** Set once the session is over: the marketplace's reason, or what the caller set. */
  endReason: string | null;
  setEndReason: (value: string | null) => void;
  startTick: () => void;
  stopTick: () => void;
}

/**
 * `onEnded` runs after a tick reports the end (the tick has stopped by then). When the view is
 * removed only its timer stops; a view mounted again resumes ticking if it was ticking.
 */
export function useRentalTick(sessionId: string, token: () => string, onEnded?: () => Promise<void> | void): RentalTick {
  const [balance, setBalance] = useState<number | null>(null);
  const [spent, setSpent] = useState(0);
  const [endReason, setEndReason] = useState<string | null>(null);
  const mounted = useRef(true);
  const wanted = useRef(false);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  // The latest closures, so a timer armed earlier never uses a stale session or token.
  const latest = useRef({ sessionId, token, onEnded });
  latest.current = { sessionId, token, onEnded };

  const stopTick = () => {
    wanted.current = false;
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };

  const tick = async () => {
    const { sessionId: id, token: currentToken } = latest.current;
    try {
      const answer = await postJson(sessionPath(id, '/tick'), currentToken());
      if (!mounted.current) return;
      const b = answer.body;
      const bal = num(b.balanceUsd);
      if (bal !== null) setBalance(bal);
      const sp = num(b.spentUsd);
      if (sp !== null) setSpent(sp);
      if (b.ended) {
        stopTick();
        setEndReason(str(b.reason) ?? 'credits-exhausted');
        await latest.current.onEnded?.();
      }
    } catch {
      // The next tick tries again.
    }
  };
  const arm = () => {
    timer.current = setInterval(() => void tick(), TICK_MS);
  };
  const startTick = () => {
    stopTick();
    wanted.current = true;
    arm();
  };

  useEffect(() => {
    mounted.current = true;
    if (wanted.current && !timer.current) arm();
    return () => {
      mounted.current = false;
      if (timer.current) clearInterval(timer.current);
      timer.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { balance, setBalance, spent, setSpent, endReason, setEndReason, startTick, stopTick };
}
