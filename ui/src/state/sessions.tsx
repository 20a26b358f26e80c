import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { apiGet } from '../lib/api';
import { useTokenRef } from './auth';

export const LOCAL_SESSIONS_KEY = 'velotrix.active_sessions';
const REFRESH_MS = 5000;
// A session just started here may not be listed by the marketplace yet.
const GRACE_MS = 30000;

export interface MarketSession {
  sessionId: string;
  active: boolean;
  status?: string;
  app?: string | null;
  mode?: string | null;
  gpu?: string | null;
  spentUsd?: number;
  ratePerHrUsd?: number;
  bootstrapStage?: string | null;
  bootstrapPct?: number | null;
  createdAt?: string;
  [key: string]: unknown;
}

export interface LocalSession {
  sessionId: string;
  app: string | null;
  appName: string | null;
  mode: string | null;
  gpu: string | null;
  ratePerHrUsd: number | null;
  diskGb: number | null;
  kind: 'connect' | 'workstation';
  startedAt: number;
}

export interface SessionsStore {
  sessions: MarketSession[];
  local: LocalSession[];
  loading: boolean;
  attachedId: string | null;
  activeCount: number;
  registerLocal(entry: LocalSession): void;
  forgetLocal(sessionId: string): void;
  attach(sessionId: string | null): void;
  refresh(): Promise<void>;
}

function readLocal(): LocalSession[] {
  try {
    const raw = localStorage.getItem(LOCAL_SESSIONS_KEY);
    if (!raw) return [];
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? (parsed as LocalSession[]) : [];
  } catch {
    return [];
  }
}

function writeLocal(entries: LocalSession[]) {
  try {
    localStorage.setItem(LOCAL_SESSIONS_KEY, JSON.stringify(entries));
  } catch {
    // Storage full or blocked: the list still lives in memory.
  }
}

/** Local entries worth keeping once the marketplace has answered. */
export function pruneLocal(local: LocalSession[], listed: MarketSession[], now: number): LocalSession[] {
  const byId = new Map(listed.map((s) => [s.sessionId, s]));
  return local.filter((entry) => {
    const found = byId.get(entry.sessionId);
    if (found) return found.active === true;
    return now - entry.startedAt < GRACE_MS;
  });
}

export function countActive(sessions: MarketSession[], local: LocalSession[]): number {
  const active = sessions.filter((s) => s.active === true).length;
  return active > 0 ? active : local.length;
}

const SessionsContext = createContext<SessionsStore | null>(null);

export function SessionsProvider({ children }: { children: ReactNode }) {
  const tokenRef = useTokenRef();
  const [sessions, setSessions] = useState<MarketSession[]>([]);
  const [local, setLocal] = useState<LocalSession[]>(readLocal);
  const localRef = useRef(local);
  const [loading, setLoading] = useState(true);
  const [attachedId, setAttachedId] = useState<string | null>(null);
  const running = useRef(false);

  const updateLocal = useCallback((next: LocalSession[]) => {
    localRef.current = next;
    setLocal(next);
    writeLocal(next);
  }, []);

  const refresh = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    try {
      const token = tokenRef.current;
      if (!token) return;
      const { body } = await apiGet('/sessions?limit=50', token);
      if (!Array.isArray(body.sessions)) return;
      const listed = body.sessions as MarketSession[];
      setSessions(listed);
      const kept = pruneLocal(localRef.current, listed, Date.now());
      if (kept.length !== localRef.current.length) updateLocal(kept);
    } catch {
      // The next tick tries again.
    } finally {
      running.current = false;
      setLoading(false);
    }
  }, [tokenRef, updateLocal]);

  // Starts over when a token appears, so a session restored after mount is
  // listed at once rather than on the next tick.
  const hasToken = tokenRef.current !== null;
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh, hasToken]);

  const registerLocal = useCallback(
    (entry: LocalSession) => {
      updateLocal([entry, ...localRef.current.filter((e) => e.sessionId !== entry.sessionId)]);
      void refresh();
    },
    [refresh, updateLocal],
  );

  const forgetLocal = useCallback(
    (sessionId: string) => updateLocal(localRef.current.filter((e) => e.sessionId !== sessionId)),
    [updateLocal],
  );

  const value = useMemo<SessionsStore>(
    () => ({
      sessions,
      local,
      loading,
      attachedId,
      activeCount: countActive(sessions, local),
      registerLocal,
      forgetLocal,
      attach: setAttachedId,
      refresh,
    }),
    [sessions, local, loading, attachedId, registerLocal, forgetLocal, refresh],
  );
  return <SessionsContext.Provider value={value}>{children}</SessionsContext.Provider>;
}

export function useSessions(): SessionsStore {
  const value = useContext(SessionsContext);
  if (!value) throw new Error('useSessions outside SessionsProvider');
  return value;
}
