import { afterEach, describe, expect, it, vi } from 'vitest';
import { JobKeeper, KEPT_JOBS_KEY, missingRuns, POLL_INTERVAL_MS, type KeptJob } from './keptJobs';
import type { RenderService, SubmitInput } from './service';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: vi.fn((k: string) => data.get(k) ?? null),
    setItem: vi.fn((k: string, v: string) => void data.set(k, v)),
    removeItem: vi.fn((k: string) => void data.delete(k)),
    data,
  };
}

const creds = () => ({ apiBase: 'http://api', token: 't' });

const progress = (uploaded: number, complete = false) => ({
  state: complete ? 'complete' : 'rendering',
  totalChunks: 2,
  uploaded,
  rendering: 2 - uploaded,
  failed: 0,
  complete,
});

function service(over: Partial<RenderService> = {}): RenderService {
  return {
    readScene: vi.fn(),
    previewSplit: vi.fn(),
    planJob: vi.fn(),
    mergeOutput: vi.fn(),
    submitJob: vi.fn(async () => ({ ok: true, jobId: 'job-1', chunks: 2, dispatched: 2, error: null })),
    pollJob: vi.fn(async () => progress(2, true)),
    finalizeJob: vi.fn(async () => ({
      ok: true,
      outDir: '/out',
      framesDownloaded: 10,
      expected: 10,
      missing: [],
      error: null,
    })),
    ...over,
  } as RenderService;
}

const submitInput = (scenePath = '/scenes/city night.blend'): SubmitInput => ({
  apiBase: 'http://api',
  token: 't',
  scenePath,
  engine: 'blender',
  frameStart: 1,
  frameEnd: 10,
  chunks: [],
  quoteTotal: 7.5,
});

afterEach(() => vi.useRealTimers());

