import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText, listen, type GpuInfo } from '../../bridge';
import { usd } from '../../lib/money';
import { useAuth } from '../../state/auth';
import { earningsByDay } from './earningsDays';
import { EarningsChart } from './EarningsChart';
import { HostingConsent } from './HostingConsent';
import {
  chunkEarnings,
  chunkKey,
  chunkNumber,
  consentToHosting,
  earningsOf,
  eventFor,
  hostingRenderer,
  hostingStatus,
  loadLedger,
  setHostingRules,
  startHosting,
  stateText,
  STATUS_EVENT,
  stopHosting,
  UNSANDBOXED_WARNING,
  type ChunkRecord,
  type Earnings,
  type HostingAnswer,
  type HostingStatus,
  type Renderer,
} from './hosting';
import { deliveredNotices, setDeliveredNotices } from './hostingDesktop';
import { rulesOf, type SharingRules } from './sharingRules';
import { StartAtLogin } from './StartAtLogin';
import { WhenToShare } from './WhenToShare';
import './hosting.css';

const OUTCOME_LABELS: Record<string, string> = { ok: 'Delivered', failed: 'Failed', abandoned: 'Abandoned' };

/** A few chunks earn fractions of a cent: four digits then, as the ledger shows them. */
export function earnedText(amount: number): string {
  return usd(amount, amount > 0 && amount < 0.01 ? 4 : 2);
}

