import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, isDesktop, shell } from '../bridge';
import { apiPost, errorMember } from '../lib/api';
import { money, perMinute } from '../lib/money';
import { useTokenRef } from '../state/auth';
import { ConnectingView } from './session/ConnectingView';
import {
  clockText,
  countryHint,
  creditsLow,
  num,
  obj,
  offerStartBody,
  openStreamTab,
  regionHint,
  sessionPath,
  spentSoFar,
  str,
} from './session/market';
import { useRental } from './session/useRental';
import type { Offer } from './SessionPanel';
import './session/session.css';

export interface WorkstationPanelProps {
  instance: Offer;
  app: string;
  appName?: string;
  diskGb?: number | null;
  resolution?: string;
  existingSessionId?: string;
  onRegister?: (sessionId: string) => void;
  onDone?: () => void;
}

const POLL_MS = 1500;
const MAX_POLLS = 900;
const PROJECT_TYPES: Record<string, string> = { blender: '.blend', slicer: '.mrb' };

interface Stream {
  streamUrl: string;
  user: string;
  password: string;
  controlUrl: string | null;
  controlToken: string | null;
}

export function workstationProgress(
  b: Record<string, unknown>,
  name: string,
  n: number,
): { text: string; pct: number | null } {
  const pct = num(b.provisionPct) ?? num(b.bootstrapPct);
  const stage = str(b.bootstrapStage) ?? '';
  if (stage.startsWith('downloading-') && pct !== null) return { text: `Downloading ${name}… ${pct}%`, pct };
  if (stage.startsWith('extracting-')) return { text: `Unpacking ${name}…`, pct };
  const provision = str(b.provisionStage);
  if (provision) return { text: provision, pct };
  const s = 1.5 * n;
  if (b.status === 'provisioning') return { text: 'Renting the GPU…', pct };
  if (s < 90) return { text: 'Booting the GPU desktop… (~1–2 min)', pct };
  if (s < 300) return { text: 'Starting Xorg + the streaming encoder on the GPU…', pct };
  return { text: 'Still booting — a cold host is pulling the image. Hang tight…', pct };
}

