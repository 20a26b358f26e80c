import { useState, type ReactNode } from 'react';
import { money } from '../lib/money';
import { SessionPanel } from '../panels/SessionPanel';
import { ReminderSetting } from '../panels/session/RentalLimit';
import { WorkstationPanel } from '../panels/WorkstationPanel';
import { PlayScreen } from './PlayScreen';
import '../panels/session/session.css';
import { useSessions, type LocalSession, type MarketSession } from '../state/sessions';

const STATUS_LABELS: Record<string, string> = {
  reserving: 'Reserving',
  assigning: 'Assigning',
  provisioning: 'Provisioning',
  ready: 'Running',
  paused: 'Paused',
  ended: 'Ended',
  failed: 'Failed',
};

const APP_LABELS: Record<string, string> = {
  remote: 'Remote GPU',
  workstation: 'Workstation',
  blender: 'Blender',
  slicer: '3D Slicer',
  unreal: 'Unreal Engine',
  jupyter: 'JupyterLab',
  'virtual-cuda': 'Virtual CUDA',
  capsule: 'Capsule',
  gaming: 'Vorov Ovev',
  nte: 'ZAD',
};

export function statusLabel(status: string | undefined): string {
  return status ? (STATUS_LABELS[status] ?? status) : '';
}

export function appLabel(s: Pick<MarketSession, 'app' | 'mode'>): string {
  if (s.app && APP_LABELS[s.app]) return APP_LABELS[s.app];
  if (s.mode && APP_LABELS[s.mode]) return APP_LABELS[s.mode];
  return s.app || s.mode || 'Session';
}

const STREAMED_DESKTOPS = new Set(['workstation', 'blender', 'slicer', 'unreal']);
const GAMES = new Set(['gaming', 'nte']);

/** Which view can show a session live: a game stream, a streamed desktop, or the session panel. */
export function reattachView(s: Pick<LocalSession, 'app' | 'mode' | 'kind'>): 'game' | 'workstation' | 'session' {
  const keys = [s.mode, s.app];
  if (keys.some((k) => k && GAMES.has(k))) return 'game';
  if (s.kind === 'workstation' || keys.some((k) => k && STREAMED_DESKTOPS.has(k))) return 'workstation';
  return 'session';
}

export function sessionMark(s: Pick<MarketSession, 'app' | 'mode'>): string {
  const keys = [s.app, s.mode];
  if (keys.some((k) => k === 'workstation' || k === 'blender' || k === 'slicer' || k === 'unreal')) return '◨';
  if (keys.some((k) => k === 'gaming' || k === 'nte')) return '▶';
  return '⌘';
}

/** Amounts below a dollar need four digits to show a short session's cost. */
export function sessionAmount(usd: number): string {
  return money(usd, usd > 0 && usd < 1 ? 4 : 2);
}

export function timeLabel(createdAt: unknown, now: Date = new Date()): string {
  if (typeof createdAt !== 'string' || createdAt === '') return '—';
  const at = new Date(createdAt);
  if (Number.isNaN(at.getTime())) return '—';
  const time = at.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((day(now) - day(at)) / 86400000);
  if (diff === 0) return `Today · ${time}`;
  if (diff === 1) return `Yesterday · ${time}`;
  return `${at.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })} · ${time}`;
}

export function mostUsedGpu(sessions: MarketSession[]): string {
  // Counted in full first: a tie goes to the GPU met first, not the one that got there first.
  const counts = new Map<string, number>();
  for (const s of sessions) if (s.gpu) counts.set(s.gpu, (counts.get(s.gpu) ?? 0) + 1);
  let best: string | null = null;
  for (const [gpu, n] of counts) if (best === null || n > counts.get(best)!) best = gpu;
  return best ?? '—';
}

function spentOf(s: MarketSession): number {
  return typeof s.spentUsd === 'number' && Number.isFinite(s.spentUsd) ? s.spentUsd : 0;
}

