import { Link, useLocation } from 'react-router';
import { isDesktop, openExternal, shell } from '../bridge';
import { Spinner } from '../components/Spinner';
import { approvalGate, chunkWord, DEADLINES, dollars, duration, frameRange, missingNote } from './render/format';
import type { JobPlan, JobProgress } from './render/service';
import { POLL_INTERVAL_MS } from './render/keptJobs';
import { FrameStrip } from './render/FrameStrip';
import { KeptJobsList } from './render/KeptJobsList';
import { TransferProgress, useTransferProgress } from './render/TransferProgress';
import { SceneFiles } from './render/SceneFiles';
import { RUN_STAGES, type Stage, useRenderScreen } from './render/useRenderScreen';
import './render/render.css';

export { RenderServiceProvider, useRenderService } from './render/service';
export { RUN_LIMIT_MS, type Stage } from './render/useRenderScreen';
export { POLL_INTERVAL_MS };

const GET_BLENDER = 'https://www.blender.org/download/';

export function RenderScreen() {
  const location = useLocation();
  const noticed = (location.state as { job?: unknown } | null)?.job;
  const [transfer, clearTransfer] = useTransferProgress();
  const page = useRenderScreen(clearTransfer);
  const { service, keptList, reset } = page;
  const {
    stage: shownStage,
    meta,
    input,
    plan,
    error,
    result,
    capText,
    runJobId,
    filesDecision,
    dragging,
  } = page.state;
  const { balance: balanceUsd, loading: balanceLoading } = page.balance;

  // The finished run shows its own frames; the list below keeps every other job.
  const doneJob = shownStage === 'done' && runJobId ? keptList.find((j) => j.jobId === runJobId) : undefined;

  // The run on screen shows what the kept job's following reports.
  const runJob = runJobId && RUN_STAGES.has(shownStage) ? keptList.find((j) => j.jobId === runJobId) : undefined;
  const stage = runJob?.state === 'downloading' && shownStage === 'rendering' ? 'downloading' : shownStage;
  const progress = runJob?.progress ?? null;

  const running = RUN_STAGES.has(stage);
  // The scene going up belongs to the submission under way; frames coming home, to its job.
  const transferShown =
    stage === 'dispatching'
      ? transfer.upload
      : stage === 'downloading' && runJobId
        ? (transfer.download[runJobId] ?? null)
        : null;
  const gate = approvalGate(plan, balanceUsd);
  const sceneFrames = meta ? meta.frameEnd - meta.frameStart + 1 : 0;
  const showResult = meta != null && input != null && stage !== 'empty' && stage !== 'reading' && stage !== 'error';

  return (
    <div className="screen render-screen">
      <div className="topbar">
        <span className="topbar-title">Render</span>
        <span className="chip">Preview build v0.1</span>
      </div>
      <header className="screen-header">
        <p className="eyebrow">Step 2 · render a scene</p>
        <h1>Drop a scene. We handle the rest.</h1>
        <p className="muted">
          Drop a Blender or Unreal file. We read the frames, resolution, samples and shots straight from it, split it
          across sellers, and price it — you don’t type a thing.
        </p>
      </header>

      {stage === 'empty' && (
        <button
          type="button"
          className={`dropzone${dragging ? ' dropzone-active' : ''}`}
          data-dragging={dragging || undefined}
          onClick={() => void page.browse()}
        >
          <UploadIcon />
          <span className="dropzone-title">Drop your .blend or Unreal file</span>
          <span className="note">or click to browse · we read everything from the file</span>
        </button>
      )}

      {stage === 'reading' && (
        <div className="panel row-centre">
          <Spinner /> Reading the scene…
        </div>
      )}

      {stage === 'error' && (
        <div className="panel render-error">
          <p className="error" role="alert">
            {error}
          </p>
          <button type="button" className="btn" onClick={reset}>
            Try another file
          </button>
        </div>
      )}

      {stage === 'noBlender' && (
        <div className="panel render-no-blender">
          <WarningIcon />
          <div>
            <h2>Blender isn’t installed</h2>
            <p className="muted">
              We read the frames, resolution and samples straight from your <code>.blend</code> — that needs Blender on
              this machine. Install it, then drop the file again.
            </p>
            <div className="actions">
              <a
                className="btn btn-primary"
                href={GET_BLENDER}
                onClick={(e) => {
                  e.preventDefault();
                  openExternal(GET_BLENDER).catch(() => {});
                }}
              >
                Get Blender
              </a>
              <button type="button" className="btn" onClick={reset}>
                Try again
              </button>
            </div>
            <p className="note">Already installed somewhere custom? Set VELOTRIX_BLENDER to its path.</p>
          </div>
        </div>
      )}

      {stage === 'done' && result && (
        <div className="panel render-done">
          <h2>
            ✓ Rendered {result.framesDownloaded}/{sceneFrames} frames
          </h2>
          <p className="muted">
            saved to {result.outDir}
            {missingNote(result.missing)}
          </p>
          {doneJob && <FrameStrip job={doneJob} />}
          <div className="actions">
            <button type="button" className="btn btn-primary" onClick={reset}>
              Render another
            </button>
            {isDesktop() && (
              <button
                type="button"
                className="btn"
                onClick={() => void shell('opener.reveal', { path: result.outDir }).catch(() => {})}
              >
                Open folder
              </button>
            )}
          </div>
        </div>
      )}

      {showResult && meta && input && (
        <div className="render-result">
          <section className="panel scene-card" aria-label="Scene">
            <div className="panel-head">
              <h2 className="scene-name">{meta.fileName}</h2>
              <span className={`chip ${meta.parsed ? 'chip-ok' : 'chip-warn'}`}>
                {meta.parsed ? 'read from file' : 'estimated'}
              </span>
            </div>
            <dl className="facts">
              <Fact label="Engine" value={meta.engine === 'blender' ? 'Blender' : 'Unreal'} />
              <Fact label="Frames" value={`${frameRange(meta.frameStart, meta.frameEnd)} (${sceneFrames})`} />
              <Fact label="Resolution" value={`${meta.width} × ${meta.height}`} />
              <Fact label="Samples" value={String(meta.samples)} />
              <Fact label="Needs" value={`${(meta.minVramMb / 1024).toFixed(0)} GB VRAM`} />
              {meta.shots.length > 0 && <Fact label="Shots" value={String(meta.shots.length)} />}
            </dl>
            {!meta.parsed && meta.source === 'mock' && (
              <p className="note">Browser preview — sample data. Run the desktop app to read your real file.</p>
            )}
            {meta.engine === 'blender' && service.listSceneFiles && page.state.scenePath && (
              <SceneFiles
                path={page.state.scenePath}
                list={service.listSceneFiles}
                onDecision={page.setFilesDecision}
                onStop={reset}
              />
            )}
            <button type="button" className="btn btn-small" onClick={reset}>
              Drop another
            </button>
          </section>

          <section className="panel" aria-label="How it splits">
            <h2>How it splits</h2>
            <div className="split-bar">
              {(plan?.chunks ?? []).map((c, i) => {
                // While the job runs, each chunk wears its state.
                const state = running ? chunkStateOf(progress, c.frameStart) : null;
                return (
                  <div
                    key={c.chunkId}
                    className={`split-segment shade-${i % 3}${state ? ` chunk-${state}` : ''}`}
                    style={{ width: `${(c.frames / Math.max(1, sceneFrames)) * 100}%` }}
                    title={`Chunk ${i + 1}: frames ${frameRange(c.frameStart, c.frameEnd)}${state ? ` · ${state}` : ''}`}
                  >
                    {frameRange(c.frameStart, c.frameEnd)}
                  </div>
                );
              })}
            </div>
            <p className="note">
              {chunkWord(plan?.chunks.length ?? 0)} ·{' '}
              {input.engine === 'unreal' ? 'shot-aligned split' : 'frame-level split'}
            </p>
          </section>

          <section className="panel" aria-label="Only two things we can’t read">
            <h2>Only two things we can’t read</h2>
            <p className="field-label">Needed within</p>
            <div className="deadline-choices" role="group" aria-label="Needed within">
              {DEADLINES.map((d) => (
                <button
                  key={d.secs}
                  type="button"
                  className={`btn btn-small${input.deadlineSecsFromNow === d.secs ? ' btn-primary' : ''}`}
                  aria-pressed={input.deadlineSecsFromNow === d.secs}
                  disabled={running}
                  onClick={() => page.change({ deadlineSecsFromNow: d.secs })}
                >
                  {d.label}
                </button>
              ))}
            </div>
            <label className="field-label" htmlFor="spend-cap">
              Spend cap
            </label>
            <div className="cap-field">
              <span className="cap-prefix">$</span>
              <input
                id="spend-cap"
                type="number"
                min={0}
                step={0.5}
                value={capText}
                disabled={running}
                onChange={(e) => page.setCap(e.target.value)}
              />
            </div>
            <p className="note">pre-filled from the estimate · adjust if you like</p>
          </section>

          <section className="panel plan-panel" aria-label="Your plan">
            <h2>
              Your plan
              {stage === 'planning' && <span className="note updating"> updating…</span>}
            </h2>
            {!plan ? <Spinner label="Planning" /> : <PlanCard plan={plan} />}
          </section>
        </div>
      )}

      {plan && stage !== 'done' && (
        <div className="commit-bar">
          <button
            type="button"
            className="btn btn-primary approve"
            disabled={!gate.canRender || running || filesDecision === 'undecided'}
            aria-busy={running || balanceLoading || undefined}
            onClick={() => void page.approve()}
          >
            {(running || balanceLoading) && <Spinner />}
            {approveLabel(stage, plan, gate.enoughCredit, gate.canRender)}
          </button>
          <div className="commit-note note">
            {transferShown && <TransferProgress view={transferShown} />}
            {running && progress && progress.totalChunks > 0 && (
              <span>
                {progress.uploaded}/{progress.totalChunks} chunks done
                {progress.rendering > 0 && ` · ${progress.rendering} rendering`}
              </span>
            )}
            {!running && plan.withinBudget && !gate.enoughCredit && !balanceLoading && (
              <span>
                {balanceUsd == null ? (
                  "Couldn't check your balance — open Billing to add credits."
                ) : (
                  <>
                    Needs {dollars(gate.total)} · your balance is {dollars(balanceUsd)}.{' '}
                    <Link to="/billing">Add credits →</Link>
                  </>
                )}
              </span>
            )}
            {!running && gate.canRender && <span>frames render on GPUs in parallel, then download here</span>}
          </div>
        </div>
      )}

      <KeptJobsList
        jobs={keptList}
        onResume={(id) => void page.resume(id)}
        selected={typeof noticed === 'string' ? noticed : null}
        downloads={transfer.download}
        service={service}
        credentials={page.readCredentials}
      />
    </div>
  );
}

