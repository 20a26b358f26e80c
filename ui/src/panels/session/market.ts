// Marketplace calls shared by the rental panels and the play screen.
import { errorText } from '../../bridge';
import { type Answer, apiPost, errorMember } from '../../lib/api';
import { money } from '../../lib/money';
import { readCredits } from '../../state/balance';

export function sessionPath(sessionId: string, suffix = ''): string {
  return `/sessions/${encodeURIComponent(sessionId)}${suffix}`;
}

/** The credit balance, or null when it cannot be read (which never blocks a start). */
export async function readBalance(token: string | null): Promise<number | null> {
  const reading = await readCredits(token);
  return reading.ok ? reading.balance : null;
}

export const MIN_START_BALANCE = 0.5;

/** Why a start is not even asked for: a known balance below the minimum; null lets it go ahead. */
export function lowBalanceRefusal(balance: number | null): string | null {
  if (balance === null || balance >= MIN_START_BALANCE) return null;
  return `You need at least ${money(MIN_START_BALANCE)} in credits. Add credits and try again.`;
}

/** The start request's members for a GPU offer chosen in the Connect screen. */
export function offerStartBody(
  sessionId: string,
  offer: { offerId: string; gpu: string; offerSelection?: unknown },
  mode: string,
): Record<string, unknown> {
  return {
    sessionId,
    sellerId: 'auto',
    offerId: offer.offerId,
    gpuName: offer.gpu,
    offerSelection: offer.offerSelection,
    mode,
  };
}

/** What a refused start says: 402 always the same, otherwise the marketplace's reason or ours. */
export function startRefusalText(answer: Answer, noCapacity: string, otherwise: string): string {
  if (answer.status === 402) return 'Not enough credits. Add credits and try again.';
  return errorMember(answer.body) ?? (answer.status === 503 ? noCapacity : otherwise);
}

export interface EndOutcome {
  ended: boolean;
  error: string | null;
}

/**
 * A rental only counts as released when the marketplace says `ended: true`, or when it knows no
 * such session (a start that never reached it left nothing to release).
 */
export async function endSession(sessionId: string, token: string | null): Promise<EndOutcome> {
  try {
    const answer = await apiPost(sessionPath(sessionId, '/end'), token);
    if (answer.ok && answer.body.ended === true) return { ended: true, error: null };
    if (answer.status === 404) return { ended: true, error: null };
    return { ended: false, error: errorMember(answer.body) };
  } catch (err) {
    return { ended: false, error: errorText(err) };
  }
}

export function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function str(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

export function obj(value: unknown): Record<string, unknown> | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** Hours, minutes and seconds, two digits each. */
export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor((total % 3600) / 60))}:${pad(total % 60)}`;
}

/** What the session cost so far: the marketplace's figure once it has one. */
export function spentSoFar(spentUsd: number, elapsedMs: number, ratePerHr: number): number {
  return spentUsd > 0 ? spentUsd : (elapsedMs / 3600000) * ratePerHr;
}

/** Low means less than five minutes of the hourly rate. */
export function creditsLow(balance: number | null, ratePerHr: number): boolean {
  return balance !== null && balance < (ratePerHr * 5) / 60;
}

/** Two-letter country of the browser locale, if it names one. */
export function countryHint(locale: string = navigator.language): string | undefined {
  try {
    const region = new Intl.Locale(locale).maximize().region;
    if (region && /^[A-Z]{2}$/.test(region)) return region;
  } catch {
    // fall through to the tag's own parts
  }
  const part = locale.split(/[-_]/).find((p) => /^[A-Z]{2}$/.test(p));
  return part;
}

export function regionHint(timeZone: string | undefined = currentTimeZone()): string | undefined {
  const head = (timeZone ?? '').split('/')[0];
  if (head === 'Asia' || head === 'Indian' || head === 'Australia' || head === 'Pacific') return 'asia';
  if (head === 'Europe' || head === 'Africa') return 'europe';
  if (head === 'America' || head === 'US' || head === 'Canada' || head === 'Brazil') return 'americas';
  return undefined;
}

function currentTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    return undefined;
  }
}

/** Opens a stream in a new tab with its credentials in the address. */
export function openStreamTab(streamUrl: string, user: string, password: string) {
  const rest = streamUrl.replace(/^https:\/\//, '');
  window.open(`https://${encodeURIComponent(user)}:${encodeURIComponent(password)}@${rest}`, '_blank', 'noopener');
}
