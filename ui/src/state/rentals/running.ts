// Which rentals started on this computer are billing right now, and what they cost an hour: what
// the close question, the navigation's hover text, limits and reminders all start from.
import { money } from '../../lib/money';
import type { LocalSession, MarketSession } from '../sessions';

export interface RunningRental {
  sessionId: string;
  gpu: string;
  mode: string | null;
  kind: LocalSession['kind'];
  /** US dollars an hour. */
  rate: number;
  startedAt: number;
  /** The marketplace's figure, 0 until it has one. */
  spentUsd: number;
}

/**
 * Local rentals the marketplace lists as active and not paused. One it does not list yet (just
 * started) counts as running: its start may already be billing.
 */
export function runningRentals(local: LocalSession[], listed: MarketSession[]): RunningRental[] {
  const byId = new Map(listed.map((s) => [s.sessionId, s]));
  const out: RunningRental[] = [];
  for (const entry of local) {
    const found = byId.get(entry.sessionId);
    if (found && (found.active !== true || found.status === 'paused' || found.status === 'ended')) continue;
    const listedRate = typeof found?.ratePerHrUsd === 'number' && found.ratePerHrUsd > 0 ? found.ratePerHrUsd : null;
    out.push({
      sessionId: entry.sessionId,
      gpu: (typeof found?.gpu === 'string' && found.gpu) || entry.gpu || 'GPU',
      mode: entry.mode,
      kind: entry.kind,
      rate: listedRate ?? entry.ratePerHrUsd ?? 0,
      startedAt: entry.startedAt,
      spentUsd: typeof found?.spentUsd === 'number' && Number.isFinite(found.spentUsd) ? found.spentUsd : 0,
    });
  }
  return out;
}

export function hourlyTotal(rentals: RunningRental[]): number {
  return rentals.reduce((sum, r) => sum + r.rate, 0);
}

/** "2 GPUs are still running and billing $1.48/hr." */
export function stillBillingText(rentals: RunningRental[]): string {
  const n = rentals.length;
  const subject = n === 1 ? '1 GPU is' : `${n} GPUs are`;
  return `${subject} still running and billing ${money(hourlyTotal(rentals))}/hr.`;
}

/** What a rental has cost so far: the marketplace's figure once it has one, else time × rate. */
export function spentOf(rental: RunningRental, now: number): number {
  if (rental.spentUsd > 0) return rental.spentUsd;
  return (Math.max(0, now - rental.startedAt) / 3600000) * rental.rate;
}

/**
 * What the active rentals the navigation counts cost an hour: those the marketplace lists as
 * active and not paused, or, while it lists none, those started here.
 */
export function activeHourly(listed: MarketSession[], local: LocalSession[]): number {
  const active = listed.filter((s) => s.active === true);
  if (active.length === 0) return local.reduce((sum, l) => sum + (l.ratePerHrUsd ?? 0), 0);
  return active
    .filter((s) => s.status !== 'paused')
    .reduce((sum, s) => sum + (typeof s.ratePerHrUsd === 'number' && s.ratePerHrUsd > 0 ? s.ratePerHrUsd : 0), 0);
}
