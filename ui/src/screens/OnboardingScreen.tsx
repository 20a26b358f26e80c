import { useState } from 'react';
import { Brand } from '../components/Logo';
import { Spinner } from '../components/Spinner';
import { sendAnalytics } from '../lib/analytics';
import { useAuth } from '../state/auth';
import { useScan } from '../state/useScan';

export type Role = 'earn' | 'render' | 'both';

const CHOICES: ReadonlyArray<{ role: Role; title: string; text: string }> = [
  { role: 'earn', title: 'Earn from my GPU', text: 'Rent out idle GPU time for cash.' },
  { role: 'render', title: 'Get my work done', text: 'Render scenes or attach a GPU to my notebook.' },
  { role: 'both', title: 'Both', text: 'Earn when idle, render when busy.' },
];

export function OnboardingScreen({ onFinished }: { onFinished(): void }) {
  const { client, session } = useAuth();
  const [step, setStep] = useState<1 | 2>(1);
  const [role, setRole] = useState<Role>('both');

  const enter = async () => {
    // The shell opens at once; the metadata update may fail without holding
    // the user back, and this run remembers the choice anyway.
    onFinished();
    try {
      await client.updateUser({ data: { onboarded: true, role } });
    } catch {
      // ignored
    }
    await sendAnalytics(session?.access_token ?? null, 'trial', 'desktop:onboarding', { role });
  };

  return (
    <div className="auth-page">
      <div className="auth-card onboarding">
        <Brand />
        <p className="eyebrow">Step {step} of 2</p>
        {step === 1 ? (
          <>
            <h1>What brings you here?</h1>
            <p className="muted">Pick one — you can do both later.</p>
            <div className="choices" role="radiogroup">
              {CHOICES.map((c) => (
                <button
                  key={c.role}
                  type="button"
                  role="radio"
                  aria-checked={role === c.role}
                  className={`choice${role === c.role ? ' selected' : ''}`}
                  onClick={() => setRole(c.role)}
                >
                  <strong>{c.title}</strong>
                  <span>{c.text}</span>
                </button>
              ))}
            </div>
            <button type="button" className="btn btn-primary btn-wide" onClick={() => setStep(2)}>
              Continue
            </button>
          </>
        ) : (
          <MachineStep onEnter={() => void enter()} />
        )}
      </div>
    </div>
  );
}

function MachineStep({ onEnter }: { onEnter(): void }) {
  const scan = useScan();
  const report = scan.report;
  return (
    <>
      <h1>Your machine</h1>
      <p className="muted">We scanned your hardware — nothing leaves your computer.</p>
      {scan.status === 'scanning' && (
        <p className="row-centre">
          <Spinner /> Scanning…
        </p>
      )}
      {scan.status === 'error' && <p className="error">{scan.error}</p>}
      {scan.status === 'ready' && report && (
        <dl className="hw-rows">
          <div>
            <dt>GPU</dt>
            <dd>{report.gpus[0]?.name ?? 'None detected'}</dd>
          </div>
          <div>
            <dt>CPU</dt>
            <dd>{report.cpuBrand}</dd>
          </div>
          <div>
            <dt>Memory</dt>
            <dd>{Math.round(report.ramMb / 1024)} GB</dd>
          </div>
          <div>
            <dt>Render-ready</dt>
            <dd>{report.renderCapable ? 'Yes' : 'NVIDIA needed'}</dd>
          </div>
        </dl>
      )}
      <button type="button" className="btn btn-primary btn-wide" onClick={onEnter}>
        Enter Velotrix
      </button>
    </>
  );
}
