// The render screen's state: the scene read from the file, its plan, the run that renders it,
// and what the screen shows meanwhile. The reducer is pure; the hook runs the effects (reading,
// planning, the submission and its following, the window's file drops).
//
// Reading a file, a render run and a reset each start a run; their answers carry its number and
// the reducer drops answers of any other run. Leaving the screen moves the run on as well, so
// nothing that was under way touches it any more. Plans asked for within one run all count:
// whichever answer arrives last is shown.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import { errorText, isDesktop, listen, shell } from '../../bridge';
import { API_BASE } from '../../config';
import { useTokenRef } from '../../state/auth';
import { useBalance } from '../../state/balance';
import { capFromField, firstSpendCap, inputFromScene, readFailureText } from './format';
import { keptJobs, useKeptJobs } from './keptJobs';
import type { FilesDecision } from './SceneFiles';
import { type Credentials, type JobInput, type JobPlan, planChunk, type SceneInfo, useRenderService } from './service';

export type Stage =
  | 'empty'
  | 'reading'
  | 'planning'
  | 'ready'
  | 'error'
  | 'noBlender'
  | 'dispatching'
  | 'rendering'
  | 'downloading'
  | 'done';

export interface RunResult {
  outDir: string;
  framesDownloaded: number;
  missing: number[];
}

export const RUN_LIMIT_MS = 1_800_000;
export const RUN_STAGES: ReadonlySet<Stage> = new Set(['dispatching', 'rendering', 'downloading']);
const DEMO_SCENE = '/mock/demo_scene.blend';
const TIMED_OUT = 'render timed out — some chunks never finished';
// Only the waiting here ends: the job goes on at the marketplace and stays in the list.
const TIMED_OUT_KEPT = `${TIMED_OUT}. The job is still rendering and stays under Your renders.`;
const NOT_DISPATCHED = "couldn't dispatch the job";

export interface RenderState {
  stage: Stage;
  run: number;
  /** The file the run uploads: the one read last. */
  scenePath: string | null;
  meta: SceneInfo | null;
  input: JobInput | null;
  plan: JobPlan | null;
  error: string | null;
  result: RunResult | null;
  /** The spend cap as typed. */
  capText: string;
  runJobId: string | null;
  /** While some of the scene's files cannot travel and the user has not chosen to go on. */
  filesDecision: FilesDecision;
  dragging: boolean;
}

export type RenderEvent =
  | { type: 'read'; run: number; path: string }
  | { type: 'scene'; run: number; scene: SceneInfo; input: JobInput }
  | { type: 'planning'; run: number }
  /** `first`: the scene's first plan, which sets the cap from its total. */
  | { type: 'planned'; run: number; plan: JobPlan; first: boolean }
  | { type: 'change'; change: Partial<JobInput> }
  | { type: 'cap'; text: string }
  | { type: 'failed'; run: number; text: string }
  | { type: 'no-blender'; run: number }
  | { type: 'reset'; run: number }
  | { type: 'dispatching'; run: number }
  | { type: 'rendering'; run: number; jobId: string }
  | { type: 'done'; run: number; result: RunResult }
  | { type: 'files'; decision: FilesDecision }
  | { type: 'drag'; over: boolean };

export function initialRender(): RenderState {
  return {
    stage: 'empty',
    run: 0,
    scenePath: null,
    meta: null,
    input: null,
    plan: null,
    error: null,
    result: null,
    capText: '',
    runJobId: null,
    filesDecision: 'clear',
    dragging: false,
  };
}