export function WorkstationPanel({
  instance,
  app,
  appName,
  diskGb,
  resolution = '3840x2160',
  existingSessionId,
  onRegister,
  onDone,
}: WorkstationPanelProps) {
  const tokenRef = useTokenRef();
  const idRef = useRef(existingSessionId ?? `ws-${Date.now()}`);
  const sessionId = idRef.current;
  const reattaching = existingSessionId !== undefined;
  const name = appName || app;
  const fileType = PROJECT_TYPES[app] ?? null;

  const [message, setMessage] = useState('');
  const [uploading, setUploading] = useState(false);
  const [stream, setStream] = useState<Stream | null>(null);
  const [showPassword, setShowPassword] = useState(false);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const token = () => tokenRef.current ?? '';

  const openStream = async (s: Stream | null = stream) => {
    if (!s) return;
    if (!isDesktop()) {
      openStreamTab(s.streamUrl, s.user, s.password);
      setMessage('Opened the GPU desktop in a new tab.');
      return;
    }
    try {
      const out = await invoke<Record<string, unknown>>('open_workstation_stream', {
        streamUrl: s.streamUrl,
        user: s.user,
        password: s.password,
      });
      setMessage(out?.ok ? 'GPU desktop opened in your browser.' : (str(out?.error) ?? "Couldn't open the desktop."));
    } catch (err) {
      setMessage(errorText(err));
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
      reconnectingStatus: 'Reconnecting to your workstation…',
      checkingStatus: '',
      startingStatus: 'Renting the GPU…',
      startBody: () => {
        const body = offerStartBody(sessionId, instance, 'workstation');
        body.app = app;
        body.resolution = resolution;
        if (diskGb != null) body.diskGb = diskGb;
        const cc = countryHint();
        if (cc) body.countryHint = cc;
        const rh = regionHint();
        if (rh) body.regionHint = rh;
        return body;
      },
      noCapacity: 'No GPU free right now \u2014 try again shortly.',
      startFailed: "Couldn't start the workstation.",
      accepted: (b) =>
        b.offerReplaced
          ? 'The reviewed listing was taken; booting an equivalent GPU at the same or lower price…'
          : 'Booting the GPU desktop… (~1–2 min)',
      canPause: false,
      readStatus: (b, n) => {
        const ws = obj(b.workstation);
        if (b.ready === true && b.mode === 'workstation' && ws && str(ws.streamUrl)) {
          return { kind: 'live', gpu: str(b.gpu), status: reattaching ? null : 'Opening the GPU desktop…' };
        }
        const progress = workstationProgress(b, name, n);
        return { kind: 'progress', status: progress.text, pct: progress.pct };
      },
      onLive: (b) => {
        const ws = obj(b.workstation)!;
        const details: Stream = {
          streamUrl: str(ws.streamUrl)!,
          user: str(ws.user) ?? '',
          password: str(ws.password) ?? '',
          controlUrl: str(ws.controlUrl),
          controlToken: str(ws.controlToken),
        };
        setStream(details);
        if (!reattaching) void openStream(details);
      },
      failure: (b) => ({ release: true, text: () => str(b.error) ?? 'The GPU desktop failed to start. Try again.' }),
      giveUp: {
        release: true,
        text: () => "The GPU desktop didn't come online in time. The rental was released \u2014 try again.",
      },
      releaseFailed: 'The GPU release was not confirmed. Retry.',
      onRegister,
      onClosed: () => onDone?.(),
    },
    true,
  );
  const { state: r, now } = rental;

  const release = async () => {
    const out = await rental.release();
    if (!out.ended && out.error !== null) setMessage(out.error);
  };

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), 1500);
  };

  const uploadProject = async (file: { name: string; path?: string; blob?: File }) => {
    const s = stream;
    if (!fileType || !s?.controlUrl || !s.controlToken) return;
    if (!file.name.toLowerCase().endsWith(fileType.toLowerCase())) {
      setMessage(`Choose a ${fileType} file.`);
      return;
    }
    setUploading(true);
    try {
      setMessage('Preparing project upload…');
      const urls = await apiPost(sessionPath(sessionId, '/project-upload-url'), token(), { name: file.name });
      const uploadUrl = str(urls.body.uploadUrl);
      const downloadUrl = str(urls.body.downloadUrl);
      if (!urls.ok || !uploadUrl || !downloadUrl)
        throw new Error(errorMember(urls.body) ?? 'Could not prepare the upload.');
      setMessage('Uploading project directly to the GPU workspace…');
      if (file.path !== undefined) {
        const out = await invoke<Record<string, unknown>>('transfer_upload', { srcPath: file.path, url: uploadUrl });
        if (!out?.ok) throw new Error(str(out?.error) ?? 'Project upload failed.');
      } else {
        let ok = false;
        try {
          ok = (await fetch(uploadUrl, { method: 'PUT', body: file.blob })).ok;
        } catch {
          ok = false;
        }
        if (!ok) throw new Error('Project upload failed.');
      }
      setMessage(`Opening the project in ${name}…`);
      const res = await postToWorkstation(s.controlUrl + '/open', s.controlToken, {
        downloadUrl,
        name: str(urls.body.name) ?? file.name,
      });
      if (!res.ok) throw new Error(errorMember(res.body) ?? 'The workstation could not open the project.');
      setMessage(`Project uploaded. ${name} is restarting with it now…`);
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setUploading(false);
    }
  };

  const chooseProject = async () => {
    const s = stream;
    if (!fileType || !s?.controlUrl || !s.controlToken || uploading) {
      setMessage('Project upload is unavailable for this workstation.');
      return;
    }
    if (!isDesktop()) {
      fileInput.current?.click();
      return;
    }
    let picked: unknown;
    try {
      picked = await shell('dialog.open', {
        title: `Open ${fileType}`,
        multiple: false,
        filters: [{ name: `${name} project`, extensions: [fileType.slice(1)] }],
      });
    } catch (err) {
      setMessage(errorText(err));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== 'string' || path === '') return;
    const fileName = path.split(/[\\/]/).pop() || `project${fileType}`;
    await uploadProject({ name: fileName, path });
  };

  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  const footer = <p className="session-id">session {sessionId}</p>;

  const shown = r.phase === 'ending' ? r.before : r.phase;
  if (shown !== 'live') {
    const mainAction = () => (r.phase === 'ending' ? undefined : void rental.cancel());
    return (
      <ConnectingView
        label="Workstation"
        state={r}
        gpu={r.gpu}
        footer={footer}
        onMain={() => mainAction()}
        onClose={() => onDone?.()}
      />
    );
  }

  const { gpu, rate, balance, spent, endReason } = r;
  const releasing = r.phase === 'ending';
  const phaseStart = r.since;
  const elapsed = now - phaseStart;
  const ended = endReason !== null;
  const low = creditsLow(balance, rate);
  const password = stream?.password ?? '';
  return (
    <section className="panel session-panel" aria-label="Workstation">
      <div className="session-head">
        <span className="live-dot" aria-hidden="true" />
        <strong>{ended ? 'Session ended' : 'Desktop live'}</strong>
        <span className="muted">{gpu}</span>
      </div>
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
        <div className="figure">
          <div className={low ? 'figure-value danger' : 'figure-value'} data-testid="credits-left">
            {balance === null ? '—' : money(balance)}
          </div>
          <div className="figure-label">Credits left</div>
        </div>
      </div>
      <p className="note">
        {ended ? (
          endReason === 'credits-exhausted' ? (
            'Your credits ran out — the session ended and the GPU was released.'
          ) : (
            'Session ended. The GPU has been released.'
          )
        ) : (
          <>
            {name} is running on the <strong>{gpu}</strong> and streaming to your browser. Billed by the second (~
            {perMinute(rate)}/min){low ? ' — credits running low.' : '.'}
          </>
        )}
      </p>
      {message && <p className="session-message">{message}</p>}
      {!ended && stream && (
        <div className="creds">
          <div className="creds-row">
            <span className="muted">Username</span>
            <code>{stream.user}</code>
            <button type="button" className="btn btn-small" onClick={() => void copy(stream.user)}>
              Copy
            </button>
          </div>
          <div className="creds-row">
            <span className="muted">Password</span>
            <code data-testid="password">{showPassword ? password : '•'.repeat(Math.min(16, password.length))}</code>
            <button type="button" className="btn btn-small" onClick={() => setShowPassword((v) => !v)}>
              {showPassword ? 'Hide' : 'Show'}
            </button>
            <button type="button" className="btn btn-small" onClick={() => void copy(password)}>
              Copy
            </button>
          </div>
          {copied && <span className="note">Copied to clipboard</span>}
          <span className="note">Use these if you open the stream in another browser.</span>
        </div>
      )}
      <div className="actions">
        {!ended && (
          <button type="button" className="btn" onClick={() => void openStream()}>
            Reopen desktop
          </button>
        )}
        {!ended && fileType && stream?.controlUrl && (
          <button type="button" className="btn" disabled={uploading} onClick={() => void chooseProject()}>
            {uploading ? 'Uploading project…' : `Open ${fileType}`}
          </button>
        )}
        <button type="button" className="btn btn-danger" disabled={releasing} onClick={() => void release()}>
          {ended ? 'Close' : releasing ? 'Releasing GPU…' : 'End session'}
        </button>
      </div>
      {fileType && (
        <input
          ref={fileInput}
          type="file"
          hidden
          data-testid="project-file"
          accept={fileType}
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = '';
            if (file) void uploadProject({ name: file.name, blob: file });
          }}
        />
      )}
      {footer}
    </section>
  );
}

/** The workstation's own control endpoint lives outside the marketplace API. */
async function postToWorkstation(url: string, controlToken: string, body: object) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { authorization: `Bearer ${controlToken}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  let parsed: Record<string, unknown> = {};
  try {
    const value: unknown = await res.json();
    if (value && typeof value === 'object' && !Array.isArray(value)) parsed = value as Record<string, unknown>;
  } catch {
    parsed = {};
  }
  return { ok: res.ok, body: parsed };
}