function approveLabel(stage: Stage, plan: JobPlan, enoughCredit: boolean, canRender: boolean): string {
  if (stage === 'dispatching') return 'Sending to GPUs…';
  if (stage === 'rendering') return 'Rendering…';
  if (stage === 'downloading') return 'Bringing frames back…';
  if (!plan.withinBudget) return 'Raise your cap to continue';
  if (!enoughCredit || !canRender) return 'Add credits to render';
  return 'Approve & render';
}

/** A chunk's state in the last report, found by its first frame. */
function chunkStateOf(progress: JobProgress | null, frameStart: number): string {
  const found = progress?.chunks?.find((c) => c.unitStart === frameStart);
  return found ? found.state : 'waiting';
}

function PlanCard({ plan }: { plan: JobPlan }) {
  return (
    <div className="plan-card">
      <div className="plan-total">{dollars(plan.buyerTotal)}</div>
      <p className="muted">
        ~{duration(plan.estFinishSeconds)} of rendering once the GPUs are up (upload, start-up and download come on top)
        ·{' '}
        <span className={plan.withinBudget ? 'ok' : 'error'}>
          {plan.withinBudget ? 'within budget' : 'over budget'}
        </span>
      </p>
      <div className="plan-row note">
        <span>{chunkWord(plan.chunkCount)}</span>
        <span>sellers earn {dollars(plan.sellerEarningsTotal)}</span>
        <span>platform {dollars(plan.platformTake)}</span>
        {plan.unassigned > 0 && <span className="warn">{chunkWord(plan.unassigned)} need a GPU</span>}
      </div>
      <ol className="chunk-list">
        {plan.chunks.map((c, i) => (
          <li key={c.chunkId} className="chunk-card">
            <span className="chunk-index">{String(i + 1).padStart(2, '0')}</span>
            <span>
              {frameRange(c.frameStart, c.frameEnd)}{' '}
              <span className="note">{c.frames === 1 ? '1 frame' : `${c.frames} frames`}</span>
            </span>
            <span className="chunk-cost">{dollars(c.buyerCost)}</span>
            <span className="note">{c.sellerGpu ?? 'GPU'}</span>
            <span className="note">{c.sellerId ? duration(c.estSeconds) : 'on-demand · boots on submit'}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div className="fact">
      <dt className="note">{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

function UploadIcon() {
  return (
    <svg className="dropzone-icon" width="36" height="36" viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <path
        d="M12 16V4m0 0-5 5m5-5 5 5M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

function WarningIcon() {
  return (
    <svg className="warning-icon" width="28" height="28" viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <path d="M12 3 2 20h20L12 3Z" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" />
      <path d="M12 10v4m0 3h.01" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
    </svg>
  );
}
