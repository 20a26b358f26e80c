import userEvent from '@testing-library/user-event';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { deferred, fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { RenderScreen, RenderServiceProvider, useRenderService } from './RenderScreen';
import { API_BASE } from '../config';
import {
  desktopRenderService,
  sampleRenderService,
  type JobPlan,
  type PlanChunkView,
  type RenderService,
  type SceneInfo,
} from './render/service';
import { KEPT_JOBS_KEY, keptJobs } from './render/keptJobs';

const SCENE: SceneInfo = {
  engine: 'blender',
  frameStart: 1,
  frameEnd: 120,
  samples: 128,
  resolutionPx: 2_073_600,
  width: 1920,
  height: 1080,
  complexity: 0.4,
  minVramMb: 8192,
  minTier: 1,
  shots: [],
  fileName: 'shot.blend',
  source: 'blender-parse',
  parsed: true,
};

function chunk(i: number, frameStart: number, frameEnd: number, over: Partial<PlanChunkView> = {}): PlanChunkView {
  return {
    chunkId: `job-1-c${i}`,
    frameStart,
    frameEnd,
    frames: frameEnd - frameStart + 1,
    sellerId: `seller-${i}`,
    sellerGpu: 'NVIDIA GeForce RTX 4090',
    buyerCost: 6.17,
    sellerEarnings: 4.29,
    estSeconds: 90,
    ...over,
  };
}

function plan(over: Partial<JobPlan> = {}): JobPlan {
  return {
    jobId: 'job-1',
    engine: 'blender',
    buyerTotal: 12.34,
    sellerEarningsTotal: 8.58,
    platformTake: 3.76,
    estFinishSeconds: 90,
    chunkCount: 2,
    unassigned: 0,
    withinBudget: true,
    chunks: [chunk(0, 1, 60), chunk(1, 61, 120)],
    ...over,
  };
}

type FakeService = { [K in keyof RenderService]: Mock<NonNullable<RenderService[K]>> };

function fakeService(over: Partial<RenderService> = {}): FakeService {
  const base = {
    readScene: vi.fn(async () => structuredClone(SCENE)),
    previewSplit: vi.fn(),
    planJob: vi.fn(async () => plan()),
    mergeOutput: vi.fn(),
    submitJob: vi.fn(async () => ({ ok: true, jobId: 'job-77', chunks: 2, dispatched: 2, error: null })),
    pollJob: vi.fn(async () => ({
      state: 'complete',
      totalChunks: 2,
      uploaded: 2,
      rendering: 0,
      failed: 0,
      complete: true,
    })),
    finalizeJob: vi.fn(async () => ({
      ok: true,
      outDir: '/home/ada/frames',
      framesDownloaded: 120,
      expected: 120,
      missing: [] as number[],
      error: null,
    })),
  } satisfies RenderService;
  return { ...base, ...over } as FakeService;
}

const credits = vi.fn<(url: string, init?: RequestInit) => Promise<Response>>();

beforeEach(() => {
  keptJobs.clear();
  credits.mockReset();
  credits.mockImplementation(async () => jsonResponse({ balanceUsd: 100 }));
  vi.stubGlobal('fetch', credits);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** Lets pending answers settle; safe under fake timers, unlike waitFor. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function openScreen(
  service: RenderService,
  shellAnswers: (service: string, args?: object) => Promise<unknown> = async () => null,
) {
  const shell = installBridge({ shell: shellAnswers });
  await renderWithAuth(
    <RenderServiceProvider service={service}>
      <RenderScreen />
    </RenderServiceProvider>,
    fakeAuthClient(fakeSession(undefined, 'tok-9')).client,
    '/render',
  );
  await settle();
  return shell;
}

async function drop(shell: ReturnType<typeof installBridge>, ...paths: string[]) {
  act(() => shell.emit('drag-drop', { paths }));
  await settle();
}

const approveButton = () =>
  screen.getByRole('button', { name: /Approve & render|Add credits to render|Raise your cap/ });

describe('render service', () => {
  it('refuses to be used outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function Probe() {
      useRenderService();
      return null;
    }
    expect(() => render(<Probe />)).toThrow('useRenderService must be used within RenderServiceProvider');
  });

  it('maps each operation to its backend command', async () => {
    const shell = installBridge({ invoke: async () => ({}) });
    const input = { ...SCENE, deadlineSecsFromNow: 3600, budgetTotal: 5 };
    const creds = { apiBase: 'http://api', token: 't' };
    await desktopRenderService.readScene('/a.blend');
    await desktopRenderService.planJob(input);
    await desktopRenderService.pollJob('job-1', creds);
    await desktopRenderService.finalizeJob({ ...creds, jobId: 'job-1', frameStart: 1, frameEnd: 2, outDir: '/out' });
    expect(shell.bridge.invoke.mock.calls).toEqual([
      ['read_scene', { path: '/a.blend' }],
      ['plan_job', { input }],
      ['poll_render_job_cmd', { apiBase: 'http://api', token: 't', jobId: 'job-1' }],
      [
        'finalize_render_job_cmd',
        { apiBase: 'http://api', token: 't', jobId: 'job-1', frameStart: 1, frameEnd: 2, outDir: '/out' },
      ],
    ]);
  });

  it('offers sample scenes and refuses live work in a plain browser', async () => {
    const unreal = await sampleRenderService.readScene('C:/proj/City.UMAP');
    expect(unreal).toMatchObject({
      engine: 'unreal',
      frameStart: 1,
      frameEnd: 300,
      width: 3840,
      samples: 1,
      minTier: 3,
      source: 'mock',
      parsed: false,
    });
    expect(unreal.shots.map((s) => s.name)).toEqual(['shot_010', 'shot_020', 'shot_030']);
    const blend = await sampleRenderService.readScene('/mock/demo_scene.blend');
    expect(blend).toMatchObject({ engine: 'blender', frameEnd: 120, samples: 256, minVramMb: 8192, minTier: 2 });
    const p = await sampleRenderService.planJob({ ...blend, deadlineSecsFromNow: 3600, budgetTotal: 0 });
    expect(p.jobId).toMatch(/^job-mock-\d+$/);
    expect(p.chunks.reduce((n, c) => n + c.frames, 0)).toBe(120);
    expect(await sampleRenderService.submitJob({} as never)).toMatchObject({
      ok: false,
      error: 'Live render needs the desktop app.',
    });
    expect(await sampleRenderService.pollJob('x', { apiBase: '', token: '' })).toMatchObject({ state: 'unavailable' });
  });
});

describe('reading and the first plan', () => {
  it('takes the first dropped path, shows the scene and pre-fills the cap from the first quote', async () => {
    const service = fakeService();
    const shell = await openScreen(service);
    act(() => shell.emit('drag-enter', { paths: ['/x'] }));
    expect(screen.getByRole('button', { name: /Drop your .blend/ })).toHaveAttribute('data-dragging', 'true');
    act(() => shell.emit('drag-leave', null));
    expect(screen.getByRole('button', { name: /Drop your .blend/ })).not.toHaveAttribute('data-dragging');
    await drop(shell, '/scenes/shot.blend', '/scenes/other.blend');

    expect(service.readScene).toHaveBeenCalledWith('/scenes/shot.blend');
    expect(service.planJob).toHaveBeenCalledTimes(1);
    expect(service.planJob).toHaveBeenCalledWith({
      engine: 'blender',
      frameStart: 1,
      frameEnd: 120,
      samples: 128,
      resolutionPx: 2_073_600,
      minVramMb: 8192,
      minTier: 1,
      shots: [],
      budgetTotal: 1_000_000,
      deadlineSecsFromNow: 3600,
      apiBase: API_BASE,
      token: 'tok-9',
    });
    expect(screen.getByText('shot.blend')).toBeInTheDocument();
    expect(screen.getByText('read from file')).toBeInTheDocument();
    expect(screen.getByText('1–120 (120)')).toBeInTheDocument();
    expect(screen.getByText('1920 × 1080')).toBeInTheDocument();
    expect(screen.getByText('8 GB VRAM')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '1 hr' })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByLabelText('Spend cap')).toHaveValue(13.58);
    expect(screen.getByText('within budget')).toBeInTheDocument();
    expect(screen.getByText('2 chunks ·', { exact: false })).toHaveTextContent('2 chunks · frame-level split');
    expect(screen.getByTitle('Chunk 2: frames 61–120')).toHaveTextContent('61–120');
    expect(credits).toHaveBeenCalledWith(`${API_BASE}/credits`, { headers: { authorization: 'Bearer tok-9' } });
  });

  it('a small job reads what it costs, not "$0.00", with one chunk and an estimate that says what it includes', async () => {
    const small = plan({
      buyerTotal: 0.0008,
      sellerEarningsTotal: 0.0006,
      platformTake: 0.0002,
      estFinishSeconds: 3,
      chunkCount: 1,
      chunks: [chunk(0, 1, 1, { buyerCost: 0.0008, sellerEarnings: 0.0006, estSeconds: 3 })],
    });
    const service = fakeService({ planJob: vi.fn(async () => small) });
    const shell = await openScreen(service);
    await drop(shell, '/scenes/shot.blend');
    expect(screen.queryByText('$0.00')).toBeNull();
    expect(screen.getByText('$0.0008', { selector: '.plan-total' })).toBeInTheDocument();
    expect(screen.getByText('sellers earn $0.0006')).toBeInTheDocument();
    expect(screen.getByText('platform $0.0002')).toBeInTheDocument();
    expect(screen.getByText('1 chunk', { selector: 'span' })).toBeInTheDocument();
    expect(screen.getByText('1 frame')).toBeInTheDocument();
    expect(
      screen.getByText(/~3s of rendering once the GPUs are up \(upload, start-up and download come on top\)/),
    ).toBeInTheDocument();
  });

  it('opens the scene dialog from the drop zone and does nothing when it is cancelled', async () => {
    const service = fakeService();
    const answers = [null, ['/scenes/picked.blend']];
    const shell = await openScreen(service, async (name) => (name === 'dialog.open' ? answers.shift() : null));
    fireEvent.click(screen.getByRole('button', { name: /Drop your .blend/ }));
    await settle();
    expect(shell.bridge.shell).toHaveBeenCalledWith('dialog.open', {
      multiple: false,
      filters: [{ name: 'Render scene', extensions: ['blend', 'uproject', 'umap'] }],
    });
    expect(service.readScene).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: /Drop your .blend/ }));
    await settle();
    expect(service.readScene).toHaveBeenCalledWith('/scenes/picked.blend');
  });

  it('asks for the file through the dialog when a drop carries no path', async () => {
    const service = fakeService();
    const shell = await openScreen(service, async (name) => (name === 'dialog.open' ? '/scenes/picked.blend' : null));
    act(() => shell.emit('drag-drop', { paths: [], pick: true }));
    await settle();
    expect(shell.bridge.shell).toHaveBeenCalledWith('dialog.open', {
      multiple: false,
      filters: [{ name: 'Render scene', extensions: ['blend', 'uproject', 'umap'] }],
    });
    expect(service.readScene).toHaveBeenCalledWith('/scenes/picked.blend');
  });

  it.each([
    ['unsupported-file', 'Unsupported file — drop a .blend (or an Unreal project).'],
    ['blender-parse-failed', "Couldn't read this .blend — it may be from a newer Blender or corrupted."],
    ['disk on fire', 'disk on fire'],
  ])('shows the read failure %s as its message, and resets', async (code, text) => {
    const shell = await openScreen(fakeService({ readScene: vi.fn(async () => Promise.reject(code)) }));
    await drop(shell, '/x.blend');
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    fireEvent.click(screen.getByRole('button', { name: 'Try another file' }));
    expect(screen.getByText('Drop your .blend or Unreal file')).toBeInTheDocument();
  });

  it.each([
    ['reading', { readScene: vi.fn(async () => Promise.reject('blender-not-installed')) }],
    ['the first plan', { planJob: vi.fn(async () => Promise.reject(new Error('blender-not-installed'))) }],
  ])('a missing Blender while %s has its own stage', async (_, over) => {
    const shell = await openScreen(fakeService(over));
    await drop(shell, '/x.blend');
    expect(screen.getByRole('heading', { name: 'Blender isn’t installed' })).toBeInTheDocument();
    expect(
      screen.getByText('Already installed somewhere custom? Set VELOTRIX_BLENDER to its path.'),
    ).toBeInTheDocument();
    expect(screen.queryByText('x.blend')).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole('link', { name: 'Get Blender' }));
    expect(shell.bridge.shell).toHaveBeenCalledWith('opener.open', { url: 'https://www.blender.org/download/' });
  });

  it('uses the sample scene in a plain browser', async () => {
    await renderWithAuth(
      <RenderServiceProvider>
        <RenderScreen />
      </RenderServiceProvider>,
      fakeAuthClient(fakeSession()).client,
      '/render',
    );
    fireEvent.click(screen.getByRole('button', { name: /Drop your .blend/ }));
    await screen.findByText('demo_scene.blend');
    expect(screen.getByText('estimated')).toBeInTheDocument();
    expect(
      screen.getByText('Browser preview — sample data. Run the desktop app to read your real file.'),
    ).toBeInTheDocument();
  });
});

