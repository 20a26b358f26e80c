import { memo, useEffect, useRef, useState } from 'react';
import { askUser, shell } from '../../bridge';
import { dollars, frameRange, missingNote } from './format';
import { keptJobs, type KeptJob } from './keptJobs';
import { FrameStrip } from './FrameStrip';
import { JobDetail } from './JobDetail';
import { RerenderMissing } from './RerenderMissing';
import type { Credentials, RenderService } from './service';
import { TransferProgress, type TransferView } from './TransferProgress';

const PAGE = 25;

/** "Your renders": every kept job, newest first, with what can be done with it. */
export function KeptJobsList({
  jobs,
  onResume,
  selected = null,
  downloads = {},
  service,
  credentials,
}: {
  jobs: KeptJob[];
  onResume: (jobId: string) => void;
  selected?: string | null;
  downloads?: Record<string, TransferView>;
  /** With both, a finished job's missing frames can be rendered again. */
  service?: RenderService;
  credentials?: () => Credentials;
}) {
  // A long history shows a page at a time, so opening the screen stays quick.
  const [shown, setShown] = useState(PAGE);
  if (jobs.length === 0) return null;
  const newestFirst = [...jobs].sort((a, b) => b.submittedAt - a.submittedAt);
  const selectedAt = selected ? newestFirst.findIndex((j) => j.jobId === selected) : -1;
  const visible = newestFirst.slice(0, Math.max(shown, selectedAt + 1));
  return (
    <section className="panel kept-jobs" aria-label="Your renders">
      <h2>Your renders</h2>
      <ol className="kept-job-list">
        {visible.map((job) => (
          <KeptJobRow
            key={job.jobId}
            job={job}
            following={keptJobs.isFollowing(job.jobId)}
            selected={job.jobId === selected}
            download={job.state === 'downloading' ? downloads[job.jobId] : undefined}
            onResume={onResume}
            service={service}
            credentials={credentials}
          />
        ))}
      </ol>
      {visible.length < newestFirst.length && (
        <button type="button" className="btn btn-small" onClick={() => setShown(visible.length + PAGE)}>
          Show {Math.min(PAGE, newestFirst.length - visible.length)} more of {newestFirst.length}
        </button>
      )}
    </section>
  );
}

function stateText(job: KeptJob, following: boolean): string {
  switch (job.state) {
    case 'submitting':
      return following ? 'sending the scene and plan…' : 'not sent completely · not charged twice when resumed';
    case 'rendering': {
      const p = job.progress;
      const chunks = p && p.totalChunks > 0 ? ` · ${p.uploaded}/${p.totalChunks} chunks done` : '';
      return `rendering${chunks}${following ? '' : ' · not watched'}`;
    }
    case 'downloading':
      return following ? 'downloading frames…' : 'downloading · not finished';
    case 'done':
      return `done · ${job.framesDownloaded ?? 0}/${job.frameEnd - job.frameStart + 1} frames in ${job.outDir}${missingNote(job.missing ?? [])}`;
    case 'failed':
      return `failed: ${job.error ?? 'unknown error'}`;
  }
}

function submittedText(at: number): string {
  return new Date(at).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** What removing an unfinished job costs, asked before it goes; a finished one goes at once. */
export function removeQuestion(job: KeptJob): string | null {
  if (job.state === 'done') return null;
  const where =
    job.state === 'downloading' || (job.state === 'failed' && job.resumeAt === 'downloading')
      ? 'It is rendered and charged'
      : 'It goes on rendering at the marketplace and is charged';
  return `Remove ${job.sceneName} from Your renders? ${where}, but its frames will not be brought home.`;
}

async function removeJob(job: KeptJob) {
  const question = removeQuestion(job);
  if (question && !(await askUser(question))) return;
  keptJobs.remove(job.jobId);
}

const KeptJobRow = memo(function KeptJobRow({
  job,
  following,
  selected,
  download,
  onResume,
  service,
  credentials,
}: {
  job: KeptJob;
  following: boolean;
  selected: boolean;
  download?: TransferView;
  onResume: (jobId: string) => void;
  service?: RenderService;
  credentials?: () => Credentials;
}) {
  const row = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (selected) row.current?.scrollIntoView?.({ block: 'nearest' });
  }, [selected]);
  const unfinished = job.state !== 'done';
  return (
    <li
      ref={row}
      className={`kept-job kept-job-${job.state}`}
      data-job={job.jobId}
      aria-current={selected || undefined}
    >
      <span className="kept-job-scene">{job.sceneName}</span>
      {/* Two jobs of one scene differ in when they were sent, their frames and their cost. */}
      <span className="note">
        {submittedText(job.submittedAt)} · frames {frameRange(job.frameStart, job.frameEnd)} · {dollars(job.quoteUsd)}
      </span>
      <span className="kept-job-state">
        {stateText(job, following)}
        {download && following && <TransferProgress view={download} />}
      </span>
      <span className="actions">
        {unfinished && !following && (
          <button type="button" className="btn btn-small" onClick={() => onResume(job.jobId)}>
            {job.state === 'failed' ? 'Try again' : 'Resume'}
          </button>
        )}
        {job.state === 'done' && (
          <>
            <button
              type="button"
              className="btn btn-small"
              onClick={() => void shell('opener.reveal', { path: job.outDir }).catch(() => {})}
            >
              Open folder
            </button>
            <button type="button" className="btn btn-small" onClick={() => onResume(job.jobId)}>
              Bring frames home again
            </button>
            {service && credentials && <RerenderMissing job={job} service={service} credentials={credentials} />}
          </>
        )}
        <button type="button" className="btn btn-small" onClick={() => void removeJob(job)}>
          Remove
        </button>
      </span>
      <JobDetail job={job} />
      {(job.state === 'done' ||
        (job.state === 'downloading' && download) ||
        (job.state === 'rendering' && (job.home?.length ?? 0) > 0)) && (
        <FrameStrip job={job} fetched={download?.done ?? null} />
      )}
    </li>
  );
});
