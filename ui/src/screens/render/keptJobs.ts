import { useSyncExternalStore } from 'react';
import type {
  ChunkDetail,
  Credentials,
  FinalizeReport,
  FrameHome,
  JobInput,
  JobPlan,
  JobProgress,
  RenderService,
  SubmitInput,
} from './service';
import { planChunk } from './service';

/**
 * Render jobs the user paid for, kept across leaving the screen, closing the
 * window and restarting the program: each is followed until its frames are
 * home, and a job whose following was cut short resumes where it stood.
 */

/** 'submitting': the marketplace named the job, but its scene or plan may not have arrived. */
export type KeptState = 'submitting' | 'rendering' | 'downloading' | 'done' | 'failed';

/** What a submit cut short needs to be resumed (the program records it; never the token). */
export interface PendingSubmit {
  apiBase: string;
  engine: string;
  chunks: SubmitInput['chunks'];
  quoteTotal: number;
}

export interface KeptJob {
  jobId: string;
  sceneName: string;
  scenePath: string;
  frameStart: number;
  frameEnd: number;
  outDir: string;
  quoteUsd: number;
  submittedAt: number;
  state: KeptState;
  progress: JobProgress | null;
  framesDownloaded: number | null;
  missing: number[] | null;
  error: string | null;
  /** Frames brought home while the job rendered, so a look after a restart asks only for the rest. */
  home?: FrameHome[];
  /** What the job was planned from, so its missing frames can be planned again. */
  planInput?: JobInput;
  /** Jobs re-rendering this one's missing frames into its folder, one per contiguous run. */
  reruns?: Rerun[];
  /** The chunks as the job record stated them at the last look. */
  chunks?: ChunkDetail[];
  /** Where a failed job picks up again: sending, still rendering, or bringing frames home. */
  resumeAt: 'submitting' | 'rendering' | 'downloading';
  submit?: PendingSubmit;
}

export interface Rerun {
  jobId: string;
  frameStart: number;
  frameEnd: number;
}

/** A planned re-render of one contiguous run of missing frames. */
export interface RerunPlan {
  frameStart: number;
  frameEnd: number;
  plan: JobPlan;
}

/** Missing frames as contiguous runs, ascending: [1, 2, 3, 7] gives [[1, 3], [7, 7]]. */
export function missingRuns(missing: number[]): [number, number][] {
  const runs: [number, number][] = [];
  for (const f of [...new Set(missing)].sort((a, b) => a - b)) {
    const last = runs[runs.length - 1];
    if (last && f === last[1] + 1) last[1] = f;
    else runs.push([f, f]);
  }
  return runs;
}

export const KEPT_JOBS_KEY = 'velotrix.render_jobs';
/** Each signed-in account keeps its own list under its own key. */
export const keptJobsKeyOf = (account: string) => `${KEPT_JOBS_KEY}.${account}`;
export const POLL_INTERVAL_MS = 2_500;
const MAX_KEPT = 1_000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function sceneNameOf(path: string): string {
  const name = path.split(/[\\/]/).filter(Boolean).pop();
  return name || 'scene.blend';
}

const STATES: ReadonlySet<string> = new Set(['submitting', 'rendering', 'downloading', 'done', 'failed']);

/** Records from storage are read defensively: anything not shaped like a job is dropped. */
function decode(raw: string | null): KeptJob[] {
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter(
    (j): j is KeptJob =>
      !!j &&
      typeof j === 'object' &&
      typeof j.jobId === 'string' &&
      typeof j.outDir === 'string' &&
      typeof j.frameStart === 'number' &&
      typeof j.frameEnd === 'number' &&
      STATES.has(j.state),
  );
}

export interface FollowOptions {
  /** Stop waiting on a job still rendering after this time (ms since the epoch); it stays kept. */
  until?: number;
}

type Listener = () => void;

export class JobKeeper {
  private jobs: KeptJob[];
  private readonly listeners = new Set<Listener>();
  private readonly following = new Map<string, Promise<KeptJob | null>>();
  // Moves on when the list is cleared, so followers of the old list stop.
  private epoch = 0;
  // Submissions whose scene may still be travelling to storage, and of those the ones the
  // marketplace has not named yet (nothing kept, nothing charged).
  private submitting = 0;
  private unnamed = 0;
  private readonly endedListeners = new Set<(job: KeptJob) => void>();
  // Where the list is kept: the signed-in account's key, or nowhere while nobody is signed in.
  private key: string | null = KEPT_JOBS_KEY;
  private owner: string | null = null;

  constructor(private readonly storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null) {
    this.jobs = decode(this.read());
  }

