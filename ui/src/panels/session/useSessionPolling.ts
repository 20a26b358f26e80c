// Following a rental until it is ready: the session status is requested every `intervalMs`, and
// past `maxPolls` requests the caller gives up. Shared by the session and workstation panels and
// the play screen.
import { useEffect, useRef } from 'react';
import { type Answer, getJson, sessionPath } from './market';

export interface SessionPollingOptions {
  sessionId: string;
  token: () => string;
  intervalMs: number;
  maxPolls: number;
  /** Runs once poll number `maxPolls + 1` is due; polling has stopped by then. */
  onGiveUp: () => Promise<void> | void;
  /**
   * One status answer (refusals included) of poll number `n`, counted from 0. Answers true when
   * polling is over. A request that fails is ignored and polled again.
   */
  onAnswer: (answer: Answer, n: number) => boolean;
}

export interface SessionPolling {
  /** Starts again from poll 0, dropping any poll under way. */
  startPolling: () => void;
  stopPolling: () => void;
}

/** When the view is removed only its timer stops; a view mounted again resumes at the poll due. */
export function useSessionPolling(options: SessionPollingOptions): SessionPolling {
  const latest = useRef(options);
  latest.current = options;
  const mounted = useRef(true);
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const due = useRef<number | null>(null);

  const stopPolling = () => {
    due.current = null;
    generation.current++;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  const current = (gen: number) => gen === generation.current && mounted.current;

  const poll = async (n: number, gen: number): Promise<void> => {
    if (!current(gen)) return;
    due.current = n;
    const { sessionId, token, intervalMs, maxPolls } = latest.current;
    if (n > maxPolls) {
      stopPolling();
      await latest.current.onGiveUp();
      return;
    }
    try {
      const answer = await getJson(sessionPath(sessionId), token());
      if (!current(gen)) return;
      if (latest.current.onAnswer(answer, n)) {
        if (gen === generation.current) stopPolling();
        return;
      }
    } catch {
      // Polled again below.
    }
    if (!current(gen)) return;
    timer.current = setTimeout(() => void poll(n + 1, gen), intervalMs);
  };

  const startPolling = () => {
    stopPolling();
    void poll(0, generation.current);
  };

  useEffect(() => {
    mounted.current = true;
    if (due.current !== null) void poll(due.current, generation.current);
    return () => {
      mounted.current = false;
      generation.current++;
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { startPolling, stopPolling };
}
