import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, isDesktop, shell } from '../bridge';
import { AppIcon } from '../components/AppIcon';
import { money, perMinute } from '../lib/money';
import { useTokenRef } from '../state/auth';
import { saveCapsuleSnapshot } from './session/capsuleSnapshot';
import { ConnectingView } from './session/ConnectingView';
import { LimitBanner, LimitEditor } from './session/RentalLimit';
import { clockText, creditsLow, num, obj, offerStartBody, spentSoFar, str } from './session/market';
import { useLeaveGuard } from './session/useLeaveGuard';
import { useRental } from './session/useRental';
import './session/session.css';

export type SessionMode = 'remote' | 'virtual-cuda' | 'capsule';

/** An offer as the GPU search answers it; the panels pass it on unchanged. */
export interface Offer {
  offerId: string;
  gpu: string;
  buyerPerHrUsd: number;
  offerSelection?: unknown;
  [key: string]: unknown;
}

export interface SessionPanelProps {
  instance: Offer;
  app: string;
  mode?: SessionMode;
  workspace?: string;
  diskGb?: number | null;
  capsuleId?: string;
  capsuleName?: string;
  maxSnapshotBytes?: number;
  existingSessionId?: string;
  onRegister?: (sessionId: string) => void;
  onDone?: () => void;
  /** Told what the rental shows now, so what surrounds the panel says the same. */
  onPhase?: (phase: ShownPhase) => void;
}

/** The rental as the panel shows it; "unattached" is live and billing, but the app did not attach. */
export type ShownPhase = 'connecting' | 'live' | 'unattached' | 'paused' | 'ended' | 'failed';

export const POLL_MS = 1500;
const MAX_POLLS = 480;
const DEFAULT_MAX_SNAPSHOT_BYTES = 53687091200;

const APP_NAMES: Record<string, string> = {
  vscode: 'VS Code',
  cursor: 'Cursor',
  zed: 'Zed',
  antigravity: 'Antigravity',
  windsurf: 'Windsurf',
  jetbrains: 'JetBrains',
  jupyter: 'JupyterLab',
  ssh: 'Terminal (SSH)',
};

export function appDisplayName(app: string): string {
  return APP_NAMES[app] ?? app;
}

const SSH_MISSING =
  "Secure SSH couldn't be set up for this GPU (the tunnel service was slow to respond). JupyterLab still works \u2014 or end this session and connect again to retry SSH.";

export function progressText(mode: SessionMode, sessionStatus: unknown, n: number): string {
  if (sessionStatus === 'provisioning') return 'Renting the GPU…';
  const s = 1.5 * n;
  if (s < 60) return 'Booting the GPU… (~1–2 min)';
  if (s < 120) {
    if (mode === 'virtual-cuda') return 'Starting the isolated CUDA bridge…';
    if (mode === 'capsule') return 'Restoring capsule + starting CUDA…';
    return 'Installing CUDA + tunnel…';
  }
  if (s < 300) return 'Pulling the runtime image on a cold host…';
  return 'Still booting — a cold host is pulling the image. Hang tight…';
}

interface SshDetails {
  hostname: string;
  user: string;
  privateKey: string;
}

interface Details {
  tunnelUrl: string | null;
  gwToken: string | null;
  ssh: SshDetails | null;
  vcuda: Record<string, unknown> | null;
  capsuleId: string | null;
  restoredSnapshotId: string | null;
}

async function confirmWith(message: string): Promise<boolean> {
  if (isDesktop()) {
    try {
      return (await shell<boolean>('dialog.confirm', { message })) === true;
    } catch {
      return false;
    }
  }
  return window.confirm(message);
}

function sshFrom(value: unknown): SshDetails | null {
  const ssh = obj(value);
  if (!ssh) return null;
  const hostname = str(ssh.hostname);
  const privateKey = str(ssh.privateKey);
  if (!hostname || !privateKey) return null;
  return { hostname, user: str(ssh.user) ?? '', privateKey };
}