describe('kept render jobs', () => {
  it('keeps a submitted job, writes the whole list at once and reads it back after a restart', async () => {
    const storage = memoryStorage();
    const keeper = new JobKeeper(storage);
    const clock = vi.spyOn(Date, 'now').mockReturnValue(1_000);
    await keeper.submit(service(), submitInput(), '/out');
    clock.mockRestore();
    const [job] = keeper.list();
    expect(job).toMatchObject({
      jobId: 'job-1',
      sceneName: 'city night.blend',
      scenePath: '/scenes/city night.blend',
      frameStart: 1,
      frameEnd: 10,
      outDir: '/out',
      quoteUsd: 7.5,
      submittedAt: 1_000,
      state: 'rendering',
    });
    expect(storage.setItem).toHaveBeenCalledTimes(1);
    expect(new JobKeeper(storage).list()).toEqual([job]);
  });

  it('keeps nothing for a refused submission', async () => {
    const keeper = new JobKeeper(memoryStorage());
    await keeper.submit(
      service({ submitJob: vi.fn(async () => ({ ok: false, jobId: null, chunks: 0, dispatched: 0, error: 'no' })) }),
      submitInput(),
      '/o',
    );
    expect(keeper.list()).toEqual([]);
  });

  it.each([
    ['not JSON', '{'],
    ['not a list', '{"jobId":"x"}'],
  ])('starts empty from a stored list that is %s', (_, raw) => {
    expect(new JobKeeper(memoryStorage({ [KEPT_JOBS_KEY]: raw })).list()).toEqual([]);
  });

  it('drops stored entries that are not jobs', () => {
    const good = { jobId: 'a', outDir: '/o', frameStart: 1, frameEnd: 2, state: 'done' };
    const raw = JSON.stringify([
      good,
      { jobId: 'b', state: 'exploded', outDir: '/o', frameStart: 1, frameEnd: 2 },
      null,
      7,
    ]);
    expect(new JobKeeper(memoryStorage({ [KEPT_JOBS_KEY]: raw })).list()).toEqual([good]);
  });

  it('resumes a submit the program kept when it was cut short, then follows the job home', async () => {
    // As the program records a job the marketplace named before its scene or plan arrived.
    const kept = {
      jobId: 'job-1',
      sceneName: 'city night.blend',
      scenePath: '/scenes/city night.blend',
      frameStart: 1,
      frameEnd: 10,
      outDir: '/out',
      quoteUsd: 7.5,
      submittedAt: 1,
      state: 'submitting',
      progress: null,
      framesDownloaded: null,
      missing: null,
      error: null,
      resumeAt: 'rendering',
      submit: { apiBase: 'http://api', engine: 'blender', chunks: [], quoteTotal: 7.5 },
    };
    const svc = service();
    vi.mocked(svc.submitJob).mockResolvedValueOnce({
      ok: false,
      jobId: null,
      chunks: 0,
      dispatched: 0,
      error: 'scene upload: cut',
    });
    const keeper = new JobKeeper(memoryStorage());
    keeper.adopt(JSON.stringify([kept]));
    expect(keeper.list().map((j) => j.state)).toEqual(['submitting']);

    const failed = await keeper.follow('job-1', svc, () => ({ apiBase: 'http://api', token: 'fresh' }));
    expect(failed).toMatchObject({ state: 'failed', error: 'scene upload: cut', resumeAt: 'submitting' });
    const done = await keeper.follow('job-1', svc, () => ({ apiBase: 'http://api', token: 'fresh' }));

    expect(svc.submitJob).toHaveBeenCalledTimes(2);
    expect(svc.submitJob).toHaveBeenLastCalledWith({
      apiBase: 'http://api',
      token: 'fresh',
      scenePath: '/scenes/city night.blend',
      engine: 'blender',
      frameStart: 1,
      frameEnd: 10,
      chunks: [],
      quoteTotal: 7.5,
      outDir: '/out',
    });
    expect(done).toMatchObject({ state: 'done', framesDownloaded: 10 });
    expect(done!.submit).toBeUndefined();
  });

  it('follows a job through rendering and downloading to done, once however often asked', async () => {
    vi.useFakeTimers();
    const svc = service();
    vi.mocked(svc.pollJob).mockResolvedValueOnce(progress(0)).mockResolvedValueOnce(progress(1));
    const keeper = new JobKeeper(memoryStorage());
    await keeper.submit(svc, submitInput(), '/out');
    const states: string[] = [];
    keeper.subscribe(() => states.push(keeper.get('job-1')!.state));

    const first = keeper.follow('job-1', svc, creds);
    expect(keeper.follow('job-1', svc, creds)).toBe(first);
    expect(keeper.busy()).toBe(true);
    await vi.advanceTimersByTimeAsync(2 * POLL_INTERVAL_MS);
    const ended = await first;

    expect(svc.pollJob).toHaveBeenCalledTimes(3);
    expect(svc.finalizeJob).toHaveBeenCalledTimes(1);
    expect(ended).toMatchObject({ state: 'done', framesDownloaded: 10, missing: [], progress: progress(2, true) });
    expect([...new Set(states)]).toEqual(['rendering', 'downloading', 'done']);
    expect(keeper.busy()).toBe(false);
  });

  it('stops waiting at the limit but keeps the job rendering, and resumes it later', async () => {
    vi.useFakeTimers();
    const svc = service({ pollJob: vi.fn(async () => progress(1)) });
    const keeper = new JobKeeper(memoryStorage());
    await keeper.submit(svc, submitInput(), '/out');
    const waited = keeper.follow('job-1', svc, creds, { until: Date.now() + 10_000 });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await waited).toMatchObject({ state: 'rendering', progress: progress(1) });
    const polls = vi.mocked(svc.pollJob).mock.calls.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(svc.pollJob).toHaveBeenCalledTimes(polls);

    vi.mocked(svc.pollJob).mockResolvedValue(progress(2, true));
    expect(await keeper.follow('job-1', svc, creds)).toMatchObject({ state: 'done' });
  });

  it.each([
    [
      'a failed poll',
      { pollJob: vi.fn(async () => Promise.reject('/jobs/job-1 -> 404 Not Found: {}')) },
      '/jobs/job-1 -> 404 Not Found: {}',
      'rendering',
    ],
    [
      'an unreadable job at finalize',
      {
        finalizeJob: vi.fn(async () => ({
          ok: false,
          outDir: '/out',
          framesDownloaded: 0,
          expected: 10,
          missing: [],
          error: 'boom',
        })),
      },
      'boom',
      'downloading',
    ],
  ] as const)('marks %s failed, and trying again picks up where it failed', async (_, over, error, resumeAt) => {
    const svc = service(over);
    const keeper = new JobKeeper(memoryStorage());
    await keeper.submit(svc, submitInput(), '/out');
    expect(await keeper.follow('job-1', svc, creds)).toMatchObject({ state: 'failed', error, resumeAt });

    const fixed = service();
    expect(await keeper.follow('job-1', fixed, creds)).toMatchObject({ state: 'done', error: null });
    expect(fixed.pollJob).toHaveBeenCalledTimes(resumeAt === 'rendering' ? 1 : 0);
  });

  it('brings a done job home again into the same folder', async () => {
    const svc = service();
    const keeper = new JobKeeper(memoryStorage());
    await keeper.submit(svc, submitInput(), '/out');
    await keeper.follow('job-1', svc, creds);
    await keeper.follow('job-1', svc, creds);
    expect(svc.pollJob).toHaveBeenCalledTimes(1);
    expect(svc.finalizeJob).toHaveBeenCalledTimes(2);
    expect(vi.mocked(svc.finalizeJob).mock.calls[1][0]).toMatchObject({
      jobId: 'job-1',
      outDir: '/out',
      frameStart: 1,
      frameEnd: 10,
    });
  });

  it('removing a job forgets it and ends its following', async () => {
    vi.useFakeTimers();
    const svc = service({ pollJob: vi.fn(async () => progress(0)) });
    const storage = memoryStorage();
    const keeper = new JobKeeper(storage);
    await keeper.submit(svc, submitInput(), '/out');
    const following = keeper.follow('job-1', svc, creds);
    keeper.remove('job-1');
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(await following).toBeNull();
    expect(svc.pollJob).toHaveBeenCalledTimes(1);
    expect(keeper.list()).toEqual([]);
    expect(JSON.parse(storage.data.get(KEPT_JOBS_KEY)!)).toEqual([]);
  });

  it('keeps working when storage refuses to write', async () => {
    const storage = memoryStorage();
    storage.setItem.mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const keeper = new JobKeeper(storage);
    await keeper.submit(service(), submitInput(), '/out');
    expect(keeper.list().map((j: KeptJob) => j.jobId)).toEqual(['job-1']);
  });

  it('brings frames home with every look while the job renders, handing back what is home, then finalizes', async () => {
    vi.useFakeTimers();
    const storage = memoryStorage();
    const keeper = new JobKeeper(storage);
    const looks: unknown[][] = [];
    const answers = [
      { progress: progress(1), home: [1, 2, 3, 4, 5].map((frame) => ({ frame, bytes: 400 })), fetched: 5 },
      {
        progress: progress(2, true),
        home: [...Array(10).keys()].map((i) => ({ frame: i + 1, bytes: 400 })),
        fetched: 5,
      },
    ];
    const svc = service({
      fetchReadyFrames: vi.fn(async (request) => {
        looks.push(request.home.map((h: { frame: number }) => h.frame));
        return { ...answers[looks.length - 1], chunks: [], allHome: looks.length === 2, error: null };
      }),
    });
    await keeper.submit(svc, submitInput(), '/out');
    const following = keeper.follow('job-1', svc, creds);
    await vi.advanceTimersByTimeAsync(0);
    expect(keeper.get('job-1')?.home?.length).toBe(5);
    // A restart reads what is home back with the job.
    expect(new JobKeeper(storage).get('job-1')?.home?.length).toBe(5);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await following;
    expect(looks).toEqual([[], [1, 2, 3, 4, 5]]);
    expect(svc.pollJob).not.toHaveBeenCalled();
    expect(svc.finalizeJob).toHaveBeenCalledOnce();
    expect(keeper.get('job-1')?.state).toBe('done');
  });

  it.each([
    [
      [1, 2, 3, 7],
      [
        [1, 3],
        [7, 7],
      ],
    ],
    [
      [9, 4, 5, 4],
      [
        [4, 5],
        [9, 9],
      ],
    ],
    [[], []],
  ])('missing frames %j run as %j', (missing, runs) => {
    expect(missingRuns(missing)).toEqual(runs);
  });

  it('re-renders the missing frames as one job per run into the same folder and entry', async () => {
    vi.useFakeTimers();
    const keeper = new JobKeeper(memoryStorage());
    const finalizeJob = vi.fn(async (r: { jobId: string; frameStart: number; frameEnd: number; outDir: string }) => ({
      ok: r.jobId !== 'job-r2',
      outDir: r.outDir,
      framesDownloaded: 0,
      expected: r.frameEnd - r.frameStart + 1,
      missing: r.jobId === 'job-r2' ? [9] : [],
      error: null,
    }));
    let next = 0;
    const submitJob = vi.fn(async (_input: SubmitInput) => ({
      ok: true,
      jobId: `job-r${++next}`,
      chunks: 1,
      dispatched: 1,
      error: null,
    }));
    const svc = service({ finalizeJob, submitJob });
    await keeper.submit(service(), submitInput(), '/out');
    await keeper.follow(
      'job-1',
      service({
        finalizeJob: vi.fn(async () => ({
          ok: false,
          outDir: '/out',
          framesDownloaded: 7,
          expected: 10,
          missing: [2, 3, 9],
          error: null,
        })),
      }),
      creds,
    );
    const plan = (frameStart: number, frameEnd: number) => ({
      frameStart,
      frameEnd,
      plan: {
        jobId: 'p',
        engine: 'blender',
        buyerTotal: 1,
        sellerEarningsTotal: 0.8,
        platformTake: 0.2,
        estFinishSeconds: 60,
        chunkCount: 1,
        unassigned: 0,
        withinBudget: true,
        chunks: [
          {
            chunkId: 'c',
            frameStart,
            frameEnd,
            frames: frameEnd - frameStart + 1,
            sellerId: 's',
            sellerGpu: null,
            buyerCost: 1,
            sellerEarnings: 0.8,
            estSeconds: 60,
          },
        ],
      },
    });

    expect(await keeper.rerender('job-1', svc, creds, [plan(2, 3), plan(9, 9)])).toBeNull();
    expect(
      submitJob.mock.calls.map((c) => [c[0].scenePath, c[0].frameStart, c[0].frameEnd, c[0].chunks[0].unitStart]),
    ).toEqual([
      ['/scenes/city night.blend', 2, 3, 2],
      ['/scenes/city night.blend', 9, 9, 9],
    ]);
    expect(keeper.get('job-1')).toMatchObject({
      state: 'rendering',
      reruns: [{ jobId: 'job-r1' }, { jobId: 'job-r2' }],
    });
    expect(keeper.list()).toHaveLength(1);

    await keeper.follow('job-1', svc, creds);
    expect(finalizeJob.mock.calls.map((c) => [c[0].jobId, c[0].frameStart, c[0].frameEnd, c[0].outDir])).toEqual([
      ['job-r1', 2, 3, '/out'],
      ['job-r2', 9, 9, '/out'],
    ]);
    expect(keeper.get('job-1')).toMatchObject({ state: 'done', missing: [9], framesDownloaded: 9, reruns: [] });
  });
});
