import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { invoke, isDesktop } from '../../bridge';
import type { SceneFileList } from './SceneFiles';

export interface Shot {
  name: string;
  frameStart: number;
  frameEnd: number;
}

export interface SceneInfo {
  engine: string;
  frameStart: number;
  frameEnd: number;
  samples: number;
  resolutionPx: number;
  width: number;
  height: number;
  complexity: number;
  minVramMb: number;
  minTier: number;
  shots: Shot[];
  fileName: string;
  source: string;
  parsed: boolean;
}

export interface JobInput {
  engine: string;
  frameStart: number;
  frameEnd: number;
  samples: number;
  resolutionPx: number;
  complexity?: number;
  minVramMb: number;
  minTier: number;
  shots: Shot[];
  deadlineSecsFromNow: number;
  budgetTotal: number;
  apiBase?: string;
  token?: string;
}

export interface ChunkCommand {
  program: string;
  args: string[];
  outputPattern: string;
  framePad: number;
}

export interface PlanChunkView {
  chunkId: string;
  frameStart: number;
  frameEnd: number;
  frames: number;
  sellerId: string | null;
  sellerGpu: string | null;
  buyerCost: number;
  sellerEarnings: number;
  estSeconds: number;
  command?: ChunkCommand;
}

export interface JobPlan {
  jobId: string;
  engine: string;
  buyerTotal: number;
  sellerEarningsTotal: number;
  platformTake: number;
  estFinishSeconds: number;
  chunkCount: number;
  unassigned: number;
  withinBudget: boolean;
  chunks: PlanChunkView[];
}

export interface SplitPreview {
  engine: string;
  chunkCount: number;
  ranges: [number, number][];
}

export interface RenderedFrame {
  frame: number;
  path: string;
  chunkId: string;
}

export interface MergeReport {
  complete: boolean;
  orderedPaths: string[];
  missing: number[];
  duplicates: number[];
  expected: number;
  received: number;
}

export interface PlanChunk {
  chunkId: string;
  sellerId: string | null;
  unitStart: number;
  unitEnd: number;
  buyerCost: number;
  sellerEarnings: number;
  estSeconds: number;
}

/** A planned chunk as the submit sends it: its frames as the units it renders. */
export function planChunk(c: PlanChunkView): PlanChunk {
  return {
    chunkId: c.chunkId,
    sellerId: c.sellerId,
    unitStart: c.frameStart,
    unitEnd: c.frameEnd,
    buyerCost: c.buyerCost,
    sellerEarnings: c.sellerEarnings,
    estSeconds: c.estSeconds,
  };
}

export interface SubmitInput {
  apiBase: string;
  token: string;
  scenePath: string;
  engine: string;
  frameStart: number;
  frameEnd: number;
  chunks: PlanChunk[];
  quoteTotal: number;
  /** Where the frames will come home; kept with the job so that a cut-short submit resumes. */
  outDir?: string;
}

export interface SubmitOutcome {
  ok: boolean;
  jobId: string | null;
  chunks: number;
  dispatched: number;
  error: string | null;
  /** Whether a packed copy of the scene went up, and why not when it did not. */
  packed?: boolean;
  packError?: string | null;
}

export type ChunkState = 'waiting' | 'rendering' | 'uploaded' | 'failed';

export interface JobProgress {
  state: string;
  totalChunks: number;
  uploaded: number;
  rendering: number;
  failed: number;
  complete: boolean;
  /** Each chunk by its frames, as the marketplace last reported it. */
  chunks?: Array<{ unitStart: number; unitEnd: number; state: ChunkState | string }>;
}

export interface Credentials {
  apiBase: string;
  token: string;
}

export interface FinalizeRequest extends Credentials {
  jobId: string;
  frameStart: number;
  frameEnd: number;
  outDir: string;
}

export interface FinalizeReport {
  ok: boolean;
  outDir: string;
  framesDownloaded: number;
  expected: number;
  missing: number[];
  error: string | null;
}

/** A frame brought home while its job renders, at the size it was stored. */
export interface FrameHome {
  frame: number;
  bytes: number;
}

/** One chunk as the job record states it. */
export interface ChunkDetail {
  chunkSk: string;
  unitStart: number;
  unitEnd: number;
  state: string;
  sellerId: string | null;
  attempts: number | null;
  leasesLost: number | null;
  error: string | null;
}

export interface ReadyFrames {
  progress: JobProgress;
  chunks: ChunkDetail[];
  home: FrameHome[];
  fetched: number;
  allHome: boolean;
  error: string | null;
}