  private read(): string | null {
    if (!this.key) return null;
    try {
      return this.storage?.getItem(this.key) ?? null;
    } catch {
      return null;
    }
  }

  /** The account whose jobs the list holds, null when nobody is signed in. */
  account = (): string | null => this.owner;

  /**
   * Shows the jobs of the account now signed in, and nothing of the one before: following
   * stops (the jobs go on at the marketplace and resume at that account's next sign-in). A list
   * kept before lists were kept per account goes to the first account signed in here.
   */
  switchAccount(account: string | null) {
    if (account === this.owner && this.key !== KEPT_JOBS_KEY) return;
    this.epoch += 1;
    this.following.clear();
    this.owner = account;
    this.key = account ? keptJobsKeyOf(account) : null;
    if (this.key) this.takeOverUnowned(this.key);
    this.jobs = decode(this.read());
    this.listeners.forEach((fn) => fn());
  }

  private takeOverUnowned(key: string) {
    try {
      const old = this.storage?.getItem(KEPT_JOBS_KEY) ?? null;
      if (old === null) return;
      if (this.storage?.getItem(key) === null) this.storage?.setItem(key, old);
      this.storage?.removeItem(KEPT_JOBS_KEY);
    } catch {
      // A refused store leaves the old list where it was.
    }
  }

  private commit(next: KeptJob[]) {
    this.jobs = next.slice(0, MAX_KEPT);
    try {
      // One setItem replaces the whole list at once: a reader never sees half of it.
      if (this.key) this.storage?.setItem(this.key, JSON.stringify(this.jobs));
    } catch {
      // A full or refused store keeps the list for this run of the program.
    }
    this.listeners.forEach((fn) => fn());
  }

  list = (): KeptJob[] => this.jobs;

  // A following that starts or ends changes what the list offers, not a record.
  private touch() {
    this.jobs = [...this.jobs];
    this.listeners.forEach((fn) => fn());
  }

  subscribe = (fn: Listener): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  get(jobId: string): KeptJob | undefined {
    return this.jobs.find((j) => j.jobId === jobId);
  }

  isFollowing(jobId: string): boolean {
    return this.following.has(jobId);
  }

  /** True while some job is still rendering or bringing frames home here. */
  busy(): boolean {
    return this.following.size > 0;
  }

  /** True while bytes are on their way: a scene going up, or frames coming home. */
  transferring(): boolean {
    return (
      this.submitting > 0 ||
      this.jobs.some((j) => (j.state === 'downloading' || j.state === 'submitting') && this.following.has(j.jobId))
    );
  }

  /** True while a submission waits for the marketplace to name its job. */
  awaitingName(): boolean {
    return this.unnamed > 0;
  }

  /** The program kept a job a submission of this page just created (its scene starts going up). */
  named() {
    if (this.unnamed === 0) return;
    this.unnamed -= 1;
    this.touch();
  }

  /** Called once each time a followed job ends done or failed. */
  onEnded(fn: (job: KeptJob) => void): () => void {
    this.endedListeners.add(fn);
    return () => this.endedListeners.delete(fn);
  }

  private update(jobId: string, change: Partial<KeptJob>) {
    if (!this.get(jobId)) return;
    this.commit(this.jobs.map((j) => (j.jobId === jobId ? { ...j, ...change } : j)));
  }

  /** Adds the jobs a record kept elsewhere (the program's own file) holds and this list lacks. */
  adopt(raw: string | null) {
    const extra = decode(raw).filter((j) => !this.get(j.jobId));
    if (extra.length > 0) this.commit([...this.jobs, ...extra]);
  }

  /** The list as it is written down. */
  serialized(): string {
    return JSON.stringify(this.jobs);
  }

  /** Records what a job was planned from. */
  rememberPlanInput(jobId: string, planInput: JobInput) {
    this.update(jobId, { planInput });
  }

