// Asked before the window closes, the program quits or the user signs out while GPUs started here
// still bill: release them all (a capsule saving its snapshot first, unless unticked), leave them
// running, or stay. Closing goes ahead only once every release is confirmed, or when the user
// chooses to close anyway.
import { useEffect, useRef, useState } from 'react';
import { money } from '../lib/money';
import type { ReleaseOutcome } from '../state/rentals/release';
import { stillBillingText, type RunningRental } from '../state/rentals/running';

export type CloseAnswer = 'released' | 'keep' | 'cancel';

interface Props {
  rentals: RunningRental[];
  release: (rental: RunningRental, snapshot: boolean, onStatus: (text: string) => void) => Promise<ReleaseOutcome>;
  onAnswer: (answer: CloseAnswer) => void;
  /** Start releasing at once (the user already chose it in a desktop notice). */
  releaseAtOnce?: boolean;
}

type RowState =
  { kind: 'idle' } | { kind: 'working'; text: string } | { kind: 'done' } | { kind: 'failed'; error: string };

export function CloseQuestion({ rentals, release, onAnswer, releaseAtOnce = false }: Props) {
  // The rentals asked about stay as they were asked, while the list behind them changes.
  const [asked] = useState(rentals);
  const [skipSnapshot, setSkipSnapshot] = useState<ReadonlySet<string>>(new Set());
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLButtonElement>(null);

  useEffect(() => first.current?.focus(), []);

  const setRow = (id: string, state: RowState) => setRows((prev) => ({ ...prev, [id]: state }));

  const releaseAll = async () => {
    if (busy) return;
    setBusy(true);
    const pending = asked.filter((r) => rows[r.sessionId]?.kind !== 'done');
    const outcomes = await Promise.all(
      pending.map(async (r) => {
        setRow(r.sessionId, { kind: 'working', text: 'Releasing…' });
        const out = await release(r, !skipSnapshot.has(r.sessionId), (text) =>
          setRow(r.sessionId, { kind: 'working', text }),
        );
        setRow(r.sessionId, out.released ? { kind: 'done' } : { kind: 'failed', error: out.error ?? '' });
        return out.released;
      }),
    );
    setBusy(false);
    if (outcomes.every(Boolean)) onAnswer('released');
  };

  const started = useRef(false);
  useEffect(() => {
    if (!releaseAtOnce || started.current) return;
    started.current = true;
    void releaseAll();
    // Once, with the rentals as asked.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [releaseAtOnce]);

  const failed = asked.filter((r) => rows[r.sessionId]?.kind === 'failed');
  const onKey = (event: React.KeyboardEvent) => {
    if (event.key === 'Escape' && !busy) onAnswer('cancel');
  };

  return (
    <div className="modal-backdrop">
      <div
        className="modal panel"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="close-question-title"
        onKeyDown={onKey}
      >
        <h2 id="close-question-title">{stillBillingText(asked)}</h2>
        <ul className="close-rentals">
          {asked.map((r) => {
            const row = rows[r.sessionId] ?? { kind: 'idle' };
            return (
              <li key={r.sessionId} data-testid="close-rental">
                <strong>{r.gpu}</strong> <span className="muted">{money(r.rate)}/hr</span>
                {r.mode === 'capsule' && row.kind === 'idle' && (
                  <label className="check">
                    <input
                      type="checkbox"
                      checked={!skipSnapshot.has(r.sessionId)}
                      disabled={busy}
                      onChange={(e) =>
                        setSkipSnapshot((prev) => {
                          const next = new Set(prev);
                          if (e.target.checked) next.delete(r.sessionId);
                          else next.add(r.sessionId);
                          return next;
                        })
                      }
                    />
                    Save a snapshot of /workspace first
                  </label>
                )}
                {row.kind === 'working' && <span className="muted"> {row.text}</span>}
                {row.kind === 'done' && <span className="ok"> Released</span>}
                {row.kind === 'failed' && (
                  <span className="error" role="alert">
                    {' '}
                    Not released: {row.error}
                  </span>
                )}
              </li>
            );
          })}
        </ul>
        {failed.length > 0 && !busy && (
          <p className="note danger">
            {failed.length === 1 ? 'This GPU may still be billing.' : 'These GPUs may still be billing.'} Try again, or
            close anyway and release them from Sessions later.
          </p>
        )}
        <div className="actions">
          {failed.length > 0 && !busy ? (
            <>
              <button ref={first} type="button" className="btn btn-primary" onClick={() => void releaseAll()}>
                Retry release
              </button>
              <button type="button" className="btn btn-danger" onClick={() => onAnswer('keep')}>
                Close anyway
              </button>
            </>
          ) : (
            <>
              <button
                ref={first}
                type="button"
                className="btn btn-primary"
                disabled={busy}
                aria-busy={busy}
                onClick={() => void releaseAll()}
              >
                {busy ? 'Releasing…' : 'Release and close'}
              </button>
              <button type="button" className="btn" disabled={busy} onClick={() => onAnswer('keep')}>
                Keep running and close
              </button>
            </>
          )}
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={() => onAnswer('cancel')}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
