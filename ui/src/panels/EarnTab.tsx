import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import { estimateEarnings, type EarningsEstimate, type GpuInfo } from '../bridge';
import { apiGet } from '../lib/api';
import { usd } from '../lib/money';
import { EARNINGS_REASON, hostingOpen } from '../screens/host/hosting';
import { useAccessToken } from '../state/auth';
import { useScan } from '../state/useScan';
import { signedAmount, whenLabel } from './SpendTab';

const IDLE_HOURS = 8;

/** The card worth estimating: NVIDIA first, because it earns the most. */
export function earningCard(gpus: GpuInfo[]): GpuInfo | null {
  return gpus.find((g) => g.vendor === 'nvidia') ?? gpus[0] ?? null;
}

interface Earned {
  at: string;
  deltaUsd: number;
}

/** The chunk earnings of the ledger, newest first as the marketplace sends them. */
export function earningsEntries(entries: unknown): Earned[] {
  if (!Array.isArray(entries)) return [];
  return entries.filter(
    (e): e is Earned =>
      !!e && e.reason === EARNINGS_REASON && typeof e.deltaUsd === 'number' && typeof e.at === 'string',
  );
}

/** While hosting is open, what this account's machines earned: the ledger's own entries. */
function useLedgerEarnings(): Earned[] | null {
  const token = useAccessToken();
  const [earned, setEarned] = useState<Earned[] | null>(null);
  useEffect(() => {
    if (!hostingOpen() || !token) return;
    let live = true;
    apiGet('/credits/ledger', token)
      .then((answer) => (answer.ok ? earningsEntries(answer.body.entries) : null))
      .then(
        (list) => live && setEarned(list),
        () => {},
      );
    return () => {
      live = false;
    };
  }, [token]);
  return earned;
}

export function EarnTab() {
  const scan = useScan();
  const earned = useLedgerEarnings();
  const earnedTotal = earned?.reduce((sum, e) => sum + e.deltaUsd, 0) ?? 0;
  const card = scan.status === 'ready' && scan.report ? earningCard(scan.report.gpus) : null;
  const [estimate, setEstimate] = useState<EarningsEstimate | null>(null);

  useEffect(() => {
    setEstimate(null);
    if (!card) return;
    let current = true;
    estimateEarnings({ vendor: card.vendor, name: card.name, idleHours: IDLE_HOURS, demand: 2, earlyBird: true }).then(
      (next) => {
        if (current) setEstimate(next);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [card]);

  return (
    <div>
      <div className="panel">
        <div className="big-number accent">{usd(earnedTotal)}</div>
        <p className="muted">earned so far</p>
        <div className="actions">
          <Link className="btn" to="/payout">
            Set up payout
          </Link>
          <span className="chip">Payouts open at launch</span>
        </div>
      </div>
      <section className="panel" style={{ marginTop: 16 }}>
        <h2>What your GPU could earn</h2>
        {scan.status === 'scanning' && <p className="muted">Reading your hardware…</p>}
        {scan.status === 'error' && <p className="error">{scan.error}</p>}
        {scan.status === 'ready' && !card && <p className="muted">No shareable GPU detected on this machine.</p>}
        {card && estimate?.eligible === true && (
          <>
            <div className="big-number">
              {usd(estimate.monthlyLow, 0)}–{usd(estimate.monthlyHigh, 0)}
            </div>
            <p className="muted">/ month, sharing 8 idle hrs a day</p>
            <p>
              On your <strong>{card.name}</strong> at ${estimate.ratePerHr.toFixed(2)}/hr. {estimate.note}
            </p>
          </>
        )}
        {card && estimate && !estimate.eligible && (
          <p>
            Your <strong>{card.name}</strong> isn’t a strong earner yet — {estimate.note}
          </p>
        )}
      </section>
      <h2 style={{ marginTop: 24 }}>Earnings</h2>
      {earned === null ? (
        <div className="panel muted">
          Your earnings ledger opens with the live network. Once buyers rent your idle GPU, every session and payout
          lands here.
        </div>
      ) : earned.length === 0 ? (
        <div className="panel muted">Nothing earned yet. Chunks this machine renders for renters land here.</div>
      ) : (
        <div className="panel">
          <table className="ledger">
            <thead>
              <tr>
                <th>What</th>
                <th>When</th>
                <th>Amount</th>
              </tr>
            </thead>
            <tbody>
              {earned.map((e, i) => (
                <tr key={i}>
                  <td>Chunk rendered here</td>
                  <td>{whenLabel(e.at)}</td>
                  <td className="amount credit">{signedAmount(e.deltaUsd)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
