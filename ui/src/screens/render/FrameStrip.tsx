import { useEffect, useState } from 'react';
import { isDesktop, shell } from '../../bridge';
import type { KeptJob } from './keptJobs';

const SHOWN = 12;

function frameName(n: number): string {
  return `frame_${String(n).padStart(4, '0')}.png`;
}

/**
 * The frames a job has brought home so far, latest first: those a done job
 * reports missing, or that are not on disk yet, show as a numbered gap.
 */
export function framesToShow(job: KeptJob, fetched: number | null): number[] {
  // While the job renders, the frames of the chunks delivered so far are home.
  if (job.state === 'rendering')
    return (job.home ?? [])
      .map((h) => h.frame)
      .sort((a, b) => b - a)
      .slice(0, SHOWN);
  const last =
    job.state === 'done' ? job.frameEnd : Math.min(job.frameEnd, job.frameStart + Math.max(0, (fetched ?? 0) - 1));
  if (job.state !== 'done' && !fetched) return [];
  const frames: number[] = [];
  for (let f = last; f >= job.frameStart && frames.length < SHOWN; f--) frames.push(f);
  return frames;
}

export function FrameStrip({ job, fetched = null }: { job: KeptJob; fetched?: number | null }) {
  const [prefix, setPrefix] = useState<string | null>(null);
  const [broken, setBroken] = useState<ReadonlySet<number>>(new Set());
  const [open, setOpen] = useState<number | null>(null);

  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    shell<string>('frames.folder', { path: job.outDir })
      .then((p) => alive && typeof p === 'string' && setPrefix(p))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [job.outDir]);

  // A frame that failed to load may arrive with the next report.
  useEffect(() => setBroken(new Set()), [fetched, job.state, job.home?.length]);

  // The full-size frame closes with Escape as well as with its button.
  useEffect(() => {
    if (open == null) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  const frames = framesToShow(job, fetched);
  if (!prefix || frames.length === 0) return null;
  const missing = new Set(job.missing ?? []);
  return (
    <div className="frame-strip" aria-label="Frames">
      {frames.map((f) =>
        missing.has(f) || broken.has(f) ? (
          <span key={f} className="frame-gap" title={`Frame ${f} is missing`}>
            {f}
          </span>
        ) : (
          <button key={f} type="button" className="frame-thumb" onClick={() => setOpen(f)} title={`Frame ${f}`}>
            <img
              src={prefix + frameName(f)}
              alt={`Frame ${f}`}
              loading="lazy"
              onError={() => setBroken((old) => new Set(old).add(f))}
            />
          </button>
        ),
      )}
      {open != null && (
        <div className="frame-full" role="dialog" aria-label={`Frame ${open}`} onClick={() => setOpen(null)}>
          <figure onClick={(e) => e.stopPropagation()}>
            <img src={prefix + frameName(open)} alt={`Frame ${open} at full size`} />
            <figcaption>
              Frame {open}
              <button type="button" className="btn btn-small" autoFocus onClick={() => setOpen(null)}>
                Close
              </button>
            </figcaption>
          </figure>
        </div>
      )}
    </div>
  );
}
