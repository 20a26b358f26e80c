// Hosting from the window: the native seller loop's status as the pages see it, the commands that
// drive it, and the earnings the marketplace's ledger shows for it.
import { invoke, isDesktop } from '../../bridge';
import { API_BASE } from '../../config';
import { apiGet } from '../../lib/api';
import type { SharingRules } from './sharingRules';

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
  sceneName?: string | null;
}

export interface Tally {
  chunks: number;
  frames: number;
}

export interface HostingStatus {
  account?: string;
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
    sceneName?: string | null;
  } | null;
  recent: ChunkRecord[];
  today: Tally;
  month: Tally;
}

/** The sharing rules ride beside the switch; an older native side leaves them out. */
export interface HostingAnswer extends Partial<SharingRules> {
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
export const UNSANDBOXED_WARNING =
  'Renters’ scenes render here outside any sandbox, because the developer setting VELOTRIX_DEV_UNSANDBOXED_RENDER=1 is on.';

/** Whether this build of the program shows the hosting switch (VELOTRIX_HOSTING=1). */
export function hostingOpen(): boolean {
  return isDesktop() && window.velotrix?.hosting === true;
}

// Every call names the signed-in account: each keeps its own switch and chunk history.
export function hostingStatus(account: string): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_status', { account });
}

export function hostingRenderer(): Promise<Renderer> {
  return invoke<Renderer>('hosting_renderer');
}

export function startHosting(
  account: string,
  token: string,
  idleOnly: boolean,
  idleMinutes: number,
): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_start', { apiBase: API_BASE, token, idleOnly, idleMinutes, account });
}

/** Records the host's consent, asked once before hosting first starts. */
export function consentToHosting(account: string): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_consent', { account });
}

/** Keeps when and with which cards this machine shares; a running loop follows them at once. */
export function setHostingRules(account: string, rules: SharingRules): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_rules', {
    schedule: rules.schedule,
    pauseOnBattery: rules.pauseOnBattery,
    gpus: rules.gpus,
    account,
  });
}

/** Whether the program starts when the user logs in, read from the system itself. */
export interface StartAtLoginAnswer {
  startAtLogin: boolean;
}

export function startAtLoginStatus(): Promise<StartAtLoginAnswer> {
  return invoke<StartAtLoginAnswer>('hosting_start_at_login_status');
}

/** Answers what the system holds afterwards. */
export function setStartAtLogin(on: boolean): Promise<StartAtLoginAnswer> {
  return invoke<StartAtLoginAnswer>('hosting_start_at_login', { on });
}

export function stopHosting(account: string): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_stop', { account });
}

/** The account signed out: its loop ends, its switch stays for its next sign-in. */
export function hostingSignOut(account: string): Promise<HostingAnswer> {
  return invoke<HostingAnswer>('hosting_sign_out', { account });
}

/** Status events name the account whose loop sent them; another account's are not shown. */
export function eventFor(account: string, payload: HostingStatus & { account?: string }): boolean {
  return payload.account === undefined || payload.account === account;
}

/** A chunk as the Render screen numbers it: from 01, not the marketplace's 0-based key. */
export function chunkNumber(chunkSk: string): string {
  const n = Number(chunkSk);
  return Number.isInteger(n) && n >= 0 ? String(n + 1).padStart(2, '0') : chunkSk;
}

/** The job a chunk belongs to, in words: its scene where the record names it. */
function jobWords(record: { sceneName?: string | null }): string {
  return record.sceneName ? record.sceneName : 'a renter’s job';
}

/** The one line that says what the machine is doing. */
export function stateText(status: HostingStatus, idleMinutes = 5): string {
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
      return `Rendering chunk ${chunkNumber(c.chunkSk)} of ${jobWords(c)} (frames ${c.unitStart}–${c.unitEnd}) · ${c.framesDone}/${c.framesTotal} frames`;
    }
    case 'paused':
      // The loop's own message repeats the reason; the rule is said once, in the host's terms.
      if (status.reason === 'in-use')
        return `This machine is in use: sharing starts after ${idleMinutes} idle ${idleMinutes === 1 ? 'minute' : 'minutes'}`;
      // The sharing rules' own texts already say that the loop paused.
      if (status.reason === 'outside-hours') return status.message ?? 'Paused: outside the sharing hours';
      if (status.reason === 'on-battery') return status.message ?? 'Paused: on battery';
      if (status.reason === 'by-host') return status.message ?? 'Paused by you';
      return `Paused — ${status.message ?? 'no new work for now'}`;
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
  const entries = await loadLedger(token);
  return entries === null ? null : earningsOf(entries, now);
}

/** The ledger's entries; null when it cannot be read. */
export async function loadLedger(token: string): Promise<unknown[] | null> {
  try {
    const answer = await apiGet('/credits/ledger', token);
    if (!answer.ok) return null;
    const entries = answer.body.entries;
    return Array.isArray(entries) ? entries : [];
  } catch {
    return null;
  }
}

export const chunkKey = (c: Pick<ChunkRecord, 'jobId' | 'chunkSk' | 'finishedAt'>) =>
  `${c.jobId}/${c.chunkSk}/${c.finishedAt}`;

/**
 * What each delivered chunk earned: the ledger pays a chunk with an entry naming its job, so each
 * delivered chunk takes the unclaimed entry of its job nearest in time to when it finished.
 */
export function chunkEarnings(recent: ChunkRecord[], entries: unknown): Map<string, number> {
  const out = new Map<string, number>();
  if (!Array.isArray(entries)) return out;
  const paid = (entries as Array<Record<string, unknown>>)
    .filter(
      (e) => e && e.reason === EARNINGS_REASON && typeof e.deltaUsd === 'number' && typeof e.sessionId === 'string',
    )
    .map((e) => ({ job: e.sessionId as string, amount: e.deltaUsd as number, at: Date.parse(String(e.at)) / 1000 }))
    .filter((e) => Number.isFinite(e.at));
  const taken = new Set<number>();
  for (const c of recent) {
    if (c.outcome !== 'ok') continue;
    let best = -1;
    paid.forEach((e, i) => {
      if (taken.has(i) || e.job !== c.jobId) return;
      if (best < 0 || Math.abs(e.at - c.finishedAt) < Math.abs(paid[best].at - c.finishedAt)) best = i;
    });
    if (best < 0) continue;
    taken.add(best);
    out.set(chunkKey(c), paid[best].amount);
  }
  return out;
}
