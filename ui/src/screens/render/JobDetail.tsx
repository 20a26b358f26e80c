import { duration, frameRange } from './format';
import type { KeptJob } from './keptJobs';
import type { ChunkDetail } from './service';

/**
 * Seconds until every chunk is done at the pace chunks have finished since submission, or null
 * before one has finished or once all have.
 */
export function secondsLeft(job: KeptJob, now: number): number | null {
  const p = job.progress;
  if (!p || p.complete || p.uploaded === 0 || p.totalChunks <= p.uploaded) return null;
  const elapsed = (now - job.submittedAt) / 1000;
  if (elapsed <= 0) return null;
  return ((p.totalChunks - p.uploaded) * elapsed) / p.uploaded;
}

function chunkNote(c: ChunkDetail): string {
  const notes: string[] = [];
  if (c.sellerId) notes.push(`seller ${c.sellerId}`);
  if (c.leasesLost)
    notes.push(c.leasesLost === 1 ? 'handed to another seller once' : `handed to another seller ${c.leasesLost} times`);
  if (c.attempts) notes.push(c.attempts === 1 ? '1 delivery turned down' : `${c.attempts} deliveries turned down`);
  if (c.error) notes.push(c.error);
  return notes.join(' · ');
}

/** A job's chunks as its record states them, with the time left at the pace so far. */
export function JobDetail({ job, now = Date.now() }: { job: KeptJob; now?: number }) {
  const chunks = job.chunks ?? [];
  const left = job.state === 'rendering' ? secondsLeft(job, now) : null;
  if (chunks.length === 0 && left == null) return null;
  return (
    <details className="job-detail">
      <summary>
        {chunks.length} chunks{left != null && ` · about ${duration(left)} left`}
      </summary>
      <ol className="job-detail-chunks">
        {chunks.map((c) => (
          <li key={`${c.chunkSk}/${c.unitStart}`} className={c.state === 'rejected' || c.error ? 'error' : undefined}>
            <span>{frameRange(c.unitStart, c.unitEnd)}</span> <span className="chip">{c.state || 'unknown'}</span>{' '}
            <span className="note">{chunkNote(c)}</span>
          </li>
        ))}
      </ol>
    </details>
  );
}