describe('adjusting the plan', () => {
  it('stores a negative cap as 0 and plans again', async () => {
    const service = fakeService();
    const shell = await openScreen(service);
    await drop(shell, '/x.blend');
    fireEvent.change(screen.getByLabelText('Spend cap'), { target: { value: '-3' } });
    await settle();
    expect(service.planJob).toHaveBeenLastCalledWith(
      expect.objectContaining({ budgetTotal: 0, deadlineSecsFromNow: 3600 }),
    );
  });

  it('shows the plan whose answer arrived last', async () => {
    const slow = deferred<JobPlan>();
    const fast = deferred<JobPlan>();
    const service = fakeService();
    const shell = await openScreen(service);
    await drop(shell, '/x.blend');
    service.planJob.mockImplementationOnce(() => slow.promise).mockImplementationOnce(() => fast.promise);
    fireEvent.click(screen.getByRole('button', { name: '6 hrs' }));
    fireEvent.click(screen.getByRole('button', { name: '24 hrs' }));
    expect(screen.getByText('updating…')).toBeInTheDocument();
    expect(service.planJob).toHaveBeenLastCalledWith(
      expect.objectContaining({ deadlineSecsFromNow: 86400, budgetTotal: 13.58 }),
    );
    fast.resolve(plan({ buyerTotal: 24 }));
    await settle();
    slow.resolve(plan({ buyerTotal: 66, withinBudget: false }));
    await settle();
    expect(screen.getByText('$66.00')).toBeInTheDocument();
    expect(screen.getByText('over budget')).toBeInTheDocument();
    expect(approveButton()).toHaveTextContent('Raise your cap to continue');
    expect(approveButton()).toBeDisabled();
  });

  it('shows a replanning failure in the error stage', async () => {
    const service = fakeService();
    const shell = await openScreen(service);
    await drop(shell, '/x.blend');
    service.planJob.mockRejectedValueOnce('input: missing field `budgetTotal`');
    fireEvent.click(screen.getByRole('button', { name: '2 hrs' }));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('input: missing field `budgetTotal`');
  });

  it.each([
    [1, '1 chunk need a GPU'],
    [2, '2 chunks need a GPU'],
  ])('%i unassigned chunks read %s', async (n, text) => {
    const chunks = [
      chunk(0, 1, 60, { sellerId: null, sellerGpu: null }),
      chunk(1, 61, 120, n === 2 ? { sellerId: null, sellerGpu: null } : {}),
    ];
    const shell = await openScreen(fakeService({ planJob: vi.fn(async () => plan({ unassigned: n, chunks })) }));
    await drop(shell, '/x.blend');
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getAllByText('on-demand · boots on submit')).toHaveLength(n);
  });
});

