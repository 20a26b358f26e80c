import { digitsFor } from '../../lib/money';
import type { JobInput, JobPlan, SceneInfo } from './service';

export const DEFAULT_BUDGET = 1_000_000;
const REFERENCE_PIXELS = 2_073_600;

export const DEADLINES: ReadonlyArray<{ label: string; secs: number }> = [
  { label: '1 hr', secs: 3600 },
  { label: '2 hrs', secs: 7200 },
  { label: '6 hrs', secs: 21600 },
  { label: '24 hrs', secs: 86400 },
];

/** Twice a rough single-GPU estimate, and never less than an hour. */
export function defaultDeadline(
  scene: Pick<SceneInfo, 'frameStart' | 'frameEnd' | 'resolutionPx' | 'samples'>,
): number {
  const frames = Math.max(1, scene.frameEnd - scene.frameStart + 1);
  const estimate = (frames / 5) * ((scene.resolutionPx / REFERENCE_PIXELS) * (scene.samples / 128)) * 6 * (100 / 90);
  return Math.max(3600, Math.ceil(2 * estimate));
}

export function inputFromScene(scene: SceneInfo): JobInput {
  return {
    engine: scene.engine,
    frameStart: scene.frameStart,
    frameEnd: scene.frameEnd,
    samples: scene.samples,
    resolutionPx: scene.resolutionPx,
    minVramMb: scene.minVramMb,
    minTier: scene.minTier,
    shots: scene.shots,
    budgetTotal: DEFAULT_BUDGET,
    deadlineSecsFromNow: defaultDeadline(scene),
  };
}

/**
 * 110 % of the first quote, up to the next whole cent. The tiny allowance
 * keeps binary noise (1.1 × 10 = 11.000000000000002) from adding a cent.
 */
export function firstSpendCap(buyerTotal: number): number {
  return Math.max(0, Math.ceil(1.1 * buyerTotal * 100 - 1e-7) / 100);
}

/** The spend cap as typed: anything that is not a non-negative number counts as 0. */
export function capFromField(text: string): number {
  const n = Number(text);
  return Number.isFinite(n) ? Math.max(0, n) : 0;
}

export function dollars(amount: number): string {
  const text = Math.abs(amount).toFixed(digitsFor(amount));
  return `${amount < 0 && Number(text) !== 0 ? '-' : ''}$${text}`;
}

export function duration(seconds: number): string {
  const n = Math.round(seconds);
  if (n < 60) return `${n}s`;
  const h = Math.floor(n / 3600);
  const m = Math.floor((n % 3600) / 60);
  if (h > 0) return m === 0 ? `${h}h` : `${h}h ${m}m`;
  const s = n % 60;
  return s === 0 ? `${m}m` : `${m}m ${s}s`;
}

export function frameRange(start: number, end: number): string {
  return `${start}–${end}`;
}

export function chunkWord(n: number): string {
  return n === 1 ? `${n} chunk` : `${n} chunks`;
}

export function readFailureText(failure: string): string | 'noBlender' {
  if (failure.includes('blender-not-installed')) return 'noBlender';
  if (failure.includes('unsupported-file')) return 'Unsupported file — drop a .blend (or an Unreal project).';
  if (failure.includes('blender-parse-failed'))
    return "Couldn't read this .blend — it may be from a newer Blender or corrupted.";
  return failure;
}

export interface Gate {
  total: number;
  enoughCredit: boolean;
  canRender: boolean;
}

export function approvalGate(plan: JobPlan | null, balanceUsd: number | null): Gate {
  const total = plan?.buyerTotal ?? 0;
  const enoughCredit = balanceUsd != null && balanceUsd >= total && total > 0;
  return { total, enoughCredit, canRender: plan != null && plan.withinBudget && enoughCredit };
}

export function missingNote(missing: readonly number[]): string {
  return missing.length > 0 ? ` · ${missing.length} frame(s) missing — re-render to fill gaps` : '';
}