  /**
   * Submits one job per planned run of a finished job's missing frames, with the same scene and
   * folder, and follows them as part of that job: it renders again until they are home.
   */
  async rerender(
    jobId: string,
    service: RenderService,
    credentials: () => Credentials,
    runs: RerunPlan[],
  ): Promise<string | null> {
    const job = this.get(jobId);
    if (!job) return null;
    const reruns: Rerun[] = [];
    for (const run of runs) {
      let outcome: Awaited<ReturnType<RenderService['submitJob']>>;
      this.submitting += 1;
      this.touch();
      try {
        outcome = await service.submitJob({
          ...credentials(),
          scenePath: job.scenePath,
          engine: job.planInput?.engine ?? 'blender',
          frameStart: run.frameStart,
          frameEnd: run.frameEnd,
          chunks: run.plan.chunks.map(planChunk),
          quoteTotal: run.plan.buyerTotal,
        });
      } catch (err) {
        outcome = { ok: false, jobId: null, chunks: 0, dispatched: 0, error: errorOf(err) };
      } finally {
        this.submitting -= 1;
        this.touch();
      }
      if (!outcome.ok || !outcome.jobId) {
        // What went out stays followed; what did not stays missing.
        if (reruns.length > 0) break;
        return outcome.error || "couldn't dispatch the job";
      }
      reruns.push({ jobId: outcome.jobId, frameStart: run.frameStart, frameEnd: run.frameEnd });
    }
    this.update(jobId, {
      reruns: [...(this.get(jobId)?.reruns ?? []), ...reruns],
      state: 'rendering',
      resumeAt: 'rendering',
      error: null,
    });
    return null;
  }

  /** Forgets a job; its frames stay on disk. */
  remove(jobId: string) {
    this.commit(this.jobs.filter((j) => j.jobId !== jobId));
  }

  /** Forgets every job and stops following them (tests, sign-out). */
  clear() {
    this.epoch += 1;
    this.following.clear();
    this.commit([]);
  }

  /**
   * Submits a job and keeps it as soon as the marketplace names it, whatever
   * the screen does meanwhile. Answers the submit outcome unchanged.
   */
  async submit(
    service: RenderService,
    input: SubmitInput,
    outDir: string,
  ): Promise<Awaited<ReturnType<RenderService['submitJob']>>> {
    this.submitting += 1;
    this.unnamed += 1;
    this.touch();
    let outcome: Awaited<ReturnType<RenderService['submitJob']>>;
    try {
      outcome = await service.submitJob({ ...input, outDir });
    } finally {
      this.submitting -= 1;
      this.unnamed = Math.min(this.unnamed, this.submitting);
      this.touch();
    }
    if (outcome.ok && outcome.jobId) {
      const job: KeptJob = {
        jobId: outcome.jobId,
        sceneName: sceneNameOf(input.scenePath),
        scenePath: input.scenePath,
        frameStart: input.frameStart,
        frameEnd: input.frameEnd,
        outDir,
        quoteUsd: input.quoteTotal,
        submittedAt: Date.now(),
        state: 'rendering',
        progress: null,
        framesDownloaded: null,
        missing: null,
        error: null,
        resumeAt: 'rendering',
      };
      this.commit([job, ...this.jobs.filter((j) => j.jobId !== job.jobId)]);
    }
    return outcome;
  }

