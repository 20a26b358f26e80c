import type { JobKeeper, KeptJob } from './keptJobs';

type ShellCall = (service: string, args: object) => Promise<unknown>;

export const CLOSE_WHILE_TRANSFERRING =
  'A render is still uploading or bringing frames home. Close anyway? The job stays under Your renders and continues when you open Velotrix again.';

export function noticeOf(job: KeptJob): { title: string; body: string } {
  const frames = job.frameEnd - job.frameStart + 1;
  if (job.state === 'done')
    return { title: `${job.sceneName} is rendered`, body: `${job.framesDownloaded ?? 0}/${frames} frames saved to ${job.outDir}` };
  return { title: `${job.sceneName} did not finish`, body: `${frames} frames · ${job.error ?? 'unknown error'}` };
}

/**
 * Ties kept jobs to the desktop: the window asks before closing while bytes
 * are on their way, and a job that ends sends a desktop notice naming it.
 * Answers the function that undoes both.
 */
export function connectDesktop(keeper: JobKeeper, shell: ShellCall): () => void {
  let guarded = false;
  const sync = () => {
    const next = keeper.transferring();
    if (next === guarded) return;
    guarded = next;
    shell('window.closeGuard', { message: next ? CLOSE_WHILE_TRANSFERRING : null }).catch(() => {});
  };
  const offList = keeper.subscribe(sync);
  const offEnded = keeper.onEnded((job) => {
    shell('notification.send', { id: `render-${job.jobId}`, ...noticeOf(job), target: job.jobId }).catch(() => {});
  });
  sync();
  return () => {
    offList();
    offEnded();
    if (guarded) shell('window.closeGuard', { message: null }).catch(() => {});
  };
}