function when(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

function RendererLine({ renderer }: { renderer: Renderer | null }) {
  if (!renderer) return <p className="muted">Checking what this machine renders with…</p>;
  if (renderer.reason) return <p className="error">{renderer.reason}</p>;
  if (!renderer.sandboxed)
    return (
      <div className="hosting-renderer">
        <p className="warn">{UNSANDBOXED_WARNING}</p>
      </div>
    );
  if (renderer.renderer === 'bubblewrap')
    return (
      <p className="muted">
        Renders with this machine’s Blender in a sandbox: no network, no access to your files, only the chunk’s output
        folder writable.
      </p>
    );
  return <p className="muted">Renders in the sandboxed worker: a locked-down Docker container with no network.</p>;
}

function Figures({
  title,
  chunks,
  frames,
  earned,
}: {
  title: string;
  chunks: number;
  frames: number;
  earned: number | null;
}) {
  return (
    <div className="hosting-figures" aria-label={title}>
      <p className="eyebrow">{title}</p>
      <span>
        <strong>{chunks}</strong> {chunks === 1 ? 'chunk' : 'chunks'}
      </span>
      <span>
        <strong>{frames}</strong> {frames === 1 ? 'frame' : 'frames'}
      </span>
      <span>
        <strong>{earned === null ? '—' : earnedText(earned)}</strong> earned
      </span>
    </div>
  );
}

function RecentChunks({ recent, earned }: { recent: ChunkRecord[]; earned: Map<string, number> }) {
  if (recent.length === 0) return <p className="muted">No chunks rendered yet.</p>;
  return (
    <table className="ledger hosting-chunks">
      <thead>
        <tr>
          <th>Chunk</th>
          <th>Frames</th>
          <th>Outcome</th>
          <th>Earned</th>
          <th>When</th>
        </tr>
      </thead>
      <tbody>
        {recent.map((c) => {
          const amount = earned.get(chunkKey(c));
          return (
            <tr key={chunkKey(c)}>
              <td>
                {chunkNumber(c.chunkSk)} of {c.sceneName || 'a renter’s job'}
              </td>
              <td>
                {c.unitStart}–{c.unitEnd}
              </td>
              <td>
                {OUTCOME_LABELS[c.outcome] ?? c.outcome}
                {c.error && <span className="note hosting-chunk-error"> — {c.error}</span>}
              </td>
              <td>{amount === undefined ? '—' : earnedText(amount)}</td>
              <td>{when(c.finishedAt)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

/**
 * The host screen's hosting panel: the switch, when to share, what the machine does, and what it
 * did and earned. `cards` are the scan's GPUs.
 */
export function HostingPanel({ cards = [] }: { cards?: GpuInfo[] }) {
  const { session, user } = useAuth();
  const token = session?.access_token ?? null;
  const account = user?.id ?? '';
  const [answer, setAnswer] = useState<HostingAnswer | null>(null);
  const [status, setStatus] = useState<HostingStatus | null>(null);
  const [renderer, setRenderer] = useState<Renderer | null>(null);
  const [ledger, setLedger] = useState<unknown[] | null>(null);
  const [idleOnly, setIdleOnly] = useState(true);
  const [idleMinutes, setIdleMinutes] = useState(5);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [tellDelivered, setTellDelivered] = useState(() => deliveredNotices(account));
  useEffect(() => setTellDelivered(deliveredNotices(account)), [account]);
  // Shown at once when changed; the stored ones come back when the native side refuses them.
  const [rules, setRules] = useState<SharingRules | null>(null);
  const rulesSent = useRef(0);

  useEffect(() => {
    let live = true;
    // Another account's rules are not shown while this one's are read.
    setRules(null);
    const off = listen<HostingStatus>(STATUS_EVENT, (next) => {
      if (live && eventFor(account, next)) setStatus(next);
    });
    hostingStatus(account).then(
      (a) => {
        if (!live) return;
        setAnswer(a);
        setStatus((current) => current ?? a.status);
        setIdleOnly(a.idleOnly);
        setIdleMinutes(a.idleMinutes);
        setRules(rulesOf(a));
      },
      (err: unknown) => live && setError(errorText(err)),
    );
    hostingRenderer().then(
      (r) => live && setRenderer(r),
      (err: unknown) => live && setRenderer({ sandboxed: false, blender: false, reason: errorText(err) }),
    );
    return () => {
      live = false;
      off();
    };
  }, [account]);

  // The ledger is read again whenever a chunk ends.
  const lastChunk = status?.recent[0]?.finishedAt ?? 0;
  useEffect(() => {
    if (!token) return;
    let live = true;
    void loadLedger(token).then((entries) => live && setLedger(entries));
    return () => {
      live = false;
    };
  }, [token, lastChunk]);

  const apply = async (share: boolean, rule = { idleOnly, idleMinutes }, agreed = answer?.consented === true) => {
    setError(null);
    if (share && !token) {
      setError('Sign in first to share this GPU.');
      return;
    }
    // The first start asks once, saying what will run here.
    if (share && !agreed) {
      setAsking(true);
      return;
    }
    setBusy(true);
    try {
      const next = share
        ? await startHosting(account, token!, rule.idleOnly, rule.idleMinutes)
        : await stopHosting(account);
      setAnswer(next);
      setStatus(next.status);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const agree = async () => {
    setAsking(false);
    try {
      setAnswer(await consentToHosting(account));
    } catch (err) {
      setError(errorText(err));
      return;
    }
    await apply(true, { idleOnly, idleMinutes }, true);
  };

  const saveRules = async (next: SharingRules) => {
    const sent = ++rulesSent.current;
    setError(null);
    setRules(next);
    try {
      const stored = await setHostingRules(account, next);
      if (sent !== rulesSent.current) return;
      setAnswer(stored);
      setRules(rulesOf({ ...next, ...stored }));
      setStatus(stored.status);
    } catch (err) {
      if (sent !== rulesSent.current) return;
      setError(errorText(err));
      if (answer) setRules(rulesOf(answer));
    }
  };

  const sharing = answer?.share === true;
  const changeRule = (rule: { idleOnly: boolean; idleMinutes: number }) => {
    setIdleOnly(rule.idleOnly);
    setIdleMinutes(rule.idleMinutes);
    // A running loop takes the new rule at once.
    if (sharing) void apply(true, rule);
  };
  const shown = status ?? answer?.status ?? null;
  const earnings: Earnings | null = ledger === null ? null : earningsOf(ledger, new Date());
  const earnedByChunk = chunkEarnings(shown?.recent ?? [], ledger);
  // Built again when the ledger is read again or the local day turns, not on every event.
  const today = new Date().toDateString();
  const days = useMemo(() => (ledger === null ? null : earningsByDay(ledger, new Date(today))), [ledger, today]);
  // The chip is green only while sharing works; an error or a removal says so.
  const troubled = shown !== null && (shown.state === 'error' || shown.removed);
  const chip = !sharing ? 'Not sharing' : troubled ? 'Sharing stopped' : 'Sharing';
  return (
    <section className="panel hosting-panel">
      <div className="panel-head">
        <p className="eyebrow">Share your GPU · earn</p>
        <span className={`chip ${sharing ? (troubled ? 'chip-warn' : 'chip-ok') : ''}`}>{chip}</span>
      </div>
      <h2>Earn from this machine’s idle GPU</h2>
      <label className="switch-field">
        <input
          type="checkbox"
          role="switch"
          checked={sharing}
          disabled={busy || answer === null || (!sharing && !!renderer?.reason)}
          onChange={(e) => void apply(e.target.checked)}
        />
        <span>Share this GPU</span>
      </label>
      <label className="switch-field">
        <input
          type="checkbox"
          role="switch"
          checked={idleOnly}
          disabled={busy || answer === null}
          onChange={(e) => changeRule({ idleOnly: e.target.checked, idleMinutes })}
        />
        <span>Render only while this machine is idle</span>
      </label>
      {idleOnly && (
        <label className="field">
          <span>Minutes idle before taking work</span>
          <input
            type="number"
            min={1}
            max={1440}
            step={1}
            value={idleMinutes}
            disabled={busy || answer === null}
            onChange={(e) => {
              const n = Math.round(Number(e.target.value));
              if (Number.isFinite(n) && n >= 1 && n <= 1440) changeRule({ idleOnly, idleMinutes: n });
            }}
          />
        </label>
      )}
      {idleOnly && (
        <p className="note">
          Sharing starts after {idleMinutes} idle {idleMinutes === 1 ? 'minute' : 'minutes'}
        </p>
      )}
      <label className="switch-field">
        <input
          type="checkbox"
          role="switch"
          checked={tellDelivered}
          onChange={(e) => {
            setDeliveredNotices(account, e.target.checked);
            setTellDelivered(e.target.checked);
          }}
        />
        <span>Notify me when a chunk is delivered</span>
      </label>
      {rules && (
        <WhenToShare
          key={account}
          rules={rules}
          cards={cards}
          disabled={busy || answer === null}
          onSave={(next) => void saveRules(next)}
        />
      )}
      <StartAtLogin />
      <RendererLine renderer={renderer} />
      {asking && <HostingConsent renderer={renderer} onAgree={() => void agree()} onDecline={() => setAsking(false)} />}
      {shown && (
        <>
          <p role="status" aria-label="Hosting state" className={shown.state === 'error' ? 'error' : undefined}>
            {stateText(shown, idleMinutes)}
          </p>
          <div className="hosting-tallies">
            <Figures
              title="Today"
              chunks={shown.today.chunks}
              frames={shown.today.frames}
              earned={earnings?.today ?? null}
            />
            <Figures
              title="This month"
              chunks={shown.month.chunks}
              frames={shown.month.frames}
              earned={earnings?.month ?? null}
            />
          </div>
          {days && <EarningsChart days={days} />}
          <h3>Last chunks</h3>
          <RecentChunks recent={shown.recent} earned={earnedByChunk} />
        </>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