export interface RenderService {
  readScene(path: string): Promise<SceneInfo>;
  previewSplit(input: JobInput, parallelism: number): Promise<SplitPreview>;
  planJob(input: JobInput): Promise<JobPlan>;
  mergeOutput(input: JobInput, frames: RenderedFrame[]): Promise<MergeReport>;
  submitJob(input: SubmitInput): Promise<SubmitOutcome>;
  pollJob(jobId: string, credentials: Credentials): Promise<JobProgress>;
  finalizeJob(request: FinalizeRequest): Promise<FinalizeReport>;
  /** The scene's external files; only where the buyer's Blender can list them. */
  listSceneFiles?(path: string): Promise<SceneFileList>;
  /** Polls the job and brings home the frames of the chunks delivered so far. */
  fetchReadyFrames?(request: FinalizeRequest & { home: FrameHome[] }): Promise<ReadyFrames>;
}

/** The backend commands of the desktop program, one per operation. */
export const desktopRenderService: RenderService = {
  readScene: (path) => invoke<SceneInfo>('read_scene', { path }),
  previewSplit: (input, parallelism) => invoke<SplitPreview>('preview_split', { input, parallelism }),
  planJob: (input) => invoke<JobPlan>('plan_job', { input }),
  mergeOutput: (input, frames) => invoke<MergeReport>('merge_output', { input, frames }),
  submitJob: (input) => invoke<SubmitOutcome>('submit_render_job_cmd', { input }),
  pollJob: (jobId, { apiBase, token }) => invoke<JobProgress>('poll_render_job_cmd', { apiBase, token, jobId }),
  finalizeJob: ({ apiBase, token, jobId, frameStart, frameEnd, outDir }) =>
    invoke<FinalizeReport>('finalize_render_job_cmd', { apiBase, token, jobId, frameStart, frameEnd, outDir }),
  listSceneFiles: (path) => invoke<SceneFileList>('list_scene_files', { path }),
  fetchReadyFrames: ({ apiBase, token, jobId, frameStart, frameEnd, outDir, home }) =>
    invoke<ReadyFrames>('fetch_ready_frames', { apiBase, token, jobId, frameStart, frameEnd, outDir, home }),
};

export const LIVE_RENDER_NEEDS_DESKTOP = 'Live render needs the desktop app.';

interface SampleSeller {
  id: string;
  gpuName: string;
  benchmark: number;
  rate: number;
}

// Illustrative sellers for the browser preview; the rates follow the
// marketplace's own table for these cards.
const SAMPLE_SELLERS: readonly SampleSeller[] = [
  { id: 'sample-4090', gpuName: 'NVIDIA GeForce RTX 4090', benchmark: 100, rate: 0.2 },
  { id: 'sample-4080', gpuName: 'NVIDIA GeForce RTX 4080', benchmark: 82, rate: 0.15 },
  { id: 'sample-3090', gpuName: 'NVIDIA GeForce RTX 3090', benchmark: 70, rate: 0.12 },
  { id: 'sample-7900', gpuName: 'AMD Radeon RX 7900 XTX', benchmark: 66, rate: 0.09 },
];

function frameCount(start: number, end: number): number {
  return end >= start ? end - start + 1 : 1;
}

/** The benchmark-100 time for one frame, as the planner estimates it. */
function referenceSecondsPerFrame(input: JobInput): number {
  const s = input.samples > 0 ? input.samples : 1;
  const c = Math.min(1, Math.max(0.1, input.complexity ?? 0.35));
  let w = Math.sqrt(s) * c * 12 + 32;
  w = Math.max(Math.min(w, s), Math.min(s, 32));
  return w * 0.0078125 * (input.resolutionPx / 2_073_600) * 16;
}

function sampleRanges(input: JobInput): [number, number][] {
  if (input.engine === 'unreal') {
    if (input.shots.length === 0) return [[input.frameStart, input.frameEnd]];
    return [...input.shots]
      .sort((a, b) => a.frameStart - b.frameStart)
      .map((shot) => [shot.frameStart, shot.frameEnd] as [number, number]);
  }
  const total = frameCount(input.frameStart, input.frameEnd);
  const n = Math.max(1, Math.min(SAMPLE_SELLERS.length, Math.floor(total / 8), total));
  const q = Math.floor(total / n);
  const r = total % n;
  const ranges: [number, number][] = [];
  let start = input.frameStart;
  for (let i = 0; i < n; i++) {
    const frames = q + (i < r ? 1 : 0);
    ranges.push([start, start + frames - 1]);
    start += frames;
  }
  return ranges;
}

const SAMPLE_BLENDER: SceneInfo = {
  engine: 'blender',
  frameStart: 1,
  frameEnd: 120,
  samples: 256,
  resolutionPx: 1920 * 1080,
  width: 1920,
  height: 1080,
  complexity: 0.35,
  minVramMb: 8192,
  minTier: 2,
  shots: [],
  fileName: 'demo_scene.blend',
  source: 'mock',
  parsed: false,
};

