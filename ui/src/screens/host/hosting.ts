// Hosting from the window: the native seller loop's status as the pages see it, the commands that
// drive it, and the earnings the marketplace's ledger shows for it.
import { invoke, isDesktop } from '../../bridge';
import { API_BASE } from '../../config';
import { apiFetch, bearer, readJson } from '../../lib/api';

export type HostingState = 'off' | 'registering' | 'waiting' | 'rendering' | 'paused' | 'error' | 'stopping';

export interface ChunkRecord {
  jobId: string;
  chunkSk: string;
  unitStart: number;
  unitEnd: number;
  outcome: 'ok' | 'failed' | 'abandoned' | string;
  frames: number;
  seconds: number | null;
  finishedAt: number; // Unix seconds
  error: string | null;
}

export interface Tally {
  chunks: number;
  frames: number;
}

export interface HostingStatus {
  state: HostingState | string;
  reason: string | null;
  message: string | null;
  removed: boolean;
  pausedHeartbeat: boolean;
  chunk: {
    jobId: string;
    chunkSk: string;
    unitStart: number;
    unitEnd: number;
    framesDone: number;
    framesTotal: number;
  } | null;
  recent: ChunkRecord[];
  today: Tally;
  month: Tally;
}

export interface HostingAnswer {
  open: boolean;
  share: boolean;
  /** The host agreed, once, to what hosting runs on this machine. */
  consented: boolean;
  idleOnly: boolean;
  idleMinutes: number;
  status: HostingStatus;
}

export interface Renderer {
  sandboxed: boolean;
  blender: boolean;
  /** 'docker', 'bubblewrap', 'unsandboxed' (a developer setting), or null when nothing may render. */
  renderer?: string | null;
  /** What renders strangers' scenes here, for people. */
  description?: string | null;
  /** Why hosting is not offered on this machine. */
  reason?: string | null;
}

export const STATUS_EVENT = 'hosting-status';
export const NOTICE_TARGET = 'hosting';
/** The reason code of the ledger entries a delivered chunk pays its seller. */
export const EARNINGS_REASON = 'render-earnings';
export const UNSANDBOXED_WARNING = 'UNSANDBOXED — developer setting VELOTRIX_DEV_UNSANDBOXED_RENDER=1';

/** Whether this build of the program shows the hosting switch (VELOTRIX_HOSTING=1). */
export function hostingOpen(): boolean {
  return isDesktop() && window.velotrix?.hosting === true;
}

export function hostingStatus(): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_status');
}

export function hostingRenderer(): Promise<Renderer> {
  return invoke<Renderer>('hosting_renderer');
}

export function startHosting(token: string, idleOnly: boolean, idleMinutes: number): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_start', { apiBase: API_BASE, token, idleOnly, idleMinutes });
}

/** Records the host's consent, asked once before hosting first starts. */
export function consentToHosting(): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_consent');
}

export function stopHosting(): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_stop');
}

/** The one line that says what the machine is doing. */
export function stateText(status: HostingStatus): string {
  switch (status.state) {
    case 'off':
      return 'Off';
    case 'registering':
      return 'Registering this machine…';
    case 'waiting':
      return 'Waiting for work';
    case 'rendering': {
      const c = status.chunk;
      if (!c) return 'Rendering';
      return `Rendering chunk ${c.chunkSk} of job ${c.jobId} · ${c.framesDone}/${c.framesTotal} frames`;
    }
    case 'paused':
      return status.reason === 'in-use'
        ? `Paused because the machine is in use${status.message ? ` — ${status.message}` : ''}`
        : `Paused — ${status.message ?? 'no new work for now'}`;
    case 'error':
      return `Error: ${status.message ?? 'unknown error'}`;
    case 'stopping':
      return 'Stopping…';
    default:
      return status.state;
  }
}

export interface Earnings {
  today: number;
  month: number;
}

function sameDay(a: Date, b: Date): boolean {
  return sameMonth(a, b) && a.getDate() === b.getDate();
}

function sameMonth(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth();
}

/** Sums the chunk earnings of the ledger's entries by the local day and month of `now`. */
export function earningsOf(entries: unknown, now: Date): Earnings {
  const out = { today: 0, month: 0 };
  if (!Array.isArray(entries)) return out;
  for (const e of entries as Array<Record<string, unknown>>) {
    if (!e || e.reason !== EARNINGS_REASON || typeof e.deltaUsd !== 'number' || typeof e.at !== 'string') continue;
    const at = new Date(e.at);
    if (Number.isNaN(at.getTime())) continue;
    if (sameMonth(at, now)) out.month += e.deltaUsd;
    if (sameDay(at, now)) out.today += e.deltaUsd;
  }
  return out;
}

/** The marketplace's ledger, read for what this user's machines earned; null when it cannot be read. */
export async function loadEarnings(token: string, now = new Date()): Promise<Earnings | null> {
  try {
    const res = await apiFetch('/credits/ledger', { headers: bearer(token) });
    if (!res.ok) return null;
    return earningsOf((await readJson(res)).entries, now);
  } catch {
    return null;
  }
}
