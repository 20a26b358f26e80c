import type { JobKeeper, KeptJob } from './keptJobs';
import { PROGRESS_EVENT } from './TransferProgress';

type ShellCall = (service: string, args: object) => Promise<unknown>;
type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

export const CLOSE_WHILE_TRANSFERRING =
  'A render is still uploading or bringing frames home. Close anyway? The job stays under Your renders and continues when you open Velotrix again.';

export const CLOSE_BEFORE_NAMED =
  'A render is being submitted and the marketplace has not named it yet. Close anyway? Nothing is kept or charged for it: submit the scene again when you open Velotrix.';

export const UNREADABLE_JOBS_TITLE = 'Your renders could not be read';

export function noticeOf(job: KeptJob): { title: string; body: string } {
  const frames = job.frameEnd - job.frameStart + 1;
  if (job.state === 'done')
    return {
      title: `${job.sceneName} is rendered`,
      body: `${job.framesDownloaded ?? 0}/${frames} frames saved to ${job.outDir}`,
    };
  return { title: `${job.sceneName} did not finish`, body: `${frames} frames · ${job.error ?? 'unknown error'}` };
}

/**
 * Ties kept jobs to the desktop: the list is kept in the program's own file
 * as well, the window asks before closing while bytes are on their way, and
 * a job that ends sends a desktop notice naming it.
 * Answers the function that undoes both.
 */
export function connectDesktop(keeper: JobKeeper, shell: ShellCall, account: string, listen?: Listen): () => void {
  let guarded = false;
  // A browser's app window (the pages over http) closes without asking the program, so the page
  // asks itself; the embedded view's own scheme leaves it to the window.
  const asksItself = window.location.protocol.startsWith('http');
  const askBeforeLeaving = (event: BeforeUnloadEvent) => {
    event.preventDefault();
    event.returnValue = '';
  };
  const guardPage = (on: boolean) => {
    if (!asksItself) return;
    if (on) window.addEventListener('beforeunload', askBeforeLeaving);
    else window.removeEventListener('beforeunload', askBeforeLeaving);
  };
  // The program's own file holds the list too: read once, then written on every change, one
  // write after another so that an older list never lands last.
  let written: string | null = null;
  let reading = true;
  let writes: Promise<unknown> = shell('renderJobs.read', { account })
    .then((text) => {
      if (keeper.account() === account) keeper.adopt(typeof text === 'string' ? text : null);
    })
    // A list that could not be read was kept aside by the program: the user hears where.
    .catch((err: unknown) =>
      shell('notification.send', {
        id: 'render-jobs-unreadable',
        title: UNREADABLE_JOBS_TITLE,
        body: typeof err === 'string' ? err : String(err),
        target: '',
      }).catch(() => {}),
    )
    .finally(() => {
      reading = false;
      save();
    });
  const save = () => {
    // The list of another account (or of nobody) is never written into this account's file.
    if (reading || keeper.account() !== account) return;
    const text = keeper.serialized();
    if (text === written) return;
    written = text;
    writes = writes.then(() => shell('renderJobs.write', { text, account })).catch(() => {});
  };
  // The question says what is true when it is asked: before the marketplace names a job there is
  // nothing to keep; after, the job is kept and its submit resumes.
  let asked: string | null = null;
  const sync = () => {
    save();
    const next = keeper.transferring() ? (keeper.awaitingName() ? CLOSE_BEFORE_NAMED : CLOSE_WHILE_TRANSFERRING) : null;
    if (next === asked) return;
    asked = next;
    guarded = next !== null;
    guardPage(guarded);
    shell('window.closeGuard', { message: next }).catch(() => {});
  };
  // The program kept the job once its scene starts going up: the first upload report of a job.
  const uploading = new Set<string>();
  const offNamed =
    listen?.(PROGRESS_EVENT, (payload) => {
      const p = payload as { jobId?: unknown; phase?: unknown } | null;
      if (!p || p.phase !== 'upload' || typeof p.jobId !== 'string' || uploading.has(p.jobId)) return;
      uploading.add(p.jobId);
      keeper.named();
    }) ?? (() => {});
  const offList = keeper.subscribe(sync);
  const offEnded = keeper.onEnded((job) => {
    shell('notification.send', { id: `render-${job.jobId}`, ...noticeOf(job), target: job.jobId }).catch(() => {});
  });
  sync();
  return () => {
    offList();
    offEnded();
    offNamed();
    guardPage(false);
    if (guarded) shell('window.closeGuard', { message: null }).catch(() => {});
  };
}