export function SessionPanel({
  instance,
  app,
  mode = 'remote',
  workspace = '',
  diskGb,
  capsuleId = '',
  capsuleName = '',
  maxSnapshotBytes = DEFAULT_MAX_SNAPSHOT_BYTES,
  existingSessionId,
  onRegister,
  onDone,
  onPhase,
}: SessionPanelProps) {
  const tokenRef = useTokenRef();
  const [sessionId] = useState(
    () =>
      existingSessionId ?? `${mode === 'virtual-cuda' ? 'vcuda' : mode === 'capsule' ? 'capsule' : 'nb'}-${Date.now()}`,
  );
  const reattaching = existingSessionId !== undefined;
  const token = () => tokenRef.current ?? '';

  const [shownGpu, setShownGpu] = useState<string | null>(null);
  const [attachMsg, setAttachMessage] = useState('');
  // Whether the last attach ended in a failure: the panel then does not say the app is attached.
  const [attachFailed, setAttachFailed] = useState(false);
  const setAttachMsg = (text: string) => {
    setAttachFailed(false);
    setAttachMessage(text);
  };
  const failAttach = (text: string) => {
    setAttachFailed(true);
    setAttachMessage(text);
  };
  const [snapStatus, setSnapStatus] = useState('');
  const [snapError, setSnapError] = useState('');
  const [snapshotting, setSnapshotting] = useState(false);
  const [snapSaved, setSnapSaved] = useState(false);

  // What the marketplace told us about the machine; read by attach and the snapshot.
  const details = useRef<Details>({
    tunnelUrl: null,
    gwToken: null,
    ssh: null,
    vcuda: null,
    capsuleId: capsuleId || null,
    restoredSnapshotId: null,
  });

  const stopVirtualCuda = async () => {
    if (mode !== 'virtual-cuda' || !isDesktop()) return;
    try {
      await invoke('stop_virtual_cuda', { sessionId });
    } catch {
      // The registry entry goes with the window anyway.
    }
  };

  const attach = async () => {
    const d = details.current;
    try {
      if (mode === 'virtual-cuda') {
        const v = d.vcuda;
        if (!v) return failAttach('Virtual CUDA connection details are not ready.');
        if (!isDesktop()) return failAttach('Virtual CUDA requires the Velotrix desktop app.');
        setAttachMsg('Starting the secure local CUDA container… First launch may pull a large image.');
        const out = await invoke<Record<string, unknown>>('start_virtual_cuda', {
          sessionId,
          sshHostname: v.sshHostname,
          sshUser: v.sshUser,
          privateKey: v.privateKey,
          serverPort: v.serverPort,
          clientImage: v.clientImage,
          workspace,
          editor: app,
        });
        if (!out?.ok) return failAttach(str(out?.error) ?? "Couldn't start the experimental CUDA client.");
        const remoteGpu = str(out.gpu);
        if (remoteGpu) setShownGpu(remoteGpu.replace(/^GPU\s+\d+:\s*/, ''));
        return setAttachMsg(
          str(out.warning) ?? 'Virtual CUDA connected. Local shell: ' + String(out.shellCommand ?? ''),
        );
      }
      if (app === 'jupyter') {
        if (!d.tunnelUrl) return;
        if (!isDesktop()) return setAttachMsg('Notebook ready \u2014 open it in your browser.');
        setAttachMsg('Opening JupyterLab…');
        const out = await invoke<Record<string, unknown>>('launch_buyer_notebook', {
          tunnelUrl: d.tunnelUrl,
          gwToken: d.gwToken ?? '',
        });
        if (!out?.ok) return failAttach(str(out?.error) ?? "Couldn't open JupyterLab.");
        return setAttachMsg('JupyterLab opened on the GPU.');
      }
      if (!d.ssh) return failAttach(SSH_MISSING);
      if (!isDesktop()) return failAttach('Use the desktop app to attach an editor.');
      setAttachMsg(app === 'ssh' ? 'Preparing SSH access…' : `Opening ${app}…`);
      const out = await invoke<Record<string, unknown>>('open_in_editor', {
        sessionId,
        sshHostname: d.ssh.hostname,
        sshUser: d.ssh.user,
        privateKey: d.ssh.privateKey,
        editor: app,
        remotePath: '/workspace',
      });
      if (!out?.ok) return failAttach(str(out?.error) ?? "Couldn't attach.");
      if (app === 'ssh') return setAttachMsg('Ready \u2014 run: ssh ' + String(out.sshAlias ?? ''));
      const editorError = str(out.error);
      if (editorError) return failAttach(editorError);
      setAttachMsg(`Opening ${app} on the GPU…`);
    } catch (err) {
      failAttach(errorText(err));
    }
  };

  const rental = useRental(
    {
      sessionId,
      reattach: reattaching,
      gpu: instance.gpu,
      rate: instance.buyerPerHrUsd,
      token,
      pollMs: POLL_MS,
      maxPolls: MAX_POLLS,
      reconnectingStatus: 'Reconnecting to your session…',
      checkingStatus: '',
      startingStatus: 'Renting the GPU…',
      startBody: () => {
        const body = offerStartBody(sessionId, instance, mode);
        if (diskGb != null && mode !== 'virtual-cuda') body.diskGb = diskGb;
        if (mode === 'capsule') {
          body.capsuleId = capsuleId;
          body.capsuleName = capsuleName;
        }
        return body;
      },
      noCapacity: 'No GPU free right now \u2014 try again shortly.',
      startFailed: "Couldn't start the session.",
      accepted: (b) => {
        const capsule = obj(b.capsule);
        if (capsule) details.current.capsuleId = str(capsule.capsuleId) ?? details.current.capsuleId;
        const restored = str(b.restoredSnapshotId) ?? (capsule ? str(capsule.restoredSnapshotId) : null);
        if (restored) details.current.restoredSnapshotId = restored;
        if (b.offerReplaced)
          return 'The reviewed listing was taken; booting an equivalent GPU at the same or lower price…';
        if (mode === 'capsule' && restored) return 'Booting the GPU and restoring your latest snapshot…';
        return 'Booting the GPU… (~1–2 min)';
      },
      canPause: mode === 'remote',
      readStatus: (b, n) => {
        const ready = b.ready === true;
        if (ready && mode === 'virtual-cuda' && obj(b.virtualCuda)) {
          return { kind: 'live', gpu: str(b.gpu), status: 'Starting the local CUDA bridge…' };
        }
        if (ready && mode !== 'virtual-cuda' && str(b.tunnelUrl)) {
          const status = reattaching
            ? null
            : mode === 'capsule'
              ? 'Opening the restored workspace…'
              : 'Attaching your app…';
          return { kind: 'live', gpu: str(b.gpu), status };
        }
        return {
          kind: 'progress',
          status: str(b.provisionStage) ?? str(b.bootstrapStage) ?? progressText(mode, b.status, n),
          pct: num(b.provisionPct) ?? num(b.bootstrapPct),
        };
      },
      onLive: (b) => {
        const d = details.current;
        if (mode === 'virtual-cuda') {
          d.vcuda = obj(b.virtualCuda);
        } else {
          d.tunnelUrl = str(b.tunnelUrl);
          d.gwToken = str(b.gwToken);
          const ssh = sshFrom(b.ssh);
          if (ssh) d.ssh = ssh;
          const capsule = mode === 'capsule' ? obj(b.capsule) : null;
          if (capsule) {
            d.capsuleId = str(capsule.capsuleId) ?? d.capsuleId;
            d.restoredSnapshotId = str(capsule.restoredSnapshotId);
          }
        }
        // A reattached session is already in use somewhere: nothing is launched again.
        if (!reattaching || mode === 'virtual-cuda') void attach();
      },
      failure: (b) => ({
        release: true,
        text: (released) =>
          (str(b.error) ?? 'The GPU runtime failed to start.') +
          (released
            ? ' The rental was released; try Remote Development.'
            : ' GPU release is not yet confirmed; retry Cancel to avoid continued billing.'),
      }),
      giveUp: {
        release: true,
        text: (released) =>
          released
            ? 'The GPU runtime did not become ready in time, so the rental was released. Try again.'
            : 'The GPU runtime did not become ready and release is not yet confirmed. Retry Cancel to avoid continued billing.',
      },
      releaseFailed: 'The GPU release was not confirmed. Retry to avoid continued billing.',
      onRegister,
      onTickEnded: stopVirtualCuda,
      onClosed: () => onDone?.(),
    },
    true,
  );
  const { state: r, now } = rental;
  const gpu = shownGpu ?? r.gpu;
  const endReason = r.endReason;

  const release = async () => {
    const out = await rental.release();
    if (out.ended) {
      await stopVirtualCuda();
      return;
    }
    if (out.error === null) return;
    if (mode === 'capsule') {
      setSnapError(out.error);
      setSnapStatus(
        snapSaved
          ? 'The snapshot is safe, but the GPU release is still pending. Do not edit the workspace; retry release.'
          : 'The GPU may still be attached. Retry release.',
      );
      return;
    }
    setAttachMessage(out.error);
  };

  const snapshotAndRelease = async () => {
    if (snapshotting) return;
    setSnapError('');
    if (!isDesktop()) return setSnapError('Capsule snapshots require the Velotrix desktop app.');
    const ssh = details.current.ssh;
    if (!ssh || !details.current.capsuleId) {
      return setSnapError('The secure capsule connection is not available. Keep this session open and retry.');
    }
    setSnapshotting(true);
    const outcome = await saveCapsuleSnapshot({ sessionId, ssh, maxSnapshotBytes, token, onStatus: setSnapStatus });
    setSnapshotting(false);
    if (!outcome.saved) {
      setSnapError(outcome.error);
      setSnapStatus(
        'Snapshot was not promoted. If the session is still live, the GPU remains attached so you can retry.',
      );
      return;
    }
    setSnapSaved(true);
    setSnapError('');
    setSnapStatus('Snapshot saved. Releasing the GPU…');
    const out = await rental.release();
    if (!out.ended && out.error !== null) {
      setSnapError(out.error);
      setSnapStatus(
        'The snapshot is safe, but the GPU release is still pending. Do not edit the workspace; retry release.',
      );
    }
  };

  const mainAction = () => {
    if (mode === 'capsule' && r.phase === 'live' && endReason === null) {
      return snapSaved ? release() : snapshotAndRelease();
    }
    if (r.phase === 'live' || r.phase === 'paused') return release();
    return rental.cancel();
  };

  const releaseWithoutSaving = async () => {
    const ok = await confirmWith(
      'Release this GPU without saving current /workspace changes? The last successful snapshot will remain available.',
    );
    if (ok) await release();
  };

  const pause = () =>
    rental.pause(() =>
      confirmWith(
        'Pause this GPU? Compute billing stops, but you keep paying for storage while paused, and resume can fail if the host drops (data would be lost). For guaranteed persistence use a Capsule.',
      ),
    );

  // Unsaved capsule work would be lost if the window went away mid-session.
  useLeaveGuard(mode === 'capsule' && r.phase === 'live' && endReason === null);

  const releasing = r.phase === 'ending';
  const pauseBusy = r.busy;
  const phase = r.phase === 'ending' ? r.before : r.phase;
  const rate = r.rate;
  const balance = r.balance;
  const spent = r.spent;
  const storageRate = r.storageRate;
  const pauseMsg = r.pauseMessage;
  const phaseStart = r.since;
  const name = appDisplayName(app);
  const badges =
    mode === 'virtual-cuda' ? (
      <span className="chip chip-warn">Experimental</span>
    ) : mode === 'capsule' ? (
      <span className="chip chip-accent">Native Capsule</span>
    ) : null;
  const footer = <p className="session-id">session {sessionId}</p>;

  const shownPhase: ShownPhase =
    phase === 'live'
      ? endReason !== null
        ? 'ended'
        : attachFailed
          ? 'unattached'
          : 'live'
      : phase === 'paused'
        ? 'paused'
        : phase === 'failed'
          ? 'failed'
          : phase === 'ended'
            ? 'ended'
            : 'connecting';
  const phaseListener = useRef(onPhase);
  phaseListener.current = onPhase;
  useEffect(() => {
    phaseListener.current?.(shownPhase);
  }, [shownPhase]);

  if (phase !== 'live' && phase !== 'paused') {
    return (
      <ConnectingView
        label="Session"
        state={r}
        badges={badges}
        gpu={gpu}
        footer={footer}
        onMain={() => void mainAction()}
        onClose={() => onDone?.()}
      />
    );
  }

  const low = creditsLow(balance, rate);
  const credits = (
    <div className="figure">
      <div className={low ? 'figure-value danger' : 'figure-value'} data-testid="credits-left">
        {balance === null ? '—' : money(balance)}
      </div>
      <div className="figure-label">Credits left</div>
    </div>
  );

  if (phase === 'paused') {
    const pausedMs = now - phaseStart;
    return (
      <section className="panel session-panel" aria-label="Session">
        <div className="session-head">
          <span className="live-dot live-dot-warn" aria-hidden="true" />
          <strong className="warn">Paused</strong>
          {badges}
          <span className="muted">{gpu}</span>
        </div>
        <div className="figures">
          <div className="figure">
            <div className="figure-value">{clockText(pausedMs)}</div>
            <div className="figure-label">Paused for</div>
          </div>
          <div className="figure">
            <div className="figure-value">{money((pausedMs / 3600000) * storageRate)}</div>
            <div className="figure-label">Storage cost</div>
          </div>
          {credits}
        </div>
        <p className="note">
          GPU stopped — <strong>no compute charge</strong>. You still pay for storage (~{money(storageRate)}/hr) while
          paused, and resume can fail if the host drops. This pause auto-releases after 7 days.
        </p>
        {pauseMsg && <p className="session-message">{pauseMsg}</p>}
        <div className="actions">
          <button type="button" className="btn btn-primary" disabled={pauseBusy} onClick={() => void rental.resume()}>
            {pauseBusy ? 'Resuming…' : 'Resume GPU'}
          </button>
          <button type="button" className="btn btn-danger" disabled={releasing} onClick={() => void release()}>
            {releasing ? 'Releasing GPU…' : 'End session'}
          </button>
        </div>
        {footer}
      </section>
    );
  }

  const elapsed = now - phaseStart;
  const ended = endReason !== null;
  // A failed attach is not a session in use: it says so, what to do, and keeps End session at hand.
  const unattached = !ended && attachFailed;
  const attachLead =
    mode === 'virtual-cuda'
      ? 'Local workspace attached through'
      : mode === 'capsule'
        ? 'Persistent /workspace attached to'
        : 'Attached to';
  let mainLabel: string;
  if (ended) mainLabel = 'Close';
  else if (releasing) mainLabel = 'Releasing GPU…';
  else if (mode === 'capsule')
    mainLabel = snapshotting ? 'Saving snapshot…' : snapSaved ? 'Retry GPU release' : 'Save snapshot & release';
  else mainLabel = 'End session';
  const mainClass = mode === 'capsule' && !ended ? 'btn btn-primary' : 'btn btn-danger';

  return (
    <section className="panel session-panel" aria-label="Session">
      <div className="session-head">
        <span className={unattached ? 'live-dot live-dot-warn' : 'live-dot'} aria-hidden="true" />
        <strong className={unattached ? 'warn' : undefined}>
          {ended ? 'Session ended' : unattached ? 'GPU running · not attached' : 'Session live'}
        </strong>
        {badges}
        <span className="muted">{gpu}</span>
      </div>
      <p className="attach-line">
        <span className="app-logo" aria-hidden="true">
          <AppIcon app={app} />
        </span>
        {unattached ? (
          <>
            Couldn't attach <strong>{name}</strong>
          </>
        ) : (
          <>
            {attachLead} <strong>{name}</strong>
          </>
        )}
      </p>
      <div className="figures">
        <div className="figure">
          <div className="figure-value">{clockText(elapsed)}</div>
          <div className="figure-label">Elapsed</div>
        </div>
        <div className="figure">
          <div className="figure-value" data-testid="spent">
            {money(spentSoFar(spent, elapsed, rate))}
          </div>
          <div className="figure-label">Spent</div>
        </div>
        {credits}
      </div>
      {!ended && <LimitBanner sessionId={sessionId} />}
      {ended ? (
        <p className="note">
          {endReason === 'credits-exhausted'
            ? 'Your credits ran out — the session ended and the GPU was released.'
            : 'Session ended. The GPU has been released.'}
          {mode === 'capsule' && !snapSaved ? ' Changes since the last successful snapshot were not saved.' : ''}
        </p>
      ) : (
        <p className="note">
          <code>torch.cuda.is_available()</code>
          {' is true. '}
          {mode === 'virtual-cuda' ? 'CPU code and files stay in the local container; CUDA executes remotely. ' : ''}
          {mode === 'capsule'
            ? ' Files under /workspace will be snapshotted before release. Stop active writes before saving. '
            : ''}
          {`Billed by the second (~${perMinute(rate)}/min)`}
          {low ? ' — credits running low.' : '.'}
        </p>
      )}
      {attachMsg && !unattached && <p className="session-message">{attachMsg}</p>}
      {unattached && (
        <div className="error" role="alert">
          <p>{attachMsg}</p>
          <p>
            The GPU is running and billed by the second. Fix this and choose Reopen {name}, or end the session to stop
            paying.
          </p>
        </div>
      )}
      {snapStatus && <p className={snapError ? 'session-message danger' : 'session-message'}>{snapStatus}</p>}
      {snapError && (
        <p className="error" role="alert">
          {snapError}
        </p>
      )}
      <div className="actions">
        {!ended && (
          <button type="button" className="btn" disabled={snapshotting} onClick={() => void attach()}>
            {mode === 'virtual-cuda' ? 'Reopen local environment' : `Reopen ${name}`}
          </button>
        )}
        {!ended && mode === 'remote' && (
          <button type="button" className="btn" disabled={pauseBusy} onClick={() => void pause()}>
            {pauseBusy ? 'Pausing…' : 'Pause GPU'}
          </button>
        )}
        <button
          type="button"
          className={mainClass}
          disabled={releasing || snapshotting}
          onClick={() => void mainAction()}
        >
          {mainLabel}
        </button>
        {mode === 'capsule' && snapError && !snapSaved && !ended && (
          <button
            type="button"
            className="btn btn-ghost"
            disabled={releasing}
            onClick={() => void releaseWithoutSaving()}
          >
            Release without saving
          </button>
        )}
      </div>
      {pauseMsg && <p className="session-message">{pauseMsg}</p>}
      {!ended && <LimitEditor sessionId={sessionId} />}
      {footer}
    </section>
  );
}
