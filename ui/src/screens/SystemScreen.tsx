import { useEffect, useRef, useState } from 'react';
import { estimateEarnings, type EarningsEstimate, type GpuInfo, type SystemReport } from '../bridge';
import { Spinner } from '../components/Spinner';
import { apiPost, errorMember } from '../lib/api';
import { usd } from '../lib/money';
import { useAuth } from '../state/auth';
import { useScan } from '../state/useScan';
import { hostingOpen } from './host/hosting';
import { HostingPanel } from './host/HostingPanel';

const DEMAND_LABELS: Record<number, string> = { 1: 'Quiet', 2: 'Typical', 3: 'Busy' };

export function vramText(vramMb: number): string {
  if (vramMb === 0) return '—';
  const gb = vramMb / 1024;
  return `${vramMb % 1024 === 0 ? gb.toFixed(0) : gb.toFixed(1)} GB`;
}

export interface Check {
  pass: boolean;
  label: string;
}

export function readinessChecks(report: SystemReport): Check[] {
  const card: GpuInfo | undefined = report.gpus[0];
  const checks: Check[] = [];
  if (!card) {
    checks.push({ pass: false, label: 'No GPU detected' });
  } else {
    checks.push(
      card.renderCapable
        ? { pass: true, label: 'NVIDIA GPU with CUDA — render-ready' }
        : { pass: false, label: `${card.name} can't run the render path yet — NVIDIA needed` },
    );
    if (card.vramMb > 0) {
      const gb = Math.round(card.vramMb / 1024);
      checks.push(
        card.vramMb / 1024 >= 8
          ? { pass: true, label: `${gb} GB VRAM — handles most scenes` }
          : { pass: false, label: `${gb} GB VRAM — light scenes only` },
      );
    }
    if (card.driver) checks.push({ pass: true, label: `Driver detected — ${card.driver}` });
  }
  const ram = Math.round(report.ramMb / 1024);
  const plenty = report.ramMb / 1024 >= 16;
  checks.push({ pass: plenty, label: `${ram} GB RAM — ${plenty ? 'plenty' : 'tight for big scenes'}` });
  return checks;
}

export function SystemScreen() {
  const scan = useScan();
  return (
    <div className="screen">
      <div className="topbar">
        <span className="topbar-title">System</span>
        <span className="chip">Preview build v0.1</span>
      </div>
      <header className="screen-header">
        <p className="eyebrow">Step 1 · your hardware</p>
        <h1>Here's what your machine can do.</h1>
        <p className="muted">
          Velotrix scanned your system to see what it can earn and what it can render. Nothing leaves your computer.
        </p>
      </header>
      {scan.status === 'scanning' && (
        <div className="panel row-centre">
          <Spinner /> Scanning hardware…
        </div>
      )}
      {scan.status === 'error' && (
        <div className="panel">
          <p>Couldn’t read your hardware.</p>
          <p className="error">{scan.error}</p>
          <button type="button" className="btn" onClick={scan.rescan}>
            Try again
          </button>
        </div>
      )}
      {scan.status === 'ready' && scan.report && (
        <>
          <div className="grid-2">
            <ComponentsPanel report={scan.report} />
            <ReadinessPanel report={scan.report} />
            <EarningsPanel report={scan.report} />
            {hostingOpen() ? <HostingPanel cards={scan.report.gpus} /> : <InterestPanel report={scan.report} />}
          </div>
          <button type="button" className="btn" onClick={scan.rescan}>
            Re-scan hardware
          </button>
        </>
      )}
    </div>
  );
}

function Row({
  label,
  value,
  right,
  rightLabel,
}: {
  label: string;
  value: string;
  right?: string;
  rightLabel?: string;
}) {
  return (
    <div className="hw-row">
      <div>
        <div className="hw-label">{label}</div>
        <div className="hw-value">{value}</div>
      </div>
      {right !== undefined && (
        <div className="hw-right">
          <div className="hw-value">{right}</div>
          <div className="hw-label">{rightLabel}</div>
        </div>
      )}
    </div>
  );
}

function ComponentsPanel({ report }: { report: SystemReport }) {
  const card = report.gpus[0];
  return (
    <section className="panel">
      <div className="panel-head">
        <h2>Detected components</h2>
        <span className={`chip ${report.renderCapable ? 'chip-ok' : 'chip-warn'}`}>
          {report.renderCapable ? 'Render-capable' : 'No render GPU'}
        </span>
      </div>
      {card && <Row label="GPU" value={card.name} right={vramText(card.vramMb)} rightLabel="VRAM" />}
      <Row
        label="CPU"
        value={report.cpuBrand}
        right={`${report.cpuCores}C / ${report.cpuThreads}T`}
        rightLabel="Cores"
      />
      <Row label="Memory" value={`${Math.round(report.ramMb / 1024)} GB`} right={report.os} rightLabel="OS" />
      {card && card.driver && <Row label="Driver" value={card.driver} right={card.source} rightLabel="Source" />}
    </section>
  );
}

function ReadinessPanel({ report }: { report: SystemReport }) {
  return (
    <section className="panel">
      <h2>Readiness checkup</h2>
      <ul className="checks">
        {readinessChecks(report).map((c) => (
          <li key={c.label} className={c.pass ? 'check pass' : 'check warn'}>
            <span className="check-mark" role="img" aria-label={c.pass ? 'pass' : 'warning'}>
              {c.pass ? '✓' : '!'}
            </span>
            {c.label}
          </li>
        ))}
      </ul>
    </section>
  );
}

