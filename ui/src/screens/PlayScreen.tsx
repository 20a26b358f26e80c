import { useEffect, useState } from 'react';
import { errorText, invoke, isDesktop, shell } from '../bridge';
import { money } from '../lib/money';
import { apiGet } from '../lib/api';
import { clockText, countryHint, obj, openStreamTab, regionHint, spentSoFar, str } from '../panels/session/market';
import { useLeaveGuard } from '../panels/session/useLeaveGuard';
import { useRental } from '../panels/session/useRental';
import '../panels/session/session.css';
import { useTokenRef } from '../state/auth';

interface Game {
  id: string;
  name: string;
  blurb: string;
}

interface GameStream {
  streamUrl: string;
  user: string;
  password: string;
}

export interface PlayScreenProps {
  /** Reattaching to a running game session (from the Sessions screen). */
  existingSessionId?: string;
  /** Leaves a reattached game's view. */
  onDone?: () => void;
}

const POLL_MS = 2000;
const MAX_POLLS = 900;
// Set at build time to keep a GPU that failed to boot rented for inspection.
const KEEP_FAILED_GPUS = import.meta.env.VITE_KEEP_FAILED_GPUS === '1';

export function playProgress(sessionStatus: unknown, n: number): string {
  if (sessionStatus === 'provisioning') return 'Reserving a world-class GPU near you…';
  const s = 2 * n;
  if (s < 120) return 'Booting the GPU + starting the stream… (~1–3 min)';
  if (s < 480) return 'Installing the game on the GPU… (first launch is the slowest)';
  return 'Still preparing — hang tight…';
}

const LEAVE_QUESTION = 'Leave the game? Its GPU is released and billing stops.';

async function confirmLeave(): Promise<boolean> {
  if (isDesktop()) {
    try {
      return (await shell<boolean>('dialog.confirm', { message: LEAVE_QUESTION })) === true;
    } catch {
      return false;
    }
  }
  return window.confirm(LEAVE_QUESTION);
}

