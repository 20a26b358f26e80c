import { describe, expect, it, vi } from 'vitest';
import { CLOSE_BEFORE_NAMED, CLOSE_WHILE_TRANSFERRING, connectDesktop } from './desktopHooks';
import { JobKeeper } from './keptJobs';
import type { RenderService } from './service';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('desktop hooks of kept jobs', () => {
  it('guards closing while the scene uploads and while frames come home, and sends a notice at the end', async () => {
    const submitted = deferred<Awaited<ReturnType<RenderService['submitJob']>>>();
    const finalized = deferred<Awaited<ReturnType<RenderService['finalizeJob']>>>();
    const service = {
      submitJob: vi.fn(() => submitted.promise),
      pollJob: vi.fn(async () => ({
        state: 'complete',
        totalChunks: 1,
        uploaded: 1,
        rendering: 0,
        failed: 0,
        complete: true,
      })),
      finalizeJob: vi.fn(() => finalized.promise),
    } as unknown as RenderService;
    const keeper = new JobKeeper(null);
    keeper.switchAccount('ada');
    const shell = vi.fn(async (_service: string, _args: object): Promise<unknown> => null);
    const handlers = new Map<string, (payload: unknown) => void>();
    const listen = (event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    };
    const undo = connectDesktop(keeper, shell, 'ada', listen);
    const guard = () =>
      shell.mock.calls
        .filter(([name]) => name === 'window.closeGuard')
        .map(([, args]) => (args as { message: unknown }).message);

    const submitting = keeper.submit(
      service,
      {
        apiBase: '',
        token: '',
        scenePath: '/s/city.blend',
        engine: 'blender',
        frameStart: 1,
        frameEnd: 3,
        chunks: [],
        quoteTotal: 1,
      },
      '/out',
    );
    // Until the marketplace names the job nothing is kept, and the question says so.
    expect(guard()).toEqual([CLOSE_BEFORE_NAMED]);
    handlers.get('render-progress')!({ jobId: 'job-9', phase: 'upload', done: 0, total: 100, bytes: 0 });
    handlers.get('render-progress')!({ jobId: 'job-9', phase: 'upload', done: 50, total: 100, bytes: 50 });
    expect(guard()).toEqual([CLOSE_BEFORE_NAMED, CLOSE_WHILE_TRANSFERRING]);
    // A page served over http is a browser's window, which the program cannot hold open: the page asks.
    const leaving = () => {
      const event = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(leaving()).toBe(true);
    submitted.resolve({ ok: true, jobId: 'job-9', chunks: 1, dispatched: 1, error: null });
    await submitting;
    expect(guard()).toEqual([CLOSE_BEFORE_NAMED, CLOSE_WHILE_TRANSFERRING, null]); // rendering goes on at the marketplace
    expect(leaving()).toBe(false);
    expect(service.submitJob).toHaveBeenCalledWith(expect.objectContaining({ outDir: '/out' }));

    const following = keeper.follow('job-9', service, () => ({ apiBase: '', token: '' }));
    await vi.waitFor(() => expect(service.finalizeJob).toHaveBeenCalled());
    expect(guard()).toEqual([CLOSE_BEFORE_NAMED, CLOSE_WHILE_TRANSFERRING, null, CLOSE_WHILE_TRANSFERRING]);
    finalized.resolve({ ok: false, outDir: '/out', framesDownloaded: 2, expected: 3, missing: [2], error: null });
    await following;

    expect(guard()).toEqual([CLOSE_BEFORE_NAMED, CLOSE_WHILE_TRANSFERRING, null, CLOSE_WHILE_TRANSFERRING, null]);
    expect(shell).toHaveBeenCalledWith('notification.send', {
      id: 'render-job-9',
      title: 'city.blend is rendered',
      body: '2/3 frames saved to /out',
      target: 'job-9',
    });
    undo();
  });

  it("adds the jobs of the program's own file and writes every change back, in order", async () => {
    const stored = JSON.stringify([
      { jobId: 'job-old', outDir: '/o', frameStart: 1, frameEnd: 2, state: 'done', submittedAt: 1 },
    ]);
    const shell = vi.fn(async (service: string, _args: object): Promise<unknown> =>
      service === 'renderJobs.read' ? stored : null,
    );
    const keeper = new JobKeeper(null);
    keeper.switchAccount('ada');
    const undo = connectDesktop(keeper, shell, 'ada');
    const writes = () =>
      shell.mock.calls
        .filter(([name]) => name === 'renderJobs.write')
        .map(([, args]) => JSON.parse((args as { text: string }).text).map((j: { jobId: string }) => j.jobId));

    await vi.waitFor(() => expect(keeper.list().map((j) => j.jobId)).toEqual(['job-old']));
    await vi.waitFor(() => expect(writes()).toEqual([['job-old']]));
    keeper.remove('job-old');
    await vi.waitFor(() => expect(writes()).toEqual([['job-old'], []]));
    undo();
  });
});