describe("the scene's files", () => {
  it('shows what will be packed, and holds approval while a missing file is undecided', async () => {
    const listSceneFiles = vi.fn(async () => ({
      ok: true,
      files: [
        { kind: 'texture', name: 'wood.png', path: '/tex/wood.png', exists: true, packable: true },
        { kind: 'texture', name: 'gone.png', path: '/tex/gone.png', exists: false, packable: false },
      ],
      error: null,
    }));
    const shell = await openScreen(fakeService({ listSceneFiles }));
    await drop(shell, '/shots/x.blend');
    expect(listSceneFiles).toHaveBeenCalledWith('/shots/x.blend');
    expect(screen.getByText('1 texture will be packed')).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('Texture gone.png · /tex/gone.png — missing');
    expect(approveButton()).toBeDisabled();
    await userEvent.click(screen.getByRole('button', { name: 'Render anyway' }));
    expect(approveButton()).toBeEnabled();
  });

  it('stops: back to the drop zone', async () => {
    const listSceneFiles = vi.fn(async () => ({
      ok: true,
      files: [{ kind: 'cache', name: 'smoke', path: '/sim', exists: true, packable: false }],
      error: null,
    }));
    const shell = await openScreen(fakeService({ listSceneFiles }));
    await drop(shell, '/shots/x.blend');
    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(screen.getByRole('button', { name: /Drop your .blend/ })).toBeInTheDocument();
  });
});