export function PlayScreen({ existingSessionId, onDone }: PlayScreenProps = {}) {
  const tokenRef = useTokenRef();
  const [sessionId] = useState(() => existingSessionId ?? `play-${Date.now()}`);
  const reattaching = existingSessionId !== undefined;
  const [available, setAvailable] = useState<boolean | null>(reattaching ? true : null);
  const [games, setGames] = useState<Game[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [message, setMessage] = useState('');
  const [stream, setStream] = useState<GameStream | null>(null);
  const token = () => tokenRef.current ?? '';

  const openStream = async (s: GameStream | null = stream) => {
    if (!s) return;
    if (!isDesktop()) {
      openStreamTab(s.streamUrl, s.user, s.password);
      setMessage('Opened the game stream in a new tab.');
      return;
    }
    try {
      const out = await invoke<Record<string, unknown>>('open_workstation_stream', { ...s });
      setMessage(
        out?.ok ? 'Game stream opened in your browser.' : (str(out?.error) ?? "Couldn't open the game stream."),
      );
    } catch (err) {
      setMessage(errorText(err));
    }
  };

  const rental = useRental(
    {
      sessionId,
      reattach: reattaching,
      gpu: '',
      rate: 0,
      token,
      pollMs: POLL_MS,
      maxPolls: MAX_POLLS,
      reconnectingStatus: 'Reconnecting to your game…',
      checkingStatus: 'Checking your credits…',
      startingStatus: 'Reserving a world-class GPU near you…',
      startBody: () => {
        const body: Record<string, unknown> = { sessionId, sellerId: 'auto', mode: 'gaming', game: selected };
        const cc = countryHint();
        if (cc) body.countryHint = cc;
        const rh = regionHint();
        if (rh) body.regionHint = rh;
        return body;
      },
      noCapacity: 'No Vorov Ovev GPU free right now — try again shortly.',
      startFailed: "Couldn't start the game.",
      accepted: () => 'Booting the GPU + starting the stream… (~1–3 min)',
      canPause: false,
      readStatus: (b, n) => {
        const gaming = obj(b.gaming);
        if (b.ready === true && b.mode === 'gaming' && gaming && str(gaming.streamUrl)) {
          return { kind: 'live', gpu: str(b.gpu), status: 'Launching the game…' };
        }
        return { kind: 'progress', status: playProgress(b.status, n), pct: null };
      },
      onLive: (b) => {
        const gaming = obj(b.gaming)!;
        const details = {
          streamUrl: str(gaming.streamUrl)!,
          user: str(gaming.user) ?? '',
          password: str(gaming.password) ?? '',
        };
        setStream(details);
        if (!reattaching) void openStream(details);
      },
      failure: (b) =>
        KEEP_FAILED_GPUS
          ? {
              release: false,
              text: () =>
                `${str(b.error) ?? 'The game failed to start.'} GPU left running for inspection — session ${sessionId}.`,
            }
          : { release: true, text: () => str(b.error) ?? 'The game failed to start. Try again.' },
      giveUp: KEEP_FAILED_GPUS
        ? {
            release: false,
            text: () => `Timed out waiting for the game. GPU left running for inspection — session ${sessionId}.`,
          }
        : { release: true, text: () => "The game didn't come online in time. The GPU was released — try again." },
      releaseFailed: 'The GPU release was not confirmed. Retry.',
      onClosed: onDone,
    },
    reattaching,
  );
  const { state: r, now } = rental;
  const shown = r.phase === 'ending' ? r.before : r.phase;
  const releasing = r.phase === 'ending';

  useEffect(() => {
    if (reattaching) return;
    let alive = true;
    void (async () => {
      try {
        const res = await apiGet('/play/games');
        if (!alive) return;
        const list = Array.isArray(res.body.games) ? (res.body.games as Game[]) : [];
        const on = res.ok && res.body.available === true;
        setAvailable(on);
        setGames(list);
        if (on && list.length > 0) setSelected(list[0].id);
      } catch {
        if (alive) setAvailable(false);
      }
    })();
    return () => {
      alive = false;
    };
  }, [reattaching]);

  // A rental that is starting or live keeps billing when the screen goes: leaving asks first,
  // and a confirmed leave gives the GPU back.
  const rentalRunning =
    r.rented &&
    (shown === 'checking' || shown === 'starting' || shown === 'waiting' || (shown === 'live' && r.endReason === null));
  useLeaveGuard(rentalRunning && !reattaching, { ask: confirmLeave, onLeave: () => void leaveRental() });
  const leaveRental = () => (r.phase === 'starting' ? rental.cancel() : rental.release());

  const start = () => {
    if (!selected) return;
    setMessage('');
    setStream(null);
    void rental.start();
  };

  const end = async () => {
    const out = await rental.release();
    if (!out.ended && out.error !== null) setMessage(out.error);
  };

  const header = (title: string, subtitle: string, chip?: string) => (
    <header className="screen-header">
      <p className="eyebrow">Vorov Ovev</p>
      <h1>
        {title} {chip && <span className="chip chip-accent">{chip}</span>}
      </h1>
      <p className="muted">{subtitle}</p>
    </header>
  );

  if (available === null) return <div className="screen" />;
  if (!available) {
    return (
      <div className="screen">
        {header('Vorov Ovev', 'Stream games from a world-class GPU.')}
        <p className="note">Vorov Ovev isn’t enabled on this build yet. Check back soon.</p>
      </div>
    );
  }

  if (shown === 'idle' || shown === 'ended') {
    return (
      <div className="screen">
        {header('Vorov Ovev', 'Pick a game and press Start. We assign a world-class GPU near you — no setup.')}
        {r.notice && (
          <p className="session-message" role="status">
            {r.notice}
          </p>
        )}
        <div className="cards">
          {games.map((g) => (
            <button
              key={g.id}
              type="button"
              className="card"
              aria-pressed={g.id === selected}
              onClick={() => setSelected(g.id)}
            >
              <span aria-hidden="true">🎮</span>
              <strong>{g.name}</strong>
              <span className="muted">{g.blurb}</span>
            </button>
          ))}
        </div>
        <div className="actions">
          <button type="button" className="btn btn-primary" disabled={!selected} onClick={start}>
            Start
          </button>
          <span className="note">billed by the second while you play</span>
        </div>
      </div>
    );
  }

  const game = games.find((g) => g.id === selected);
  const playing = shown === 'live';
  const chip = playing ? 'Streaming' : shown === 'failed' ? 'Error' : 'Starting';
  const subtitle = r.gpu ? `Running on a ${r.gpu} near you.` : 'Assigning a world-class GPU near you.';
  const elapsed = now - r.since;
  // Reconnecting leaves through the Sessions screen's own way back and keeps the game running.
  const canCancel = !(r.reattached && !r.known);
  return (
    <div className="screen">
      {header(game?.name ?? 'Playing', subtitle, chip)}
      {shown === 'failed' && (
        <>
          <p className="error" role="alert">
            {r.error}
          </p>
          <button type="button" className="btn" disabled={releasing} onClick={() => void rental.cancel()}>
            Back
          </button>
        </>
      )}
      {(shown === 'checking' || shown === 'starting' || shown === 'waiting') && (
        <>
          <p className="session-status" role="status">
            {r.status}
          </p>
          {canCancel && (
            <div className="actions">
              <button type="button" className="btn" disabled={releasing} onClick={() => void rental.cancel()}>
                {releasing ? 'Releasing GPU…' : 'Cancel'}
              </button>
            </div>
          )}
        </>
      )}
      {playing && (
        <section className="panel session-panel">
          <div className="figures">
            <div className="figure">
              <div className="figure-value">{clockText(elapsed)}</div>
              <div className="figure-label">Elapsed</div>
            </div>
            <div className="figure">
              <div className="figure-value" data-testid="spent">
                {money(spentSoFar(r.spent, elapsed, r.rate), 4)}
              </div>
              <div className="figure-label">Spent</div>
            </div>
            <div className="figure">
              <div className="figure-value">{r.balance === null ? '—' : money(r.balance, 2)}</div>
              <div className="figure-label">Credits</div>
            </div>
          </div>
          <p className="note">
            {r.endReason
              ? 'Session ended. The GPU has been released.'
              : `Streaming from a GPU near you (~${money(r.rate / 60, 4)}/min). Keep this window open.`}
          </p>
          {message && <p className="session-message">{message}</p>}
          <div className="actions">
            {!r.endReason && (
              <button type="button" className="btn" onClick={() => void openStream()}>
                Reopen stream
              </button>
            )}
            <button type="button" className="btn btn-danger" disabled={releasing} onClick={() => void end()}>
              {releasing ? 'Releasing GPU…' : 'End session'}
            </button>
          </div>
        </section>
      )}
    </div>
  );
}
