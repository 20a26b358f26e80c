import { useState } from 'react';
import { errorText } from '../../bridge';
import { Spinner } from '../../components/Spinner';
import { chunkWord, dollars, frameRange } from './format';
import { keptJobs, missingRuns, type KeptJob, type RerunPlan } from './keptJobs';
import type { Credentials, RenderService } from './service';

type Step =
  | { kind: 'idle' }
  | { kind: 'planning' }
  | { kind: 'confirm'; runs: RerunPlan[] }
  | { kind: 'sending' }
  | { kind: 'error'; text: string };

/**
 * "Re-render missing frames": a new priced plan over exactly the frames a finished job lacks, one
 * job per contiguous run, approved like any job; the frames land in the job's folder and the job
 * follows them as its own.
 */
export function RerenderMissing({
  job,
  service,
  credentials,
}: {
  job: KeptJob;
  service: RenderService;
  credentials: () => Credentials;
}) {
  const [step, setStep] = useState<Step>({ kind: 'idle' });
  const input = job.planInput;
  if (!input || job.state !== 'done' || !job.missing?.length) return null;

  const plan = async () => {
    setStep({ kind: 'planning' });
    try {
      const runs = await Promise.all(
        missingRuns(job.missing ?? []).map(async ([frameStart, frameEnd]) => ({
          frameStart,
          frameEnd,
          plan: await service.planJob({ ...input, frameStart, frameEnd, shots: [], budgetTotal: 0, ...credentials() }),
        })),
      );
      setStep({ kind: 'confirm', runs });
    } catch (err) {
      setStep({ kind: 'error', text: errorText(err) });
    }
  };

  const approve = async (runs: RerunPlan[]) => {
    setStep({ kind: 'sending' });
    const failed = await keptJobs.rerender(job.jobId, service, credentials, runs);
    if (failed) {
      setStep({ kind: 'error', text: failed });
      return;
    }
    setStep({ kind: 'idle' });
    void keptJobs.follow(job.jobId, service, credentials);
  };

  if (step.kind === 'planning' || step.kind === 'sending')
    return (
      <span className="note rerender">
        <Spinner /> {step.kind === 'planning' ? 'Planning the missing frames…' : 'Sending to GPUs…'}
      </span>
    );
  if (step.kind === 'confirm') {
    const total = step.runs.reduce((sum, r) => sum + r.plan.buyerTotal, 0);
    const frames = step.runs.reduce((sum, r) => sum + r.frameEnd - r.frameStart + 1, 0);
    const chunks = step.runs.reduce((sum, r) => sum + r.plan.chunks.length, 0);
    return (
      <div className="rerender" aria-label="Re-render missing frames">
        <p>
          {frames === 1 ? '1 missing frame' : `${frames} missing frames`} (
          {step.runs.map((r) => frameRange(r.frameStart, r.frameEnd)).join(', ')}) · {chunkWord(chunks)} ·{' '}
          {dollars(total)}
        </p>
        <div className="actions">
          <button type="button" className="btn btn-small btn-primary" onClick={() => void approve(step.runs)}>
            Approve & re-render
          </button>
          <button type="button" className="btn btn-small" onClick={() => setStep({ kind: 'idle' })}>
            Cancel
          </button>
        </div>
      </div>
    );
  }
  return (
    <span className="rerender">
      {step.kind === 'error' && (
        <span className="error" role="alert">
          {step.text}{' '}
        </span>
      )}
      <button type="button" className="btn btn-small" onClick={() => void plan()}>
        Re-render missing frames
      </button>
    </span>
  );
}
