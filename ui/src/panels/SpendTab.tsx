import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, openExternal } from '../bridge';
import { BusyButton } from '../components/BusyButton';
import { type Answer, apiGet, apiPost, errorMember } from '../lib/api';
import { usd } from '../lib/money';
import { keptJobs } from '../screens/render/keptJobs';
import { useTokenRef } from '../state/auth';
import { useBalance } from '../state/balance';

export interface LedgerEntry {
  reason: string;
  sessionId?: string | null;
  at: string;
  deltaUsd: number;
}

const REASON_LABELS: Record<string, string> = {
  'admin-grant': 'Credits added',
  'dodo-payment': 'Credits purchased',
  'session-usage': 'Notebook usage',
  'session-usage-final': 'Session close',
  'session-idle-final': 'Idle timeout',
  'render-job': 'Render',
  'render-earnings': 'Chunk rendered here',
};

export function reasonLabel(reason: string): string {
  return REASON_LABELS[reason] ?? reason;
}

export function signedAmount(deltaUsd: number): string {
  return `${deltaUsd < 0 ? '\u2212' : '+'}${usd(Math.abs(deltaUsd), 4)}`;
}

export function sessionLabel(sessionId: string | null | undefined): string {
  if (!sessionId) return '—';
  return sessionId.startsWith('nb-') ? sessionId.slice(3) : sessionId;
}

/** What an entry was for, in words: the scene of a render, a renter's job for hosting earnings. */
export function forLabel(entry: Pick<LedgerEntry, 'reason' | 'sessionId'>): string {
  if (entry.reason === 'render-job') {
    const kept = entry.sessionId ? keptJobs.get(entry.sessionId) : undefined;
    return kept?.sceneName ?? 'a render job';
  }
  if (entry.reason === 'render-earnings') return 'a renter’s job';
  return sessionLabel(entry.sessionId);
}

