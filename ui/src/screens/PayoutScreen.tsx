import { PadlockIcon } from '../panels/NavRail';

export function PayoutScreen() {
  return (
    <div className="screen">
      <div className="topbar">
        <span className="topbar-title">Payouts</span>
      </div>
      <header className="screen-header">
        <p className="eyebrow">Withdraw</p>
        <h1>Payouts</h1>
        <p className="muted">Cash out earnings to a real bank account — no wallet, no crypto.</p>
      </header>
      <section className="panel locked-panel">
        <PadlockIcon />
        <h2>Locked</h2>
        <p className="muted">
          Payouts open once the earning side of the network goes live. Your credits and spend are already tracked in{' '}
          <strong>Billing</strong>.
        </p>
      </section>
    </div>
  );
}