export function SessionsScreen() {
  const { sessions, local, loading, refresh } = useSessions();
  const [attached, setAttached] = useState<LocalSession | null>(null);

  if (attached) {
    const back = () => setAttached(null);
    const instance = { offerId: '', gpu: attached.gpu ?? 'GPU', buyerPerHrUsd: attached.ratePerHrUsd ?? 0 };
    return (
      <div className="screen">
        <button type="button" className="btn btn-ghost" onClick={back}>
          ← All sessions
        </button>
        {reattachView(attached) === 'game' ? (
          <PlayScreen existingSessionId={attached.sessionId} onDone={back} />
        ) : reattachView(attached) === 'workstation' ? (
          <WorkstationPanel
            instance={instance}
            app={attached.app ?? ''}
            appName={attached.appName ?? undefined}
            diskGb={attached.diskGb}
            existingSessionId={attached.sessionId}
            onDone={back}
          />
        ) : (
          <SessionPanel
            instance={instance}
            app={attached.app ?? ''}
            // A capsule comes back as a capsule, so its release still saves /workspace first; a
            // Virtual CUDA session as one, since only that mode recognises it as ready.
            mode={attached.mode === 'capsule' || attached.mode === 'virtual-cuda' ? attached.mode : 'remote'}
            diskGb={attached.diskGb}
            existingSessionId={attached.sessionId}
            onDone={back}
          />
        )}
      </div>
    );
  }

  const reattach = (s: MarketSession) => {
    const mine = local.find((e) => e.sessionId === s.sessionId);
    setAttached(
      mine ?? {
        sessionId: s.sessionId,
        app: s.app || s.mode || null,
        appName: appLabel(s),
        mode: s.mode ?? null,
        gpu: s.gpu || 'GPU',
        ratePerHrUsd: typeof s.ratePerHrUsd === 'number' ? s.ratePerHrUsd : null,
        diskGb: null,
        kind:
          reattachView({ app: s.app ?? null, mode: s.mode ?? null, kind: 'connect' }) === 'workstation'
            ? 'workstation'
            : 'connect',
        startedAt: Date.now(),
      },
    );
  };

  const active = sessions.filter((s) => s.active === true);
  const finished = sessions.filter((s) => s.active !== true);
  const total = sessions.reduce((sum, s) => sum + spentOf(s), 0);

  return (
    <div className="screen">
      <div className="topbar">
        <span className="topbar-title">Sessions</span>
        <button type="button" className="btn btn-small" onClick={() => void refresh()}>
          Refresh
        </button>
      </div>
      <header className="screen-header">
        <p className="eyebrow">Your sessions</p>
        <h1>Sessions</h1>
        <p className="muted">
          Every GPU session you’ve run — live or finished — and what each one cost. Reattach to a running session
          anytime; it keeps going while you work elsewhere.
        </p>
        <ReminderSetting />
      </header>
      <div className="figures" style={{ gridTemplateColumns: 'repeat(4, 1fr)' }}>
        <Figure label="Total spent" value={sessionAmount(total)} />
        <Figure label="Sessions run" value={String(sessions.length)} />
        <Figure
          label="Active now"
          value={
            <>
              {active.length}
              {active.length > 0 && <span className="pulse-dot" data-testid="active-pulse" aria-hidden="true" />}
            </>
          }
        />
        <Figure label="Most-used GPU" value={mostUsedGpu(sessions)} />
      </div>
      {active.length > 0 && (
        <section className="step">
          <h2>Running now</h2>
          <div className="cards">
            {active.map((s) => (
              <div key={s.sessionId} className="card" data-testid="running-card">
                <strong>{appLabel(s)}</strong>
                <span className={s.status === 'paused' ? 'chip chip-warn' : 'chip chip-ok'}>
                  {statusLabel(s.status)}
                </span>
                <span>{s.gpu || 'GPU'}</span>
                {/* A paused rental is not starting: only one on its way up shows how far it is. */}
                {s.status !== 'ready' && s.status !== 'paused' && (
                  <span className="muted">
                    {s.bootstrapStage || 'Starting…'}
                    {typeof s.bootstrapPct === 'number' ? ` · ${s.bootstrapPct}%` : ''}
                  </span>
                )}
                <span>{sessionAmount(spentOf(s))}</span>
                <button type="button" className="btn btn-small" onClick={() => reattach(s)}>
                  Reattach →
                </button>
              </div>
            ))}
          </div>
        </section>
      )}
      <section className="panel">
        <div className="panel-head">
          <h2>History</h2>
          <span className="muted">{finished.length}</span>
        </div>
        {loading ? (
          <p className="muted">Loading your sessions…</p>
        ) : finished.length === 0 ? (
          <p className="muted">No finished sessions yet.</p>
        ) : (
          finished.map((s) => (
            <div key={s.sessionId} className="history-row" data-testid="history-row">
              <span aria-hidden="true">{sessionMark(s)}</span>
              <span>{appLabel(s)}</span>
              <span className="muted">{timeLabel(s.createdAt)}</span>
              <span>{s.gpu || '—'}</span>
              <span className={s.status === 'failed' ? 'danger' : 'muted'}>
                {s.status === 'failed' ? 'Failed' : 'Ended'}
              </span>
              <span>{sessionAmount(spentOf(s))}</span>
            </div>
          ))
        )}
      </section>
    </div>
  );
}

function Figure({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="figure">
      <div className="figure-value">{value}</div>
      <div className="figure-label">{label}</div>
    </div>
  );
}
