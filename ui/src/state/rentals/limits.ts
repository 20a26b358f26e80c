// A limit the user put on one rental: a spend in dollars or a time in hours, after which the
// program releases it (only while it runs). Kept with the reminder setting in one small book that
// lives in the page's storage and, in the desktop program, in a file of the application data
// folder, so a restart finds the same limits.
import { spentOf, type RunningRental } from './running';

export type LimitKind = 'spend' | 'time';

export interface RentalLimit {
  sessionId: string;
  kind: LimitKind;
  /** Dollars (spend) or hours (time) as the user gave it; "Keep it running" adds it again. */
  amount: number;
  /** Spend: what the rental may cost in all (dollars). Time: when it is released (ms). */
  cap: number;
}

export const HOUR_MS = 3600000;
/** How long before a limit the user is warned. */
export const WARN_MS = 5 * 60 * 1000;
export const DEFAULT_REMIND_HOURS = 4;
export const LIMITS_KEY = 'velotrix.rental_limits';

export function newLimit(sessionId: string, kind: LimitKind, amount: number, now: number): RentalLimit {
  return { sessionId, kind, amount, cap: kind === 'time' ? now + amount * HOUR_MS : amount };
}

/** A usable amount from what the user typed, or null. */
export function limitAmount(text: string): number | null {
  const value = Number(text.trim());
  if (text.trim() === '' || !Number.isFinite(value) || value <= 0 || value > 1e6) return null;
  return value;
}

export type LimitState = 'ok' | 'warn' | 'reached';

export function limitState(limit: RentalLimit, rental: RunningRental, now: number): LimitState {
  if (limit.kind === 'time') {
    if (now >= limit.cap) return 'reached';
    return now >= limit.cap - WARN_MS ? 'warn' : 'ok';
  }
  const spent = spentOf(rental, now);
  if (spent >= limit.cap) return 'reached';
  return spent + (rental.rate * WARN_MS) / HOUR_MS >= limit.cap ? 'warn' : 'ok';
}

/** "Keep it running": the same amount again, counted from now when the limit has already passed. */
export function extended(limit: RentalLimit, rental: RunningRental | null, now: number): RentalLimit {
  if (limit.kind === 'time') return { ...limit, cap: Math.max(limit.cap, now) + limit.amount * HOUR_MS };
  const spent = rental ? spentOf(rental, now) : 0;
  return { ...limit, cap: Math.max(limit.cap, spent) + limit.amount };
}

/** How many whole reminder periods a rental has run. */
export function reminderMark(rental: RunningRental, now: number, remindHours: number): number {
  if (!(remindHours > 0)) return 0;
  return Math.floor(Math.max(0, now - rental.startedAt) / (remindHours * HOUR_MS));
}

interface BookData {
  limits: RentalLimit[];
  /** The last reminder period each rental was reminded of. */
  reminded: Record<string, number>;
  remindHours: number;
}

function emptyData(): BookData {
  return { limits: [], reminded: {}, remindHours: DEFAULT_REMIND_HOURS };
}

function isLimit(value: unknown): value is RentalLimit {
  if (!value || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.sessionId === 'string' &&
    (v.kind === 'spend' || v.kind === 'time') &&
    typeof v.amount === 'number' &&
    Number.isFinite(v.amount) &&
    typeof v.cap === 'number' &&
    Number.isFinite(v.cap)
  );
}

/** Reads a kept book leniently: whatever is unreadable is left out. */
export function parseBook(text: string | null): BookData | null {
  if (!text) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const data = emptyData();
  if (Array.isArray(r.limits)) data.limits = r.limits.filter(isLimit);
  if (r.reminded && typeof r.reminded === 'object') {
    for (const [id, mark] of Object.entries(r.reminded as Record<string, unknown>))
      if (typeof mark === 'number' && Number.isFinite(mark)) data.reminded[id] = mark;
  }
  if (typeof r.remindHours === 'number' && Number.isFinite(r.remindHours) && r.remindHours >= 0)
    data.remindHours = r.remindHours;
  return data;
}

type Persist = (text: string) => void;

/** The limits and reminder marks; every change is handed to `persist` whole. */
export class LimitBook {
  private data: BookData;
  private listeners = new Set<() => void>();
  private persist: Persist;

  constructor(text: string | null, persist: Persist = () => {}) {
    this.data = parseBook(text) ?? emptyData();
    this.persist = persist;
  }

  /** The desktop's own file, read after start: it holds across the page's storage being cleared. */
  adopt(text: string | null) {
    const kept = parseBook(text);
    if (!kept) return;
    const limits = new Map(kept.limits.map((l) => [l.sessionId, l]));
    for (const l of this.data.limits) if (!limits.has(l.sessionId)) limits.set(l.sessionId, l);
    this.data = {
      limits: [...limits.values()],
      reminded: { ...kept.reminded, ...this.data.reminded },
      remindHours: kept.remindHours,
    };
    this.changed();
  }

  serialized(): string {
    return JSON.stringify(this.data);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  limit(sessionId: string): RentalLimit | null {
    return this.data.limits.find((l) => l.sessionId === sessionId) ?? null;
  }

  limits(): readonly RentalLimit[] {
    return this.data.limits;
  }

  set(limit: RentalLimit) {
    this.data = { ...this.data, limits: [...this.data.limits.filter((l) => l.sessionId !== limit.sessionId), limit] };
    this.changed();
  }

  clear(sessionId: string) {
    if (!this.limit(sessionId) && !(sessionId in this.data.reminded)) return;
    const reminded = { ...this.data.reminded };
    delete reminded[sessionId];
    this.data = { ...this.data, limits: this.data.limits.filter((l) => l.sessionId !== sessionId), reminded };
    this.changed();
  }

  /** Forgets rentals no longer known here. */
  retain(sessionIds: Set<string>) {
    for (const id of new Set([...this.data.limits.map((l) => l.sessionId), ...Object.keys(this.data.reminded)]))
      if (!sessionIds.has(id)) this.clear(id);
  }

  reminded(sessionId: string): number {
    return this.data.reminded[sessionId] ?? 0;
  }

  setReminded(sessionId: string, mark: number) {
    this.data = { ...this.data, reminded: { ...this.data.reminded, [sessionId]: mark } };
    this.changed();
  }

  remindHours(): number {
    return this.data.remindHours;
  }

  setRemindHours(hours: number) {
    this.data = { ...this.data, remindHours: hours };
    this.changed();
  }

  private changed() {
    this.persist(this.serialized());
    this.listeners.forEach((l) => l());
  }
}
