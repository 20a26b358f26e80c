import { describe, expect, it } from 'vitest';
import type { JobInput, JobPlan, SceneInfo } from './service';
import { initialRender, type RenderEvent, renderReducer, type RenderState } from './useRenderScreen';

const scene: SceneInfo = {
  engine: 'blender',
  frameStart: 1,
  frameEnd: 10,
  samples: 64,
  resolutionPx: 2073600,
  width: 1920,
  height: 1080,
  complexity: 1,
  minVramMb: 8192,
  minTier: 1,
  shots: [],
  fileName: 'a.blend',
  source: 'blender',
  parsed: true,
};
const input: JobInput = {
  engine: 'blender',
  frameStart: 1,
  frameEnd: 10,
  samples: 64,
  resolutionPx: 2073600,
  minVramMb: 8192,
  minTier: 1,
  shots: [],
  deadlineSecsFromNow: 3600,
  budgetTotal: 50,
};
const plan = (buyerTotal: number): JobPlan => ({
  jobId: 'j',
  engine: 'blender',
  buyerTotal,
  sellerEarningsTotal: 0,
  platformTake: 0,
  estFinishSeconds: 60,
  chunkCount: 0,
  unassigned: 0,
  withinBudget: true,
  chunks: [],
});

const base = (over: Partial<RenderState> = {}): RenderState => ({ ...initialRender(), run: 1, ...over });
const planned = base({ stage: 'ready', scenePath: '/a.blend', meta: scene, input, plan: plan(10), capText: '50' });

describe('the render screen, state by event', () => {
  it.each<[string, RenderState, RenderEvent, Partial<RenderState>]>([
    [
      'reading a file forgets the last scene, plan and result',
      base({ ...planned, stage: 'done', error: 'x', result: { outDir: '/o', framesDownloaded: 1, missing: [] } }),
      { type: 'read', run: 2, path: '/b.blend' },
      {
        stage: 'reading',
        run: 2,
        scenePath: '/b.blend',
        meta: null,
        input: null,
        plan: null,
        error: null,
        result: null,
      },
    ],
    [
      'the scene read fills the cap from its input',
      base({ stage: 'reading' }),
      { type: 'scene', run: 1, scene, input },
      { meta: scene, input, capText: '50', stage: 'reading' },
    ],
    [
      'the first plan sets the cap a tenth above its total, the plan itself stays',
      base({ stage: 'planning', input }),
      { type: 'planned', run: 1, plan: plan(10), first: true },
      { stage: 'ready', plan: plan(10), capText: '11', input: { ...input, budgetTotal: 11 } },
    ],
    [
      'a later plan leaves the cap as typed',
      base({ ...planned, stage: 'planning', capText: '7', input: { ...input, budgetTotal: 7 } }),
      { type: 'planned', run: 1, plan: plan(20), first: false },
      { stage: 'ready', plan: plan(20), capText: '7', input: { ...input, budgetTotal: 7 } },
    ],
    [
      'a plan of an earlier file is dropped',
      base({ run: 2, stage: 'reading' }),
      { type: 'planned', run: 1, plan: plan(10), first: true },
      { stage: 'reading', plan: null },
    ],
    [
      'a failure of an earlier run is dropped',
      base({ ...planned, run: 3 }),
      { type: 'failed', run: 2, text: 'boom' },
      { stage: 'ready', error: null },
    ],
    [
      'a failure is shown',
      base({ stage: 'planning' }),
      { type: 'failed', run: 1, text: 'boom' },
      { stage: 'error', error: 'boom' },
    ],
    ['no Blender has its own view', base({ stage: 'reading' }), { type: 'no-blender', run: 1 }, { stage: 'noBlender' }],
    [
      'the cap as typed moves the budget; anything not a number is none',
      planned,
      { type: 'cap', text: 'abc' },
      { capText: 'abc', input: { ...input, budgetTotal: 0 } },
    ],
    ['a cap without a scene is only text', base(), { type: 'cap', text: '5' }, { capText: '5', input: null }],
    [
      'a deadline changes the input',
      planned,
      { type: 'change', change: { deadlineSecsFromNow: 86400 } },
      { input: { ...input, deadlineSecsFromNow: 86400 } },
    ],
    [
      'a run starts clean',
      base({ ...planned, error: 'old' }),
      { type: 'dispatching', run: 4 },
      { stage: 'dispatching', run: 4, error: null, result: null, plan: plan(10) },
    ],
    [
      'a submitted job renders',
      base({ stage: 'dispatching' }),
      { type: 'rendering', run: 1, jobId: 'job-1' },
      { stage: 'rendering', runJobId: 'job-1' },
    ],
    [
      'a job that came home is done',
      base({ stage: 'rendering', runJobId: 'job-1' }),
      { type: 'done', run: 1, result: { outDir: '/o', framesDownloaded: 10, missing: [] } },
      { stage: 'done', result: { outDir: '/o', framesDownloaded: 10, missing: [] } },
    ],
    [
      'a reset empties everything but a drag under way',
      base({ ...planned, dragging: true, filesDecision: 'undecided', runJobId: 'job-1' }),
      { type: 'reset', run: 5 },
      { ...initialRender(), run: 5, dragging: true },
    ],
  ])('%s', (_, before, event, expected) => {
    expect(renderReducer(before, event)).toMatchObject(expected);
  });

  it('plans asked for within one run all count: the answer that arrives last is shown', () => {
    const first = renderReducer(planned, { type: 'planned', run: 1, plan: plan(30), first: false });
    const last = renderReducer(first, { type: 'planned', run: 1, plan: plan(20), first: false });
    expect(last.plan).toEqual(plan(20));
  });
});