function EarningsPanel({ report }: { report: SystemReport }) {
  const [cardIndex, setCardIndex] = useState(0);
  const [idleHours, setIdleHours] = useState(12);
  const [demand, setDemand] = useState(2);
  const [earlyBird, setEarlyBird] = useState(true);
  const [estimate, setEstimate] = useState<EarningsEstimate | null>(null);
  const latest = useRef(0);
  const card = report.gpus[cardIndex] ?? report.gpus[0];

  useEffect(() => {
    const id = ++latest.current;
    if (!card) {
      setEstimate(null);
      return;
    }
    estimateEarnings({ vendor: card.vendor, name: card.name, idleHours, demand, earlyBird }).then(
      (next) => {
        if (id === latest.current) setEstimate(next);
      },
      () => {
        if (id === latest.current) setEstimate(null);
      },
    );
    return () => {
      // A newer request or a closed screen makes this answer stale.
      latest.current++;
    };
  }, [card, idleHours, demand, earlyBird]);

  const eligible = estimate?.eligible === true;
  const activeHours = Math.round(30 * idleHours * (0.6 + 0.2 * demand));
  return (
    <section className="panel earnings">
      <div className="panel-head">
        <p className="eyebrow">Estimated earning</p>
        {earlyBird && eligible && <span className="chip chip-accent">1.5× early-bird</span>}
      </div>
      {eligible && estimate ? (
        <>
          <div className="big-number">
            {usd(estimate.monthly, 0)}
            <span className="unit">/mo</span>
          </div>
          <p className="muted">
            Likely {usd(estimate.monthlyLow, 0)} to {usd(estimate.monthlyHigh, 0)} a month
          </p>
          <p className="note">{estimate.note}</p>
        </>
      ) : (
        <>
          <div className="big-number dim">Not eligible{'\u00a0'}yet</div>
          {estimate?.note && <p className="note">{estimate.note}</p>}
        </>
      )}
      <div className="controls">
        {report.gpus.length > 1 && (
          <label className="field">
            <span>Graphics card</span>
            <select value={cardIndex} onChange={(e) => setCardIndex(Number(e.target.value))}>
              {report.gpus.map((g, i) => (
                <option key={i} value={i}>
                  {g.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <label className="field">
          <span className="field-row">
            Idle hours a day
            <output>
              {idleHours} {idleHours === 1 ? 'hr' : 'hrs'}
            </output>
          </span>
          <input
            type="range"
            min={1}
            max={24}
            step={1}
            value={idleHours}
            onChange={(e) => setIdleHours(Number(e.target.value))}
          />
        </label>
        <label className="field">
          <span className="field-row">
            How busy the network is
            <output>{DEMAND_LABELS[demand]}</output>
          </span>
          <input
            type="range"
            min={1}
            max={3}
            step={1}
            value={demand}
            onChange={(e) => setDemand(Number(e.target.value))}
          />
        </label>
        <label className="switch-field">
          <input type="checkbox" role="switch" checked={earlyBird} onChange={(e) => setEarlyBird(e.target.checked)} />
          <span>Apply 1.5× early-bird bonus</span>
        </label>
      </div>
      {eligible && estimate && (
        <div className="breakdown">
          <span>
            Rate while running <strong>${estimate.ratePerHr.toFixed(2)}/hr</strong>
          </span>
          <span>
            Active hours a month <strong>{activeHours} hrs</strong>
          </span>
          <span>
            Benchmark tier <strong>{estimate.score}/100</strong>
          </span>
        </div>
      )}
    </section>
  );
}

type InterestState = 'idle' | 'sending' | 'done' | 'error';

function InterestPanel({ report }: { report: SystemReport }) {
  const { session } = useAuth();
  const [state, setState] = useState<InterestState>('idle');
  const [error, setError] = useState<string | null>(null);

  const register = async () => {
    setState('sending');
    setError(null);
    const token = session?.access_token;
    if (!token) {
      setError('Sign in first to register interest.');
      setState('error');
      return;
    }
    try {
      const res = await apiPost('/interest/share', token, { gpu: report.gpus[0]?.name ?? null, os: report.os });
      if (!res.ok) {
        setError(errorMember(res.body) ?? "Couldn't record interest.");
        setState('error');
        return;
      }
      setState('done');
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setState('error');
    }
  };

  const done = state === 'done';
  return (
    <section className="panel">
      <div className="panel-head">
        <p className="eyebrow">Share your GPU · earn</p>
        <span className="chip">{done ? "You're on the list" : 'Coming soon'}</span>
      </div>
      <h2>Earn from your idle GPU</h2>
      {done ? (
        <p className="muted">
          Thanks — we’ll email you the moment GPU sharing opens. You’ll be able to earn while your machine sits idle.
        </p>
      ) : (
        <p className="muted">
          Sharing your GPU to earn is <strong>coming soon</strong>. It’s not open in this release yet. Tap below to tell
          us you’re interested — we’ll let you know the moment it’s live.
        </p>
      )}
      {done ? (
        <p>We’ll be in touch when payouts open.</p>
      ) : (
        <button
          type="button"
          className="btn btn-primary"
          disabled={state === 'sending'}
          onClick={() => void register()}
        >
          {state === 'sending' ? 'Recording…' : "I'm interested in sharing"}
        </button>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