const SAMPLE_UNREAL: SceneInfo = {
  engine: 'unreal',
  frameStart: 1,
  frameEnd: 300,
  samples: 1,
  resolutionPx: 3840 * 2160,
  width: 3840,
  height: 2160,
  complexity: 0.35,
  minVramMb: 16384,
  minTier: 3,
  shots: [
    { name: 'shot_010', frameStart: 1, frameEnd: 100 },
    { name: 'shot_020', frameStart: 101, frameEnd: 200 },
    { name: 'shot_030', frameStart: 201, frameEnd: 300 },
  ],
  fileName: 'demo_project.uproject',
  source: 'mock',
  parsed: false,
};

function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? 'scene';
}

/** What the screen shows in a plain browser, where nothing can be read or rendered. */
export const sampleRenderService: RenderService = {
  async readScene(path) {
    const unreal = /\.(uproject|umap)$/i.test(path);
    const scene = structuredClone(unreal ? SAMPLE_UNREAL : SAMPLE_BLENDER);
    return { ...scene, fileName: lastComponent(path) };
  },
  async previewSplit(input) {
    const ranges = sampleRanges(input);
    return { engine: input.engine, chunkCount: ranges.length, ranges };
  },
  async planJob(input) {
    const jobId = `job-mock-${Date.now()}`;
    const perFrame = referenceSecondsPerFrame(input);
    const chunks = sampleRanges(input).map(([frameStart, frameEnd], i): PlanChunkView => {
      const seller = SAMPLE_SELLERS[i % SAMPLE_SELLERS.length];
      const frames = frameCount(frameStart, frameEnd);
      const estSeconds = frames * perFrame * (100 / seller.benchmark);
      const sellerEarnings = (seller.rate * estSeconds) / 3600;
      return {
        chunkId: `${jobId}-c${i}`,
        frameStart,
        frameEnd,
        frames,
        sellerId: seller.id,
        sellerGpu: seller.gpuName,
        buyerCost: sellerEarnings * 1.25 * 1.15,
        sellerEarnings,
        estSeconds,
      };
    });
    const buyerTotal = chunks.reduce((sum, c) => sum + c.buyerCost, 0);
    const sellerEarningsTotal = chunks.reduce((sum, c) => sum + c.sellerEarnings, 0);
    return {
      jobId,
      engine: input.engine,
      buyerTotal,
      sellerEarningsTotal,
      platformTake: Math.max(0, buyerTotal - sellerEarningsTotal),
      estFinishSeconds: chunks.reduce((max, c) => Math.max(max, c.estSeconds), 0),
      chunkCount: chunks.length,
      unassigned: 0,
      withinBudget: input.budgetTotal <= 0 || buyerTotal <= input.budgetTotal,
      chunks,
    };
  },
  async mergeOutput(input, frames) {
    const seen = new Map<number, number>();
    for (const f of frames) seen.set(f.frame, (seen.get(f.frame) ?? 0) + 1);
    const missing: number[] = [];
    const duplicates: number[] = [];
    let received = 0;
    for (let f = input.frameStart; f <= input.frameEnd; f++) {
      const n = seen.get(f) ?? 0;
      received += n;
      if (n === 0) missing.push(f);
      if (n > 1) duplicates.push(f);
    }
    return {
      complete: false,
      orderedPaths: [],
      missing,
      duplicates,
      expected: frameCount(input.frameStart, input.frameEnd),
      received,
    };
  },
  async submitJob() {
    return { ok: false, jobId: null, chunks: 0, dispatched: 0, error: LIVE_RENDER_NEEDS_DESKTOP };
  },
  async pollJob() {
    return { state: 'unavailable', totalChunks: 0, uploaded: 0, rendering: 0, failed: 0, complete: false };
  },
  async finalizeJob(request) {
    return {
      ok: false,
      outDir: request.outDir,
      framesDownloaded: 0,
      expected: 0,
      missing: [],
      error: LIVE_RENDER_NEEDS_DESKTOP,
    };
  },
};

const RenderServiceContext = createContext<RenderService | null>(null);

/** Gives the render screen the backend commands, or the sample service in a plain browser. */
export function RenderServiceProvider({ children, service }: { children: ReactNode; service?: RenderService }) {
  const value = useMemo(() => service ?? (isDesktop() ? desktopRenderService : sampleRenderService), [service]);
  return <RenderServiceContext.Provider value={value}>{children}</RenderServiceContext.Provider>;
}

export function useRenderService(): RenderService {
  const value = useContext(RenderServiceContext);
  if (!value) throw new Error('useRenderService must be used within RenderServiceProvider');
  return value;
}