  /**
   * Follows a kept job: polls it until complete, then brings its frames
   * home. A job already followed gets the same following, not a second one.
   * Answers the job as it stands when following ends, or null once removed.
   */
  follow(jobId: string, service: RenderService, credentials: () => Credentials, options: FollowOptions = {}) {
    const running = this.following.get(jobId);
    if (running) return running;
    const epoch = this.epoch;
    const gone = () => epoch !== this.epoch || !this.get(jobId);
    const run = async (): Promise<KeptJob | null> => {
      let job = this.get(jobId);
      if (!job) return null;
      if (job.state === 'failed') this.update(jobId, { state: job.resumeAt, error: null });
      if (job.state === 'done') this.update(jobId, { state: 'downloading' });
      job = this.get(jobId)!;
      if (job.reruns?.length) return this.followReruns(jobId, service, credentials, gone);

      if (job.state === 'submitting') {
        // The program finds the job it kept for this render and sends only what did not arrive.
        const pending = job.submit;
        let error: string | null = pending ? null : 'the plan of this render was not kept';
        if (pending) {
          try {
            const outcome = await service.submitJob({
              ...credentials(),
              apiBase: pending.apiBase,
              scenePath: job.scenePath,
              engine: pending.engine,
              frameStart: job.frameStart,
              frameEnd: job.frameEnd,
              chunks: pending.chunks,
              quoteTotal: pending.quoteTotal,
              outDir: job.outDir,
            });
            if (!outcome.ok) error = outcome.error ?? "couldn't dispatch the job";
          } catch (err) {
            error = errorOf(err);
          }
        }
        if (gone()) return null;
        if (error !== null) {
          this.update(jobId, { state: 'failed', error, resumeAt: 'submitting' });
          return this.get(jobId)!;
        }
        this.update(jobId, { state: 'rendering', submit: undefined, error: null });
        job = this.get(jobId)!;
      }

      if (job.state === 'rendering') {
        for (;;) {
          let polled: JobProgress;
          try {
            if (service.fetchReadyFrames) {
              const { frameStart, frameEnd, outDir, home } = this.get(jobId) ?? job;
              const ready = await service.fetchReadyFrames({
                ...credentials(),
                jobId,
                frameStart,
                frameEnd,
                outDir,
                home: home ?? [],
              });
              if (gone()) return null;
              this.update(jobId, { home: ready.home, chunks: ready.chunks });
              polled = ready.progress;
            } else {
              polled = await service.pollJob(jobId, credentials());
            }
          } catch (err) {
            if (gone()) return null;
            this.update(jobId, { state: 'failed', error: String(errorOf(err)), resumeAt: 'rendering' });
            return this.get(jobId)!;
          }
          if (gone()) return null;
          this.update(jobId, { progress: polled });
          if (polled.complete) break;
          if (options.until !== undefined && Date.now() > options.until) return this.get(jobId)!;
          await sleep(POLL_INTERVAL_MS);
          if (gone()) return null;
        }
        this.update(jobId, { state: 'downloading' });
      }

      job = this.get(jobId)!;
      let report: FinalizeReport;
      try {
        report = await service.finalizeJob({
          ...credentials(),
          jobId,
          frameStart: job.frameStart,
          frameEnd: job.frameEnd,
          outDir: job.outDir,
        });
      } catch (err) {
        if (gone()) return null;
        this.update(jobId, { state: 'failed', error: errorOf(err), resumeAt: 'downloading' });
        return this.get(jobId)!;
      }
      if (gone()) return null;
      if (report.error) {
        this.update(jobId, { state: 'failed', error: report.error, resumeAt: 'downloading' });
      } else {
        this.update(jobId, {
          state: 'done',
          outDir: report.outDir,
          framesDownloaded: report.framesDownloaded,
          missing: report.missing,
          error: null,
        });
      }
      return this.get(jobId) ?? null;
    };
    const following = run().finally(() => {
      if (this.following.get(jobId) !== following) return;
      this.following.delete(jobId);
      this.touch();
      const ended = this.get(jobId);
      if (ended && (ended.state === 'done' || ended.state === 'failed')) this.endedListeners.forEach((fn) => fn(ended));
    });
    this.following.set(jobId, following);
    this.touch();
    return following;
  }

  // The re-renders of a job's missing frames: each polled until complete, then its frames brought
  // into the job's folder; the job is done again with what is still missing.
  private async followReruns(
    jobId: string,
    service: RenderService,
    credentials: () => Credentials,
    gone: () => boolean,
  ): Promise<KeptJob | null> {
    const job = this.get(jobId)!;
    const reruns = job.reruns ?? [];
    let missing = new Set(job.missing ?? []);
    for (const rerun of reruns) {
      for (;;) {
        let polled: JobProgress;
        try {
          polled = await service.pollJob(rerun.jobId, credentials());
        } catch (err) {
          if (gone()) return null;
          this.update(jobId, { state: 'failed', error: errorOf(err), resumeAt: 'rendering' });
          return this.get(jobId)!;
        }
        if (gone()) return null;
        this.update(jobId, { progress: polled });
        if (polled.complete) break;
        await sleep(POLL_INTERVAL_MS);
        if (gone()) return null;
      }
    }
    this.update(jobId, { state: 'downloading' });
    for (const rerun of reruns) {
      let report: FinalizeReport;
      try {
        report = await service.finalizeJob({
          ...credentials(),
          jobId: rerun.jobId,
          frameStart: rerun.frameStart,
          frameEnd: rerun.frameEnd,
          outDir: job.outDir,
        });
      } catch (err) {
        if (gone()) return null;
        this.update(jobId, { state: 'failed', error: errorOf(err), resumeAt: 'rendering' });
        return this.get(jobId)!;
      }
      if (gone()) return null;
      if (report.error) {
        this.update(jobId, { state: 'failed', error: report.error, resumeAt: 'rendering' });
        return this.get(jobId)!;
      }
      const still = new Set(report.missing);
      for (let f = rerun.frameStart; f <= rerun.frameEnd; f++) if (!still.has(f)) missing.delete(f);
    }
    missing = new Set([...missing].sort((a, b) => a - b));
    this.update(jobId, {
      state: 'done',
      reruns: [],
      missing: [...missing],
      framesDownloaded: job.frameEnd - job.frameStart + 1 - missing.size,
      error: null,
    });
    return this.get(jobId) ?? null;
  }
}

function errorOf(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

function browserStorage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

/** The program's one list of kept jobs. */
export const keptJobs = new JobKeeper(browserStorage());

export function useKeptJobs(keeper: JobKeeper = keptJobs): KeptJob[] {
  return useSyncExternalStore(keeper.subscribe, keeper.list, keeper.list);
}
