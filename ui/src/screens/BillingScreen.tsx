import { useState } from 'react';
import { EarnTab } from '../panels/EarnTab';
import { SpendTab } from '../panels/SpendTab';

type Tab = 'spend' | 'earn';

export function BillingScreen() {
  const [tab, setTab] = useState<Tab>('spend');
  return (
    <div className="screen">
      <div className="topbar">
        <span className="topbar-title">Billing</span>
      </div>
      <header className="screen-header">
        <p className="eyebrow">Billing</p>
        <h1>Your money on Velotrix.</h1>
        <p className="muted">Credits you spend renting GPUs, and what your own card earns — in one place.</p>
      </header>
      <div className="tabs" role="tablist" aria-label="Billing view">
        {(
          [
            ['spend', 'Spend'],
            ['earn', 'Earn'],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            id={`tab-${id}`}
            aria-selected={tab === id}
            aria-controls={`tabpanel-${id}`}
            className="tab"
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`tabpanel-${tab}`} aria-labelledby={`tab-${tab}`}>
        {tab === 'spend' ? <SpendTab /> : <EarnTab />}
      </div>
    </div>
  );
}