export function renderReducer(s: RenderState, e: RenderEvent): RenderState {
  // A new run replaces whatever ran before; answers must belong to the current run.
  switch (e.type) {
    case 'read':
      return {
        ...s,
        stage: 'reading',
        run: e.run,
        scenePath: e.path,
        meta: null,
        input: null,
        plan: null,
        error: null,
        result: null,
      };
    case 'reset':
      return { ...initialRender(), run: e.run, dragging: s.dragging };
    case 'dispatching':
      return { ...s, stage: 'dispatching', run: e.run, error: null, result: null };
    case 'change':
      return s.input ? { ...s, input: { ...s.input, ...e.change } } : s;
    case 'cap':
      return {
        ...s,
        capText: e.text,
        input: s.input ? { ...s.input, budgetTotal: capFromField(e.text) } : s.input,
      };
    case 'files':
      return { ...s, filesDecision: e.decision };
    case 'drag':
      return { ...s, dragging: e.over };
  }
  if (e.run !== s.run) return s;
  switch (e.type) {
    case 'scene':
      return { ...s, meta: e.scene, input: e.input, capText: String(e.input.budgetTotal) };
    case 'planning':
      return { ...s, stage: 'planning' };
    case 'planned': {
      if (!e.first || !s.input) return { ...s, plan: e.plan, stage: 'ready' };
      // Only the cap moves: the first plan stays on screen, "within budget".
      const budgetTotal = firstSpendCap(e.plan.buyerTotal);
      return {
        ...s,
        plan: e.plan,
        stage: 'ready',
        input: { ...s.input, budgetTotal },
        capText: String(budgetTotal),
      };
    }
    case 'failed':
      return { ...s, stage: 'error', error: e.text };
    case 'no-blender':
      return { ...s, stage: 'noBlender' };
    case 'rendering':
      return { ...s, stage: 'rendering', runJobId: e.jobId };
    case 'done':
      return { ...s, stage: 'done', result: e.result };
  }
  return s;
}

function firstPath(picked: unknown): string | null {
  const path = Array.isArray(picked) ? picked[0] : picked;
  return typeof path === 'string' && path !== '' ? path : null;
}