export function whenLabel(at: string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export interface Limits {
  min: number;
  max: number;
}

/** Whole cents of a valid top-up, or the message to show. */
export function parseTopUp(text: string, limits: Limits): { cents: number } | { error: string } {
  const amount = Number(text);
  const cents = Math.round(amount * 100);
  const invalid =
    text.trim() === '' ||
    !Number.isFinite(amount) ||
    Math.abs(amount * 100 - cents) > 0.0001 ||
    cents < limits.min * 100 ||
    cents > limits.max * 100;
  if (invalid) return { error: `Enter an amount between ${usd(limits.min)} and ${usd(limits.max)}.` };
  return { cents };
}

function browserCountry(): string | null {
  const region = (navigator.language ?? '').split('-')[1];
  return region && /^[A-Z]{2}$/.test(region) ? region : null;
}

const RELOAD_AFTER_CHECKOUT_MS = 2500;

export function SpendTab() {
  const tokenRef = useTokenRef();
  const { balance, reload: reloadBalance } = useBalance('on-demand');
  const [entries, setEntries] = useState<LedgerEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [limits, setLimits] = useState<Limits>({ min: 5, max: 1000 });
  const [amountText, setAmountText] = useState('10');
  const [country] = useState(browserCountry);
  const [methods, setMethods] = useState<string[]>(['credit', 'debit']);
  const [paymentsEnabled, setPaymentsEnabled] = useState(false);
  const [pendingCents, setPendingCents] = useState<number | null>(null);
  const pendingRef = useRef(false);
  const alive = useRef(true);
  const reloadTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = useCallback(async () => {
    setError(null);
    const token = tokenRef.current;
    const unread: Answer = { ok: false, status: 0, body: {} };
    const [credits, ledger, packs] = await Promise.all([
      reloadBalance(),
      apiGet('/credits/ledger', token).catch(() => unread),
      apiGet(`/credits/packs?country=${encodeURIComponent(country ?? '')}`).catch(() => unread),
    ]);
    if (!alive.current) return;
    setLoading(false);
    if (!credits.ok) {
      setError(credits.error);
      return;
    }
    setEntries(Array.isArray(ledger.body.entries) ? (ledger.body.entries as LedgerEntry[]) : []);
    const p = packs.body;
    const minCents = p.minCents;
    const maxCents = p.maxCents;
    setLimits((prev) => ({
      min: Number.isInteger(minCents) ? (minCents as number) / 100 : prev.min,
      max: Number.isInteger(maxCents) ? (maxCents as number) / 100 : prev.max,
    }));
    setMethods(
      Array.isArray(p.paymentMethods)
        ? (p.paymentMethods.filter((m) => typeof m === 'string') as string[])
        : ['credit', 'debit'],
    );
    setPaymentsEnabled(packs.ok && p.enabled === true);
  }, [country, tokenRef, reloadBalance]);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
      if (reloadTimer.current) clearTimeout(reloadTimer.current);
    };
  }, [load]);

  const addCredits = async () => {
    if (pendingRef.current) return;
    const parsed = parseTopUp(amountText, limits);
    if ('error' in parsed) {
      setError(parsed.error);
      return;
    }
    setError(null);
    pendingRef.current = true;
    setPendingCents(parsed.cents);
    try {
      const body: Record<string, unknown> = { cents: parsed.cents };
      if (country) body.country = country;
      const { ok, body: answer } = await apiPost('/credits/checkout', tokenRef.current, body);
      if (!ok || typeof answer.checkoutUrl !== 'string' || answer.checkoutUrl === '') {
        throw new Error(errorMember(answer) ?? "Couldn't open secure checkout.");
      }
      await openExternal(answer.checkoutUrl);
      reloadTimer.current = setTimeout(() => void load(), RELOAD_AFTER_CHECKOUT_MS);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      pendingRef.current = false;
      if (alive.current) setPendingCents(null);
    }
  };

  const spent = entries.reduce((sum, e) => (e.deltaUsd < 0 ? sum - e.deltaUsd : sum), 0);
  const added = entries.reduce((sum, e) => (e.deltaUsd > 0 ? sum + e.deltaUsd : sum), 0);
  const low = balance !== null && balance < 0.5 && added > 0;
  const empty = balance !== null && balance < 0.5 && added === 0;
  const pending = pendingCents !== null;
  const locked = !paymentsEnabled || pending;

  return (
    <div>
      <div className="panel">
        <div className={`big-number${low ? ' low' : ''}`} data-testid="balance">
          {balance !== null ? usd(balance) : loading ? '—' : usd(0)}
        </div>
        <p className="muted">
          credits available
          {low && ' · running low'}
          {empty && ' · add credits to start a session'}
        </p>
        <div className="actions">
          <BusyButton onClick={load}>Refresh</BusyButton>
          <label className="field">
            <span>Amount (USD)</span>
            <input
              type="number"
              step={0.01}
              min={limits.min}
              max={limits.max}
              value={amountText}
              disabled={locked}
              onChange={(e) => setAmountText(e.target.value)}
            />
          </label>
          <BusyButton className="btn btn-primary" disabled={locked} onClick={addCredits} busyLabel="Opening checkout…">
            Add credits
          </BusyButton>
          {!paymentsEnabled && <span className="chip chip-warn">Payments are being set up</span>}
        </div>
        {pending && <p className="muted">Opening secure checkout…</p>}
        {paymentsEnabled && (
          <p className="note">
            Minimum top-up {usd(limits.min)}.{' '}
            {methods.includes('upi_collect')
              ? 'UPI, credit and debit cards are available for India.'
              : 'Credit and debit cards are available.'}{' '}
            Credits appear after payment confirmation.
          </p>
        )}
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
      </div>
      <div className="figures">
        <Figure value={usd(spent)} label="Spent to date" />
        <Figure value={usd(added)} label="Credits added" />
        <Figure value={String(entries.length)} label="Transactions" />
      </div>
      <h2>Activity</h2>
      {entries.length === 0 ? (
        <div className="panel muted">
          {loading ? 'Loading…' : 'No usage yet. Start a notebook session and your spend shows up here.'}
        </div>
      ) : (
        <div className="panel">
          <table className="ledger">
            <thead>
              <tr>
                <th>What</th>
                <th>For</th>
                <th>When</th>
                <th>Amount</th>
              </tr>
            </thead>
            <tbody>
              {entries.map((e, i) => (
                <tr key={i}>
                  <td>{reasonLabel(e.reason)}</td>
                  <td>{forLabel(e)}</td>
                  <td>{whenLabel(e.at)}</td>
                  <td className={`amount${e.deltaUsd > 0 ? ' credit' : ''}`}>{signedAmount(e.deltaUsd)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

function Figure({ value, label }: { value: string; label: string }) {
  return (
    <div className="figure">
      <div className="figure-value">{value}</div>
      <div className="figure-label">{label}</div>
    </div>
  );
}
