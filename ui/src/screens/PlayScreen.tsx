import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, isDesktop } from '../bridge';
import { money } from '../lib/money';
import {
  type Answer,
  clockText,
  countryHint,
  endSession,
  getJson,
  lowBalanceRefusal,
  num,
  obj,
  openStreamTab,
  postJson,
  readBalance,
  regionHint,
  spentSoFar,
  startRefusalText,
  str,
} from '../panels/session/market';
import { useRentalTick } from '../panels/session/useRentalTick';
import { useSessionPolling } from '../panels/session/useSessionPolling';
import '../panels/session/session.css';
import { useTokenRef } from '../state/auth';

type Phase = 'browse' | 'starting' | 'waiting' | 'playing' | 'error';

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

export function PlayScreen() {
  const tokenRef = useTokenRef();
  const idRef = useRef(`play-${Date.now()}`);
  const sessionId = idRef.current;
  const [available, setAvailable] = useState<boolean | null>(null);
  const [games, setGames] = useState<Game[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>('browse');
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [gpu, setGpu] = useState<string | null>(null);
  const [rate, setRate] = useState(0);
  const [startedAt, setStartedAt] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  const [message, setMessage] = useState('');
  const [releasing, setReleasing] = useState(false);

  const streamRef = useRef<GameStream | null>(null);
  const mounted = useRef(true);
  const releasingRef = useRef(false);

  const token = () => tokenRef.current ?? '';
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
    onGiveUp: async () => {
      if (KEEP_FAILED_GPUS) {
        fail(`Timed out waiting for the game. GPU left running for inspection — session ${sessionId}.`);
        return;
      }
      await endSession(sessionId, token());
      if (mounted.current) fail('The game didn\u2019t come online in time. The GPU was released — try again.');
    },
    onAnswer: (answer, n) => handleStatus(answer, n),
  });
  const { balance, setBalance, spent, setSpent, endReason, setEndReason, startTick, stopTick } = useRentalTick(
    sessionId,
    token,
  );

  useEffect(() => {
    mounted.current = true;
    void (async () => {
      try {
        const res = await getJson('/play/games', null);
        if (!mounted.current) return;
        const list = Array.isArray(res.body.games) ? (res.body.games as Game[]) : [];
        const on = res.ok && res.body.available === true;
        setAvailable(on);
        setGames(list);
        if (on && list.length > 0) setSelected(list[0].id);
      } catch {
        if (mounted.current) setAvailable(false);
      }
    })();
    return () => {
      mounted.current = false;
      stopPolling();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (phase !== 'playing') return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [phase]);

  const openStream = async () => {
    const s = streamRef.current;
    if (!s) return;
    if (!isDesktop()) {
      openStreamTab(s.streamUrl, s.user, s.password);
      setMessage('Opened the game stream in a new tab.');
      return;
    }
    try {
      const out = await invoke<Record<string, unknown>>('open_workstation_stream', { ...s });
      setMessage(out?.ok ? 'Game stream opened in your browser.' : (str(out?.error) ?? 'Couldn\u2019t open the game stream.'));
    } catch (err) {
      setMessage(errorText(err));
    }
  };

  /** True when polling is over. */
  const handleStatus = (answer: Answer, n: number): boolean => {
    const b = answer.body;
    if (answer.ok && b.status === 'failed') {
      if (KEEP_FAILED_GPUS) {
        fail(`${str(b.error) ?? 'The game failed to start.'} GPU left running for inspection — session ${sessionId}.`);
        return true;
      }
      void endSession(sessionId, token()).then(() => {
        if (mounted.current) fail(str(b.error) ?? 'The game failed to start. Try again.');
      });
      return true;
    }
    const gaming = obj(b.gaming);
    if (answer.ok && b.ready === true && b.mode === 'gaming' && gaming && str(gaming.streamUrl)) {
      const g = str(b.gpu);
      if (g) setGpu(g);
      streamRef.current = {
        streamUrl: str(gaming.streamUrl)!,
        user: str(gaming.user) ?? '',
        password: str(gaming.password) ?? '',
      };
      setStatus('Launching the game…');
      const t = Date.now();
      setStartedAt(t);
      setNow(t);
      setPhase('playing');
      startTick();
      void openStream();
      return true;
    }
    if (answer.ok) setStatus(playProgress(b.status, n));
    return false;
  };

  const start = async () => {
    if (!selected) return;
    setError('');
    setMessage('');
    setEndReason(null);
    setSpent(0);
    setPhase('starting');
    setStatus('Checking your credits…');
    const bal = await readBalance(token());
    if (!mounted.current) return;
    if (bal !== null) setBalance(bal);
    const refusal = lowBalanceRefusal(bal);
    if (refusal) {
      fail(refusal);
      return;
    }
    setStatus('Reserving a world-class GPU near you…');
    const body: Record<string, unknown> = { sessionId, sellerId: 'auto', mode: 'gaming', game: selected };
    const cc = countryHint();
    if (cc) body.countryHint = cc;
    const rh = regionHint();
    if (rh) body.regionHint = rh;
    let answer;
    try {
      answer = await postJson('/sessions/start', token(), body);
    } catch (err) {
      if (mounted.current) fail(errorText(err));
      return;
    }
    if (!mounted.current) return;
    if (!answer.ok) {
      fail(startRefusalText(answer, 'No Vorov Ovev GPU free right now — try again shortly.', 'Couldn\u2019t start the game.'));
      return;
    }
    const g = str(answer.body.gpu);
    if (g) setGpu(g);
    const r = num(answer.body.ratePerHrUsd);
    if (r !== null) setRate(r);
    setPhase('waiting');
    setStatus('Booting the GPU + starting the stream… (~1–3 min)');
    startPolling();
  };

  const end = async () => {
    if (releasingRef.current) return;
    stopPolling();
    releasingRef.current = true;
    setReleasing(true);
    const out = await endSession(sessionId, token());
    releasingRef.current = false;
    if (!mounted.current) return;
    setReleasing(false);
    if (!out.ended) {
      setMessage(out.error ?? 'The GPU release was not confirmed. Retry.');
      return;
    }
    stopTick();
    setEndReason('ended');
    setPhase('browse');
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

  if (phase === 'browse') {
    return (
      <div className="screen">
        {header('Vorov Ovev', 'Pick a game and press Start. We assign a world-class GPU near you — no setup.')}
        <div className="cards">
          {games.map((g) => (
            <button key={g.id} type="button" className="card" aria-pressed={g.id === selected} onClick={() => setSelected(g.id)}>
              <span aria-hidden="true">🎮</span>
              <strong>{g.name}</strong>
              <span className="muted">{g.blurb}</span>
            </button>
          ))}
        </div>
        <div className="actions">
          <button type="button" className="btn btn-primary" disabled={!selected} onClick={() => void start()}>
            Start
          </button>
          <span className="note">billed by the second while you play</span>
        </div>
      </div>
    );
  }

  const game = games.find((g) => g.id === selected);
  const chip = phase === 'playing' ? 'Streaming' : phase === 'error' ? 'Error' : 'Starting';
  const subtitle = gpu ? `Running on a ${gpu} near you.` : 'Assigning a world-class GPU near you.';
  const elapsed = now - startedAt;
  return (
    <div className="screen">
      {header(game?.name ?? 'Playing', subtitle, chip)}
      {phase === 'error' && (
        <>
          <p className="error" role="alert">
            {error}
          </p>
          <button
            type="button"
            className="btn"
            onClick={() => {
              setError('');
              setPhase('browse');
            }}
          >
            Back
          </button>
        </>
      )}
      {(phase === 'starting' || phase === 'waiting') && (
        <p className="session-status" role="status">
          {status}
        </p>
      )}
      {phase === 'playing' && (
        <section className="panel session-panel">
          <div className="figures">
            <div className="figure">
              <div className="figure-value">{clockText(elapsed)}</div>
              <div className="figure-label">Elapsed</div>
            </div>
            <div className="figure">
              <div className="figure-value" data-testid="spent">
                {money(spentSoFar(spent, elapsed, rate), 4)}
              </div>
              <div className="figure-label">Spent</div>
            </div>
            <div className="figure">
              <div className="figure-value">{balance === null ? '—' : money(balance, 2)}</div>
              <div className="figure-label">Credits</div>
            </div>
          </div>
          <p className="note">
            {endReason
              ? 'Session ended. The GPU has been released.'
              : `Streaming from a GPU near you (~${money(rate / 60, 4)}/min). Keep this window open.`}
          </p>
          {message && <p className="session-message">{message}</p>}
          <div className="actions">
            {!endReason && (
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
