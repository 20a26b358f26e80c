import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, isDesktop, shell } from '../bridge';
import { errorMember } from '../lib/api';
import { money } from '../lib/money';
import { useTokenRef } from '../state/auth';
import {
  clockText,
  creditsLow,
  endSession,
  lowBalanceRefusal,
  num,
  obj,
  offerStartBody,
  postJson,
  readBalance,
  sessionPath,
  spentSoFar,
  startRefusalText,
  str,
} from './session/market';
import { useRentalTick } from './session/useRentalTick';
import { useSessionPolling } from './session/useSessionPolling';
import './session/session.css';

export type SessionMode = 'remote' | 'virtual-cuda' | 'capsule';
type Phase = 'starting' | 'waiting' | 'open' | 'paused' | 'error';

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
}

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
  'Secure SSH couldn\u2019t be set up for this GPU (the tunnel service was slow to respond). JupyterLab still works \u2014 or end this session and connect again to retry SSH.';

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
}: SessionPanelProps) {
  const tokenRef = useTokenRef();
  const idRef = useRef(
    existingSessionId ?? `${mode === 'virtual-cuda' ? 'vcuda' : mode === 'capsule' ? 'capsule' : 'nb'}-${Date.now()}`,
  );
  const sessionId = idRef.current;
  const reattaching = existingSessionId !== undefined;

  const [phase, setPhaseState] = useState<Phase>('starting');
  const phaseRef = useRef<Phase>('starting');
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [pct, setPct] = useState<number | null>(null);
  const [gpu, setGpu] = useState(instance.gpu);
  const [rate, setRate] = useState(instance.buyerPerHrUsd);
  const [phaseStart, setPhaseStart] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  const [attachMsg, setAttachMsg] = useState('');
  const [snapStatus, setSnapStatus] = useState('');
  const [snapError, setSnapError] = useState('');
  const [snapshotting, setSnapshotting] = useState(false);
  const [snapSaved, setSnapSaved] = useState(false);
  const [releasing, setReleasing] = useState(false);
  const [pauseBusy, setPauseBusy] = useState(false);
  const [storageRate, setStorageRate] = useState(0);
  const [pauseMsg, setPauseMsg] = useState('');

  const details = useRef<Details>({
    tunnelUrl: null,
    gwToken: null,
    ssh: null,
    vcuda: null,
    capsuleId: capsuleId || null,
    restoredSnapshotId: null,
  });
  const mounted = useRef(true);
  const releasingRef = useRef(false);
  const snapshottingRef = useRef(false);
  const savedRef = useRef(false);
  const busyRef = useRef(false);
  // False while no rental exists to release: a refused start leaves nothing behind.
  const rentedRef = useRef(reattaching);

  const token = () => tokenRef.current ?? '';
  const setPhase = (next: Phase) => {
    phaseRef.current = next;
    setPhaseState(next);
  };
  const fail = (text: string) => {
    setPhase('error');
    setError(text);
    setStatus('');
  };

  const { startPolling, stopPolling } = useSessionPolling({
    sessionId,
    token,
    intervalMs: POLL_MS,
    maxPolls: MAX_POLLS,
    onGiveUp: () => giveUp(),
    onAnswer: (answer, n) => answer.ok && handleStatus(answer.body, n),
  });
  const stopVirtualCuda = async () => {
    if (mode !== 'virtual-cuda' || !isDesktop()) return;
    try {
      await invoke('stop_virtual_cuda', { sessionId });
    } catch {
      // The registry entry goes with the window anyway.
    }
  };

  const { balance, setBalance, spent, setSpent, endReason, setEndReason, startTick, stopTick } = useRentalTick(
    sessionId,
    token,
    stopVirtualCuda,
  );

  const attach = async () => {
    const d = details.current;
    try {
      if (mode === 'virtual-cuda') {
        const v = d.vcuda;
        if (!v) return setAttachMsg('Virtual CUDA connection details are not ready.');
        if (!isDesktop()) return setAttachMsg('Virtual CUDA requires the Velotrix desktop app.');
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
        if (!out?.ok) return setAttachMsg(str(out?.error) ?? 'Couldn\u2019t start the experimental CUDA client.');
        const remoteGpu = str(out.gpu);
        if (remoteGpu) setGpu(remoteGpu.replace(/^GPU\s+\d+:\s*/, ''));
        return setAttachMsg(str(out.warning) ?? 'Virtual CUDA connected. Local shell: ' + String(out.shellCommand ?? ''));
      }
      if (app === 'jupyter') {
        if (!d.tunnelUrl) return;
        if (!isDesktop()) return setAttachMsg('Notebook ready \u2014 open it in your browser.');
        setAttachMsg('Opening JupyterLab…');
        const out = await invoke<Record<string, unknown>>('launch_buyer_notebook', {
          tunnelUrl: d.tunnelUrl,
          gwToken: d.gwToken ?? '',
        });
        return setAttachMsg(out?.ok ? 'JupyterLab opened on the GPU.' : (str(out?.error) ?? 'Couldn\u2019t open JupyterLab.'));
      }
      if (!d.ssh) return setAttachMsg(SSH_MISSING);
      if (!isDesktop()) return setAttachMsg('Use the desktop app to attach an editor.');
      setAttachMsg(app === 'ssh' ? 'Preparing SSH access…' : `Opening ${app}…`);
      const out = await invoke<Record<string, unknown>>('open_in_editor', {
        sessionId,
        sshHostname: d.ssh.hostname,
        sshUser: d.ssh.user,
        privateKey: d.ssh.privateKey,
        editor: app,
        remotePath: '/workspace',
      });
      if (!out?.ok) return setAttachMsg(str(out?.error) ?? 'Couldn\u2019t attach.');
      if (app === 'ssh') return setAttachMsg('Ready \u2014 run: ssh ' + String(out.sshAlias ?? ''));
      setAttachMsg(str(out.error) ?? `Opening ${app} on the GPU…`);
    } catch (err) {
      setAttachMsg(errorText(err));
    }
  };

  const becomeOpen = () => {
    const t = Date.now();
    setPhaseStart(t);
    setNow(t);
    setPhase('open');
    setPct(null);
    startTick();
  };

  const enterPaused = (storagePerHr: number) => {
    stopTick();
    setStorageRate(storagePerHr);
    const t = Date.now();
    setPhaseStart(t);
    setNow(t);
    setSpent(0);
    setPhase('paused');
    startTick();
  };

  const giveUp = async () => {
    const out = await endSession(sessionId, token());
    if (!mounted.current) return;
    fail(
      out.ended
        ? 'The GPU runtime did not become ready in time, so the rental was released. Try again.'
        : 'The GPU runtime did not become ready and release is not yet confirmed. Retry Cancel to avoid continued billing.',
    );
  };

  /** True when polling is over. */
  const handleStatus = (b: Record<string, unknown>, n: number): boolean => {
    // A session found already over or paused (a reattach) is shown as it is: waiting for it to
    // boot would end in releasing it, a paused one with its data.
    if (b.status === 'ended') {
      const g = str(b.gpu);
      if (g) setGpu(g);
      setEndReason(str(b.endReason) ?? 'ended');
      setPhase('open');
      setPct(null);
      setStatus('');
      return true;
    }
    if (b.status === 'paused' && mode === 'remote') {
      const g = str(b.gpu);
      if (g) setGpu(g);
      enterPaused(num(b.storagePerHrUsd) ?? 0);
      setStatus('');
      return true;
    }
    if (b.status === 'failed') {
      stopPolling();
      void endSession(sessionId, token()).then((out) => {
        if (!mounted.current) return;
        const reason = str(b.error) ?? 'The GPU runtime failed to start.';
        fail(
          reason +
            (out.ended
              ? ' The rental was released; try Remote Development.'
              : ' GPU release is not yet confirmed; retry Cancel to avoid continued billing.'),
        );
      });
      return true;
    }
    const ready = b.ready === true;
    const vcuda = obj(b.virtualCuda);
    if (ready && mode === 'virtual-cuda' && vcuda) {
      stopPolling();
      const g = str(b.gpu);
      if (g) setGpu(g);
      details.current.vcuda = vcuda;
      setStatus('Starting the local CUDA bridge…');
      becomeOpen();
      void attach();
      return true;
    }
    const tunnelUrl = str(b.tunnelUrl);
    if (ready && mode !== 'virtual-cuda' && tunnelUrl) {
      stopPolling();
      const g = str(b.gpu);
      if (g) setGpu(g);
      details.current.tunnelUrl = tunnelUrl;
      details.current.gwToken = str(b.gwToken);
      const ssh = sshFrom(b.ssh);
      if (ssh) details.current.ssh = ssh;
      if (mode === 'capsule') {
        const capsule = obj(b.capsule);
        if (capsule) {
          details.current.capsuleId = str(capsule.capsuleId) ?? details.current.capsuleId;
          details.current.restoredSnapshotId = str(capsule.restoredSnapshotId);
        }
      }
      becomeOpen();
      if (reattaching) {
        setStatus('');
      } else {
        setStatus(mode === 'capsule' ? 'Opening the restored workspace…' : 'Attaching your app…');
        void attach();
      }
      return true;
    }
    const percent = num(b.provisionPct) ?? num(b.bootstrapPct);
    setPct(percent);
    setStatus(str(b.provisionStage) ?? str(b.bootstrapStage) ?? progressText(mode, b.status, n));
    return false;
  };

  const start = async () => {
    if (reattaching) {
      setPhase('waiting');
      setStatus('Reconnecting to your session…');
      startPolling();
      return;
    }
    const bal = await readBalance(token());
    if (!mounted.current) return;
    if (bal !== null) setBalance(bal);
    const refusal = lowBalanceRefusal(bal);
    if (refusal) {
      fail(refusal);
      return;
    }
    onRegister?.(sessionId);
    setStatus('Renting the GPU…');
    const body = offerStartBody(sessionId, instance, mode);
    if (diskGb != null && mode !== 'virtual-cuda') body.diskGb = diskGb;
    if (mode === 'capsule') {
      body.capsuleId = capsuleId;
      body.capsuleName = capsuleName;
    }
    let answer;
    try {
      answer = await postJson('/sessions/start', token(), body);
    } catch (err) {
      // The request may have reached the marketplace: Back still releases.
      rentedRef.current = true;
      if (mounted.current) fail(errorText(err));
      return;
    }
    if (!mounted.current) return;
    const b = answer.body;
    if (!answer.ok) {
      fail(startRefusalText(answer, 'No GPU free right now \u2014 try again shortly.', 'Couldn\u2019t start the session.'));
      return;
    }
    rentedRef.current = true;
    const g = str(b.gpu);
    if (g) setGpu(g);
    const capsule = obj(b.capsule);
    if (capsule) details.current.capsuleId = str(capsule.capsuleId) ?? details.current.capsuleId;
    const restored = str(b.restoredSnapshotId) ?? (capsule ? str(capsule.restoredSnapshotId) : null);
    if (restored) details.current.restoredSnapshotId = restored;
    const r = num(b.ratePerHrUsd);
    if (r !== null) setRate(r);
    setPhase('waiting');
    if (b.offerReplaced) setStatus('The reviewed listing was taken; booting an equivalent GPU at the same or lower price…');
    else if (mode === 'capsule' && restored) setStatus('Booting the GPU and restoring your latest snapshot…');
    else setStatus('Booting the GPU… (~1–2 min)');
    startPolling();
  };

  const release = async () => {
    if (releasingRef.current) return;
    releasingRef.current = true;
    setReleasing(true);
    stopPolling();
    const out = await endSession(sessionId, token());
    releasingRef.current = false;
    if (!mounted.current) return;
    setReleasing(false);
    if (out.ended) {
      stopTick();
      await stopVirtualCuda();
      onDone?.();
      return;
    }
    const text = out.error ?? 'The GPU release was not confirmed. Retry to avoid continued billing.';
    if (mode === 'capsule') {
      setSnapError(text);
      setSnapStatus(
        savedRef.current
          ? 'The snapshot is safe, but the GPU release is still pending. Do not edit the workspace; retry release.'
          : 'The GPU may still be attached. Retry release.',
      );
      return;
    }
    setAttachMsg(text);
    if (phaseRef.current !== 'open') setError(text);
  };

  const snapshotAndRelease = async () => {
    if (snapshottingRef.current) return;
    setSnapError('');
    if (!isDesktop()) return setSnapError('Capsule snapshots require the Velotrix desktop app.');
    const ssh = details.current.ssh;
    if (!ssh || !details.current.capsuleId) {
      return setSnapError('The secure capsule connection is not available. Keep this session open and retry.');
    }
    snapshottingRef.current = true;
    setSnapshotting(true);
    const sshArgs = { sessionId, sshHostname: ssh.hostname, sshUser: ssh.user, privateKey: ssh.privateKey };
    try {
      setSnapStatus('Checking /workspace before streaming the snapshot…');
      const prepared = await invoke<Record<string, unknown>>('prepare_capsule_snapshot', { ...sshArgs, maxBytes: maxSnapshotBytes });
      const sourceSizeBytes = num(prepared?.sourceSizeBytes);
      if (!prepared?.ok || sourceSizeBytes === null) {
        throw new Error(str(prepared?.error) ?? 'Could not prepare the workspace snapshot.');
      }

      setSnapStatus('Authorizing a size-bounded multipart snapshot…');
      const auth = await postJson(sessionPath(sessionId, '/snapshot'), token(), { sourceSizeBytes });
      if (!auth.ok) throw new Error(errorMember(auth.body) ?? 'Could not authorize snapshot upload.');
      const a = auth.body;
      const snapshotId = str(a.snapshotId);
      const partSizeBytes = num(a.partSizeBytes);
      const maxBytes = num(a.maxSnapshotBytes);
      if (!snapshotId || partSizeBytes === null || maxBytes === null || !Array.isArray(a.parts) || a.parts.length === 0) {
        throw new Error('Snapshot upload metadata is incomplete.');
      }

      setSnapStatus('Streaming /workspace from the GPU to encrypted object storage…');
      const uploaded = await invoke<Record<string, unknown>>('upload_capsule_snapshot', {
        ...sshArgs,
        parts: a.parts,
        partSizeBytes,
        maxBytes,
      });
      const sizeBytes = num(uploaded?.sizeBytes);
      const sha256 = str(uploaded?.sha256);
      const parts = uploaded?.parts;
      if (!uploaded?.ok || sizeBytes === null || !sha256 || !Array.isArray(parts) || parts.length === 0) {
        throw new Error(str(uploaded?.error) ?? 'Snapshot upload failed.');
      }

      setSnapStatus('Verifying snapshot before releasing the GPU…');
      let lastError: string | null = null;
      let verified = false;
      for (let attempt = 0; attempt < 3 && !verified; attempt++) {
        if (attempt > 0) await new Promise((resolve) => setTimeout(resolve, 1000));
        try {
          const done = await postJson(sessionPath(sessionId, '/snapshot-complete'), token(), { snapshotId, sizeBytes, sha256, parts });
          if (done.ok) verified = true;
          else lastError = errorMember(done.body);
        } catch (err) {
          lastError = errorText(err);
        }
      }
      if (!verified) throw new Error(lastError ?? 'Snapshot verification failed.');

      savedRef.current = true;
      setSnapSaved(true);
      setSnapError('');
      setSnapStatus('Snapshot saved. Releasing the GPU…');
    } catch (err) {
      snapshottingRef.current = false;
      if (!mounted.current) return;
      setSnapshotting(false);
      setSnapError(errorText(err));
      setSnapStatus('Snapshot was not promoted. If the session is still live, the GPU remains attached so you can retry.');
      return;
    }
    snapshottingRef.current = false;
    if (!mounted.current) return;
    setSnapshotting(false);
    await release();
  };

  const mainAction = () => {
    if (mode === 'capsule' && phaseRef.current === 'open' && endReason === null) {
      return savedRef.current ? release() : snapshotAndRelease();
    }
    if (!rentedRef.current) {
      stopPolling();
      onDone?.();
      return;
    }
    return release();
  };

  const releaseWithoutSaving = async () => {
    const ok = await confirmWith(
      'Release this GPU without saving current /workspace changes? The last successful snapshot will remain available.',
    );
    if (ok) await release();
  };

  const pause = async () => {
    if (mode !== 'remote' || phaseRef.current !== 'open' || busyRef.current) return;
    const ok = await confirmWith(
      'Pause this GPU? Compute billing stops, but you keep paying for storage while paused, and resume can fail if the host drops (data would be lost). For guaranteed persistence use a Capsule.',
    );
    if (!ok) return;
    busyRef.current = true;
    setPauseBusy(true);
    setPauseMsg('Pausing the GPU…');
    try {
      const answer = await postJson(sessionPath(sessionId, '/pause'), token());
      if (!mounted.current) return;
      if (!answer.ok || !answer.body.paused) {
        setPauseMsg(errorMember(answer.body) ?? 'Could not pause the GPU.');
        return;
      }
      enterPaused(num(answer.body.storagePerHrUsd) ?? 0);
      setPauseMsg('');
      const bal = await readBalance(token());
      if (mounted.current && bal !== null) setBalance(bal);
    } catch (err) {
      if (mounted.current) setPauseMsg(errorText(err));
    } finally {
      busyRef.current = false;
      if (mounted.current) setPauseBusy(false);
    }
  };

  const resume = async () => {
    if (phaseRef.current !== 'paused' || busyRef.current) return;
    busyRef.current = true;
    setPauseBusy(true);
    setPauseMsg('Resuming \u2014 starting the GPU…');
    try {
      const answer = await postJson(sessionPath(sessionId, '/resume'), token());
      if (!mounted.current) return;
      if (!answer.ok || !answer.body.resuming) {
        setPauseMsg(errorMember(answer.body) ?? 'Could not resume the GPU.');
        return;
      }
      stopTick();
      setPauseMsg('');
      setPhase('waiting');
      setStatus('Restarting the GPU… (~1–2 min)');
      startPolling();
    } catch (err) {
      if (mounted.current) setPauseMsg(errorText(err));
    } finally {
      busyRef.current = false;
      if (mounted.current) setPauseBusy(false);
    }
  };

  // Development renders mount twice; a second start would rent a second GPU.
  const started = useRef(false);
  useEffect(() => {
    mounted.current = true;
    if (!started.current) {
      started.current = true;
      void start();
    }
    return () => {
      // The rental goes on; only this view's timers stop (the hooks' own clean-ups).
      mounted.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const clockRunning = phase === 'open' || phase === 'paused';
  useEffect(() => {
    if (!clockRunning) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [clockRunning]);

  // Unsaved capsule work would be lost if the window went away mid-session.
  const guardLeave = mode === 'capsule' && phase === 'open' && endReason === null;
  useEffect(() => {
    if (!guardLeave) return;
    const hold = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', hold);
    return () => window.removeEventListener('beforeunload', hold);
  }, [guardLeave]);

  const name = appDisplayName(app);
  const badges =
    mode === 'virtual-cuda' ? (
      <span className="chip chip-warn">Experimental</span>
    ) : mode === 'capsule' ? (
      <span className="chip chip-accent">Native Capsule</span>
    ) : null;
  const footer = <p className="session-id">session {sessionId}</p>;

  if (phase === 'starting' || phase === 'waiting' || phase === 'error') {
    const showBar = phase === 'waiting' && !error && pct !== null;
    return (
      <section className="panel session-panel" aria-label="Session">
        <div className="session-head">
          <span className={phase === 'error' ? 'live-dot live-dot-danger' : 'live-dot'} aria-hidden="true" />
          <strong>{phase === 'error' ? 'Couldn\u2019t connect' : 'Connecting'}</strong>
          {badges}
          <span className="muted">{gpu}</span>
        </div>
        {error ? (
          <p className="error" role="alert">
            {error}
          </p>
        ) : (
          <p className="session-status" role="status">
            {status}
          </p>
        )}
        {showBar && (
          <div className="progress" role="progressbar" aria-valuenow={pct ?? 0}>
            <div className="progress-bar" style={{ width: `${Math.min(100, Math.max(4, pct ?? 0))}%` }} />
          </div>
        )}
        <div className="actions">
          <button type="button" className="btn" disabled={releasing} onClick={() => void mainAction()}>
            {phase === 'error' ? 'Back' : 'Cancel'}
          </button>
        </div>
        {footer}
      </section>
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
          <button type="button" className="btn btn-primary" disabled={pauseBusy} onClick={() => void resume()}>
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
  const attachLead =
    mode === 'virtual-cuda' ? 'Local workspace attached through' : mode === 'capsule' ? 'Persistent /workspace attached to' : 'Attached to';
  let mainLabel: string;
  if (ended) mainLabel = 'Close';
  else if (releasing) mainLabel = 'Releasing GPU…';
  else if (mode === 'capsule') mainLabel = snapshotting ? 'Saving snapshot…' : snapSaved ? 'Retry GPU release' : 'Save snapshot & release';
  else mainLabel = 'End session';
  const mainClass = mode === 'capsule' && !ended ? 'btn btn-primary' : 'btn btn-danger';

  return (
    <section className="panel session-panel" aria-label="Session">
      <div className="session-head">
        <span className="live-dot" aria-hidden="true" />
        <strong>{ended ? 'Session ended' : 'Session live'}</strong>
        {badges}
        <span className="muted">{gpu}</span>
      </div>
      <p className="attach-line">
        <span className="app-logo" aria-hidden="true">
          {name.slice(0, 1)}
        </span>
        {attachLead} <strong>{name}</strong>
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
          {`Billed by the second (~${money(rate / 60)}/min)`}
          {low ? ' — credits running low.' : '.'}
        </p>
      )}
      {attachMsg && <p className="session-message">{attachMsg}</p>}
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
        <button type="button" className={mainClass} disabled={releasing || snapshotting} onClick={() => void mainAction()}>
          {mainLabel}
        </button>
        {mode === 'capsule' && snapError && !snapSaved && !ended && (
          <button type="button" className="btn btn-ghost" disabled={releasing} onClick={() => void releaseWithoutSaving()}>
            Release without saving
          </button>
        )}
      </div>
      {pauseMsg && <p className="session-message">{pauseMsg}</p>}
      {footer}
    </section>
  );
}