describe('approval gate', () => {
  it.each([
    [
      'a balance equal to the total enables approval',
      12.34,
      12.34,
      'Approve & render',
      true,
      'frames render on GPUs in parallel, then download here',
    ],
    [
      'a short balance asks for credits',
      12.34,
      5,
      'Add credits to render',
      false,
      'Needs $12.34 · your balance is $5.00. Add credits →',
    ],
    [
      'a total of 0 never enables',
      0,
      100,
      'Add credits to render',
      false,
      'Needs $0.00 · your balance is $100.00. Add credits →',
    ],
  ])('%s', async (_, total, balance, label, enabled, note) => {
    credits.mockImplementation(async () => jsonResponse({ balanceUsd: balance }));
    const shell = await openScreen(fakeService({ planJob: vi.fn(async () => plan({ buyerTotal: total })) }));
    await drop(shell, '/x.blend');
    expect(approveButton()).toHaveTextContent(label);
    expect(approveButton().hasAttribute('disabled')).toBe(!enabled);
    expect(document.querySelector('.commit-note')).toHaveTextContent(note);
  });

  it('says so when the balance cannot be read', async () => {
    credits.mockImplementation(async () => jsonResponse({ error: 'nope' }, 401));
    const shell = await openScreen(fakeService());
    await drop(shell, '/x.blend');
    expect(approveButton()).toBeDisabled();
    expect(screen.getByText("Couldn't check your balance — open Billing to add credits.")).toBeInTheDocument();
  });
});

