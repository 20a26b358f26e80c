// What the host earned day by day: the ledger's chunk earnings put into the host's own local days,
// every day of the span present (a day without work is a zero, not a gap).
import { EARNINGS_REASON } from './hosting';

export const CHART_DAYS = 30;

/**
 * Amounts are added in millionths of a dollar: a chunk can earn a fraction of a cent, and adding
 * dollars as binary fractions drifts (0.1 + 0.2 is not 0.3).
 */
const MICROS_PER_USD = 1_000_000;

export interface EarningsDay {
  /** Local midnight that starts the day. */
  start: Date;
  frames: number;
  chunks: number;
  /** Dollars, exact to the millionth. */
  earned: number;
}

function localDayKey(d: Date): string {
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

/**
 * The last `days` local days up to and including the day of `now`, oldest first, each with the
 * frames, chunks and dollars of the ledger's chunk earnings booked on it. Entries before the
 * first day, after the day of `now`, or not chunk earnings are left out. An entry that does not
 * say how many frames it paid for counts as a chunk with no frames.
 */
export function earningsByDay(entries: unknown, now: Date, days = CHART_DAYS): EarningsDay[] {
  // Each day is built from the calendar, not by adding 24 hours: a day across a clock change is
  // 23 or 25 hours long.
  const out: EarningsDay[] = [];
  for (let back = days - 1; back >= 0; back--)
    out.push({
      start: new Date(now.getFullYear(), now.getMonth(), now.getDate() - back),
      frames: 0,
      chunks: 0,
      earned: 0,
    });
  const index = new Map(out.map((day, i) => [localDayKey(day.start), i]));
  const micros = out.map(() => 0);
  if (!Array.isArray(entries)) return out;
  for (const e of entries as Array<Record<string, unknown> | null>) {
    if (!e || e.reason !== EARNINGS_REASON || typeof e.deltaUsd !== 'number' || !Number.isFinite(e.deltaUsd)) continue;
    if (typeof e.at !== 'string') continue;
    const at = new Date(e.at);
    if (Number.isNaN(at.getTime())) continue;
    const i = index.get(localDayKey(at));
    if (i === undefined) continue;
    micros[i] += Math.round(e.deltaUsd * MICROS_PER_USD);
    out[i].chunks += 1;
    if (typeof e.frames === 'number' && Number.isInteger(e.frames) && e.frames > 0) out[i].frames += e.frames;
  }
  out.forEach((day, i) => (day.earned = micros[i] / MICROS_PER_USD));
  return out;
}