export function useRenderScreen(clearTransfer: () => void) {
  const service = useRenderService();
  const tokenRef = useTokenRef();
  const balance = useBalance();
  const keptList = useKeptJobs();
  const [state, dispatch] = useReducer(renderReducer, undefined, initialRender);
  // What the handlers below read: the state as last shown. Changes only ever go through dispatch.
  const shown = useRef(state);
  shown.current = state;
  const runs = useRef(0);
  const newRun = () => ++runs.current;
  const current = (run: number) => run === runs.current;

  const readCredentials = useCallback(
    (): Credentials => ({ apiBase: API_BASE, token: tokenRef.current ?? '' }),
    [tokenRef],
  );

  useEffect(
    () => () => {
      runs.current += 1;
    },
    [],
  );

  const resume = useCallback(
    (jobId: string) => keptJobs.follow(jobId, service, readCredentials, { until: Date.now() + RUN_LIMIT_MS }),
    [service, readCredentials],
  );

  // Jobs left submitting, rendering or downloading, by leaving the screen or closing the program,
  // go on, also those the program's own file brings in after the screen opened.
  const keptCount = keptList.length;
  useEffect(() => {
    for (const job of keptJobs.list()) {
      if (job.state !== 'done' && job.state !== 'failed' && !keptJobs.isFollowing(job.jobId)) void resume(job.jobId);
    }
  }, [resume, keptCount]);

  const plan = async (run: number, next: JobInput, first: boolean) => {
    dispatch({ type: 'planning', run });
    const answer = await service.planJob({ ...next, ...readCredentials() });
    dispatch({ type: 'planned', run, plan: answer, first });
  };

  /** Every change plans at once. */
  const replan = (next: JobInput) => {
    const run = runs.current;
    plan(run, next, false).catch((err: unknown) => dispatch({ type: 'failed', run, text: errorText(err) }));
  };

  const change = (change: Partial<JobInput>) => {
    const input = shown.current.input;
    if (!input) return;
    dispatch({ type: 'change', change });
    replan({ ...input, ...change });
  };

  const setCap = (text: string) => {
    const input = shown.current.input;
    dispatch({ type: 'cap', text });
    if (input) replan({ ...input, budgetTotal: capFromField(text) });
  };

  const readFile = async (path: string) => {
    if (RUN_STAGES.has(shown.current.stage)) return;
    const run = newRun();
    dispatch({ type: 'read', run, path });
    try {
      const scene = await service.readScene(path);
      if (!current(run)) return;
      const first = inputFromScene(scene);
      dispatch({ type: 'scene', run, scene, input: first });
      await plan(run, first, true);
    } catch (err) {
      const text = readFailureText(errorText(err));
      dispatch(text === 'noBlender' ? { type: 'no-blender', run } : { type: 'failed', run, text });
    }
  };

  const browse = async () => {
    if (!isDesktop()) {
      void readFile(DEMO_SCENE);
      return;
    }
    let picked: unknown;
    try {
      picked = await shell('dialog.open', {
        multiple: false,
        filters: [{ name: 'Render scene', extensions: ['blend', 'uproject', 'umap'] }],
      });
    } catch {
      return;
    }
    const path = firstPath(picked);
    if (path) void readFile(path);
  };

  // The window's listeners outlive a render; they call the latest handlers.
  const handlers = useRef({ readFile, browse });
  handlers.current = { readFile, browse };
  useEffect(() => {
    if (!isDesktop()) return;
    const off = [
      listen('drag-enter', () => dispatch({ type: 'drag', over: true })),
      listen('drag-leave', () => dispatch({ type: 'drag', over: false })),
      listen<{ paths?: unknown; pick?: boolean } | null>('drag-drop', (payload) => {
        dispatch({ type: 'drag', over: false });
        const paths = payload?.paths;
        const path = Array.isArray(paths) ? firstPath(paths) : null;
        if (path) void handlers.current.readFile(path);
        // A window that cannot see a dropped file's path asks for it instead.
        else if (payload?.pick) void handlers.current.browse();
      }),
    ];
    return () => off.forEach((unlisten) => unlisten());
  }, []);

  const reset = useCallback(() => dispatch({ type: 'reset', run: ++runs.current }), []);
  const setFilesDecision = useCallback((decision: FilesDecision) => dispatch({ type: 'files', decision }), []);

  const approve = async () => {
    let picked: unknown;
    try {
      // The picker opens where the last job's frames went; the window falls back to Pictures.
      const last = [...keptJobs.list()].sort((a, b) => b.submittedAt - a.submittedAt)[0];
      picked = await shell('dialog.open', {
        title: 'Where should we save the frames?',
        directory: true,
        multiple: false,
        ...(last ? { defaultPath: last.outDir } : {}),
      });
    } catch {
      return;
    }
    const outDir = firstPath(picked);
    const { input: job, plan: approved, stage, scenePath } = shown.current;
    if (!outDir || !job || !approved || RUN_STAGES.has(stage)) return;

    const run = newRun();
    clearTransfer();
    dispatch({ type: 'dispatching', run });
    try {
      const outcome = await keptJobs.submit(
        service,
        {
          ...readCredentials(),
          scenePath: scenePath ?? '',
          engine: job.engine,
          frameStart: job.frameStart,
          frameEnd: job.frameEnd,
          chunks: approved.chunks.map(planChunk),
          quoteTotal: approved.buyerTotal,
        },
        outDir,
      );
      if (!current(run)) return;
      if (!outcome.ok || !outcome.jobId) throw outcome.error || NOT_DISPATCHED;
      const jobId = outcome.jobId;
      keptJobs.rememberPlanInput(jobId, job);

      dispatch({ type: 'rendering', run, jobId });
      const ended = await resume(jobId);
      if (!current(run)) return;
      if (!ended) {
        reset();
        return;
      }
      if (ended.state === 'rendering') throw TIMED_OUT_KEPT;
      // A job that could not be read brings nothing home; that is no success.
      if (ended.state === 'failed') throw ended.error ?? NOT_DISPATCHED;
      dispatch({
        type: 'done',
        run,
        result: { outDir: ended.outDir, framesDownloaded: ended.framesDownloaded ?? 0, missing: ended.missing ?? [] },
      });
    } catch (err) {
      dispatch({ type: 'failed', run, text: errorText(err) });
    }
  };

  return {
    state,
    service,
    balance,
    keptList,
    readCredentials,
    resume,
    browse,
    reset,
    approve,
    change,
    setCap,
    setFilesDecision,
  };
}