describe('render run', () => {
  const running = (uploaded: number, rendering: number) => ({
    state: 'rendering',
    totalChunks: 2,
    uploaded,
    rendering,
    failed: 0,
    complete: false,
  });

  async function approveInto(service: FakeService, folder: unknown = '/home/ada/frames') {
    vi.useFakeTimers();
    const shell = await openScreen(service, async (name) => (name === 'dialog.open' ? folder : null));
    await drop(shell, '/scenes/shot.blend');
    fireEvent.click(approveButton());
    await settle();
    return shell;
  }

  it('submits the plan, polls every 2.5 s until complete and brings the frames home', async () => {
    const service = fakeService({
      finalizeJob: vi.fn(async () => ({
        ok: false,
        outDir: '/home/ada/frames',
        framesDownloaded: 118,
        expected: 120,
        missing: [7, 9],
        error: null,
      })),
    });
    service.pollJob.mockResolvedValueOnce(running(0, 2)).mockResolvedValueOnce(running(1, 1));
    const shell = await approveInto(service);

    expect(shell.bridge.shell).toHaveBeenLastCalledWith('dialog.open', {
      title: 'Where should we save the frames?',
      directory: true,
      multiple: false,
    });
    expect(service.submitJob).toHaveBeenCalledWith({
      apiBase: API_BASE,
      token: 'tok-9',
      scenePath: '/scenes/shot.blend',
      engine: 'blender',
      frameStart: 1,
      frameEnd: 120,
      chunks: [
        {
          chunkId: 'job-1-c0',
          sellerId: 'seller-0',
          unitStart: 1,
          unitEnd: 60,
          buyerCost: 6.17,
          sellerEarnings: 4.29,
          estSeconds: 90,
        },
        {
          chunkId: 'job-1-c1',
          sellerId: 'seller-1',
          unitStart: 61,
          unitEnd: 120,
          buyerCost: 6.17,
          sellerEarnings: 4.29,
          estSeconds: 90,
        },
      ],
      quoteTotal: 12.34,
      outDir: '/home/ada/frames',
    });
    expect(service.pollJob).toHaveBeenCalledTimes(1);
    expect(service.pollJob).toHaveBeenCalledWith('job-77', { apiBase: API_BASE, token: 'tok-9' });
    expect(screen.getByRole('button', { name: 'Rendering…' })).toBeDisabled();
    expect(screen.getByText('0/2 chunks done · 2 rendering')).toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(2_499));
    expect(service.pollJob).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(service.pollJob).toHaveBeenCalledTimes(2);
    expect(screen.getByText('1/2 chunks done · 1 rendering')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(2_500));
    await settle();

    expect(service.pollJob).toHaveBeenCalledTimes(3);
    expect(service.finalizeJob).toHaveBeenCalledWith({
      apiBase: API_BASE,
      token: 'tok-9',
      jobId: 'job-77',
      frameStart: 1,
      frameEnd: 120,
      outDir: '/home/ada/frames',
    });
    expect(screen.getByText('✓ Rendered 118/120 frames')).toBeInTheDocument();
    expect(screen.getByText(/^saved to/)).toHaveTextContent(
      'saved to /home/ada/frames · 2 frame(s) missing — re-render to fill gaps',
    );
    expect(screen.queryByRole('button', { name: /Approve/ })).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Render another' }));
    expect(screen.getByText('Drop your .blend or Unreal file')).toBeInTheDocument();
  });

  it('colours each chunk by its state while rendering, and the finished run shows its frames and folder', async () => {
    const service = fakeService({
      finalizeJob: vi.fn(async () => ({
        ok: true,
        outDir: '/home/ada/frames',
        framesDownloaded: 120,
        expected: 120,
        missing: [],
        error: null,
      })),
    });
    service.pollJob.mockResolvedValueOnce({
      ...running(1, 1),
      chunks: [
        { unitStart: 1, unitEnd: 60, state: 'uploaded' },
        { unitStart: 61, unitEnd: 120, state: 'rendering' },
      ],
    });
    vi.useFakeTimers();
    const shell = await openScreen(service, async (name) =>
      name === 'dialog.open' ? '/home/ada/frames' : name === 'frames.folder' ? '/frames/0/' : null,
    );
    await drop(shell, '/scenes/shot.blend');
    fireEvent.click(approveButton());
    await settle();
    expect(screen.getByTitle('Chunk 1: frames 1–60 · uploaded')).toHaveClass('chunk-uploaded');
    expect(screen.getByTitle('Chunk 2: frames 61–120 · rendering')).toHaveClass('chunk-rendering');

    await act(() => vi.advanceTimersByTimeAsync(2_500));
    await settle();
    const done = screen.getByText('✓ Rendered 120/120 frames').closest('.render-done') as HTMLElement;
    await settle();
    expect(within(done).getByAltText('Frame 120')).toBeInTheDocument();
    fireEvent.click(within(done).getByRole('button', { name: 'Open folder' }));
    expect(shell.bridge.shell).toHaveBeenCalledWith('opener.reveal', { path: '/home/ada/frames' });
  });

  it('the folder picker starts where the last job’s frames went', async () => {
    keptJobs.adopt(
      JSON.stringify([
        { jobId: 'old', outDir: '/home/ada/older', frameStart: 1, frameEnd: 2, state: 'done', submittedAt: 1 },
        { jobId: 'new', outDir: '/home/ada/renders', frameStart: 1, frameEnd: 2, state: 'done', submittedAt: 2 },
      ]),
    );
    const shell = await approveInto(fakeService(), null);
    expect(shell.bridge.shell).toHaveBeenCalledWith('dialog.open', {
      title: 'Where should we save the frames?',
      directory: true,
      multiple: false,
      defaultPath: '/home/ada/renders',
    });
  });

  it('gives up after 30 minutes of polling', async () => {
    const service = fakeService({ pollJob: vi.fn(async () => running(1, 1)) });
    await approveInto(service);
    await act(() => vi.advanceTimersByTimeAsync(1_797_500));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent(
      'render timed out — some chunks never finished. The job is still rendering and stays under Your renders.',
    );
    expect(keptJobs.get('job-77')).toMatchObject({ state: 'rendering' });
    const polls = service.pollJob.mock.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(service.pollJob).toHaveBeenCalledTimes(polls);
    expect(service.finalizeJob).not.toHaveBeenCalled();
  });

  it.each([
    [
      'a refused submission',
      {
        submitJob: vi.fn(async () => ({
          ok: false,
          jobId: null,
          chunks: 0,
          dispatched: 0,
          error: 'create job: /jobs -> 402 Payment Required: {}',
        })),
      },
      'create job: /jobs -> 402 Payment Required: {}',
    ],
    [
      'a submission without a job id or text',
      { submitJob: vi.fn(async () => ({ ok: true, jobId: null, chunks: 0, dispatched: 0, error: null })) },
      "couldn't dispatch the job",
    ],
    [
      'a failed poll',
      { pollJob: vi.fn(async () => Promise.reject('/jobs/job-77 -> 404 Not Found: {}')) },
      '/jobs/job-77 -> 404 Not Found: {}',
    ],
    [
      'a job that cannot be read at finalize',
      {
        finalizeJob: vi.fn(async () => ({
          ok: false,
          outDir: '/o',
          framesDownloaded: 0,
          expected: 120,
          missing: [],
          error: 'boom',
        })),
      },
      'boom',
    ],
  ])('ends %s in the error stage', async (_, over, text) => {
    await approveInto(fakeService(over));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.queryByText(/✓ Rendered/)).not.toBeInTheDocument();
  });

  it.each([
    ['resetting', () => fireEvent.click(screen.getByRole('button', { name: 'Drop another' }))],
    ['leaving the screen', () => cleanup()],
  ])('%s keeps the job going and in the list', async (_, leave) => {
    const service = fakeService();
    service.pollJob.mockResolvedValueOnce(running(0, 2));
    await approveInto(service);
    expect(service.pollJob).toHaveBeenCalledTimes(1);
    leave();
    await act(() => vi.advanceTimersByTimeAsync(2_500));
    await settle();
    expect(service.pollJob).toHaveBeenCalledTimes(2);
    expect(service.finalizeJob).toHaveBeenCalledWith(
      expect.objectContaining({ jobId: 'job-77', outDir: '/home/ada/frames' }),
    );
    const [kept] = keptJobs.list();
    expect(kept).toMatchObject({
      jobId: 'job-77',
      sceneName: 'shot.blend',
      state: 'done',
      framesDownloaded: 120,
      quoteUsd: 12.34,
    });
    expect(JSON.parse(localStorage.getItem(KEPT_JOBS_KEY) ?? '[]')).toEqual([kept]);
  });

  it('keeps a job whose submission answers after the screen was reset', async () => {
    const answer = deferred<Awaited<ReturnType<RenderService['submitJob']>>>();
    const service = fakeService({ submitJob: vi.fn(() => answer.promise) });
    await approveInto(service);
    fireEvent.click(screen.getByRole('button', { name: 'Drop another' }));
    answer.resolve({ ok: true, jobId: 'job-late', chunks: 2, dispatched: 2, error: null });
    await settle();
    expect(keptJobs.get('job-late')).toMatchObject({ outDir: '/home/ada/frames' });
    expect(service.pollJob).toHaveBeenCalledWith('job-late', { apiBase: API_BASE, token: 'tok-9' }); // and it goes on
    expect(screen.getByText('Drop your .blend or Unreal file')).toBeInTheDocument();
    expect(screen.getByRole('region', { name: 'Your renders' })).toHaveTextContent('shot.blend');
  });

  it('ignores files dropped while a run is under way', async () => {
    const service = fakeService({ pollJob: vi.fn(async () => running(0, 2)) });
    const shell = await approveInto(service);
    await drop(shell, '/scenes/other.blend');
    expect(service.readScene).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Rendering…' })).toBeInTheDocument();
  });

  it('does nothing when the folder picker is cancelled', async () => {
    const service = fakeService();
    await approveInto(service, null);
    expect(service.submitJob).not.toHaveBeenCalled();
    expect(approveButton()).toBeEnabled();
  });
});

describe('Your renders', () => {
  const submitInput = {
    apiBase: API_BASE,
    token: 'tok-9',
    scenePath: '/scenes/night.blend',
    engine: 'blender',
    frameStart: 1,
    frameEnd: 4,
    chunks: [],
    quoteTotal: 3,
  };
  const rendering = { state: 'rendering', totalChunks: 4, uploaded: 1, rendering: 3, failed: 0, complete: false };

  it('resumes a job left rendering when the screen opens, and shows it through to done', async () => {
    vi.useFakeTimers();
    const service = fakeService({
      finalizeJob: vi.fn(async () => ({
        ok: false,
        outDir: '/frames',
        framesDownloaded: 3,
        expected: 4,
        missing: [4],
        error: null,
      })),
    });
    service.pollJob.mockResolvedValueOnce(rendering);
    await keptJobs.submit(service, submitInput, '/frames');
    const shell = await openScreen(service);

    const list = screen.getByRole('region', { name: 'Your renders' });
    expect(service.pollJob).toHaveBeenCalledWith('job-77', { apiBase: API_BASE, token: 'tok-9' });
    expect(list).toHaveTextContent('night.blend');
    expect(list).toHaveTextContent('rendering · 1/4 chunks done');
    await act(() => vi.advanceTimersByTimeAsync(2_500));
    await settle();
    expect(list).toHaveTextContent('done · 3/4 frames in /frames · 1 frame(s) missing — re-render to fill gaps');

    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    expect(shell.bridge.shell).toHaveBeenLastCalledWith('opener.reveal', { path: '/frames' });
    fireEvent.click(screen.getByRole('button', { name: 'Bring frames home again' }));
    await settle();
    expect(service.finalizeJob).toHaveBeenCalledTimes(2);

    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    expect(screen.queryByRole('region', { name: 'Your renders' })).not.toBeInTheDocument();
    expect(keptJobs.list()).toEqual([]);
  });

  it('offers to try a failed job again, and lists jobs newest first', async () => {
    const service = fakeService({ pollJob: vi.fn(async () => Promise.reject('/jobs/job-77 -> 502 Bad Gateway: {}')) });
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_000);
    await keptJobs.submit(service, submitInput, '/frames');
    now.mockReturnValue(2_000);
    service.submitJob.mockResolvedValueOnce({ ok: true, jobId: 'job-78', chunks: 1, dispatched: 1, error: null });
    await keptJobs.submit(service, { ...submitInput, scenePath: '/scenes/dawn.blend' }, '/frames2');
    now.mockRestore();
    await openScreen(service);

    const rows = [...document.querySelectorAll('.kept-job')];
    expect(rows.map((r) => r.getAttribute('data-job'))).toEqual(['job-78', 'job-77']);
    expect(rows[1]).toHaveTextContent('failed: /jobs/job-77 -> 502 Bad Gateway: {}');
    service.pollJob.mockResolvedValue({ ...rendering, complete: true, uploaded: 4, rendering: 0 });
    fireEvent.click(within(rows[1] as HTMLElement).getByRole('button', { name: 'Try again' }));
    await settle();
    expect(keptJobs.get('job-77')).toMatchObject({ state: 'done' });
  });

  it('shows the scene upload and the frame download as a progress bar with rate and time left', async () => {
    vi.useFakeTimers();
    const submitted = deferred<Awaited<ReturnType<RenderService['submitJob']>>>();
    const finalized = deferred<Awaited<ReturnType<RenderService['finalizeJob']>>>();
    const service = fakeService({
      submitJob: vi.fn(() => submitted.promise),
      finalizeJob: vi.fn(() => finalized.promise),
    });
    const shell = await openScreen(service, async (name) => (name === 'dialog.open' ? '/home/ada/frames' : null));
    await drop(shell, '/scenes/shot.blend');
    fireEvent.click(approveButton());
    await settle();

    act(() =>
      shell.emit('render-progress', { jobId: 'job-77', phase: 'upload', done: 0, total: 400_000_000, bytes: 0 }),
    );
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    act(() =>
      shell.emit('render-progress', {
        jobId: 'job-77',
        phase: 'upload',
        done: 100_000_000,
        total: 400_000_000,
        bytes: 100_000_000,
      }),
    );
    const upload = screen.getByRole('progressbar', { name: 'Scene upload' });
    expect(upload).toHaveAttribute('aria-valuenow', '25');
    expect(upload.parentElement).toHaveTextContent(
      'Uploading scene · 100.0 MB of 400.0 MB · 25% · 10.0 MB/s · 30s left',
    );

    submitted.resolve({ ok: true, jobId: 'job-77', chunks: 2, dispatched: 2, error: null });
    await settle();
    expect(screen.queryByRole('progressbar')).not.toBeInTheDocument();
    act(() => shell.emit('render-progress', { jobId: 'job-77', phase: 'download', done: 0, total: 120, bytes: 0 }));
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    act(() =>
      shell.emit('render-progress', { jobId: 'job-77', phase: 'download', done: 30, total: 120, bytes: 60_000_000 }),
    );
    const bar = () =>
      within(document.querySelector('.commit-bar') as HTMLElement).getByRole('progressbar', { name: 'Frame download' });
    expect(bar().parentElement).toHaveTextContent(
      'Bringing frames home · 30/120 frames · 60.0 MB · 25% · 15.0 MB/s · 12s left',
    );
    act(() => shell.emit('render-progress', { jobId: 'job-other', phase: 'download', done: 1, total: 2, bytes: 9 }));
    expect(bar()).toHaveAttribute('aria-valuenow', '25');
    expect(within(screen.getByRole('region', { name: 'Your renders' })).getByRole('progressbar')).toHaveAttribute(
      'aria-valuenow',
      '25',
    );

    finalized.resolve({
      ok: true,
      outDir: '/home/ada/frames',
      framesDownloaded: 120,
      expected: 120,
      missing: [],
      error: null,
    });
    await settle();
    expect(screen.getByText('✓ Rendered 120/120 frames')).toBeInTheDocument();
  });
});
