// A spend or time limit on one rental: chosen in Connect's configure step or on the live panel,
// and the banner shown five minutes before it acts.
import { useState } from 'react';
import { money } from '../../lib/money';
import { limitAmount, type LimitKind, type RentalLimit } from '../../state/rentals/limits';
import { useRentalGuard } from '../../state/rentals/RentalsGuard';
import { spentOf } from '../../state/rentals/running';

export const ONLY_WHILE_RUNNING = 'The limit acts only while Velotrix runs.';

export interface LimitDraft {
  kind: LimitKind | 'none';
  text: string;
}

export const NO_LIMIT: LimitDraft = { kind: 'none', text: '' };

/** The limit a draft asks for, or null (none, or an amount that is not a positive number). */
export function draftLimit(draft: LimitDraft): { kind: LimitKind; amount: number } | null {
  if (draft.kind === 'none') return null;
  const amount = limitAmount(draft.text);
  return amount === null ? null : { kind: draft.kind, amount };
}

function clockOf(ms: number): string {
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export function limitSummary(limit: RentalLimit): string {
  return limit.kind === 'spend'
    ? `Released once it has cost ${money(limit.cap)}.`
    : `Released at ${clockOf(limit.cap)}.`;
}

export function LimitInputs({ draft, onChange }: { draft: LimitDraft; onChange: (next: LimitDraft) => void }) {
  const invalid = draft.kind !== 'none' && draft.text.trim() !== '' && limitAmount(draft.text) === null;
  return (
    <div className="limit-inputs">
      <label className="field">
        Limit
        <select value={draft.kind} onChange={(e) => onChange({ ...draft, kind: e.target.value as LimitDraft['kind'] })}>
          <option value="none">No limit</option>
          <option value="spend">Spend (US dollars)</option>
          <option value="time">Time (hours)</option>
        </select>
      </label>
      {draft.kind !== 'none' && (
        <label className="field">
          {draft.kind === 'spend' ? 'Release after spending ($)' : 'Release after (hours)'}
          <input
            inputMode="decimal"
            value={draft.text}
            aria-invalid={invalid}
            placeholder={draft.kind === 'spend' ? '5' : '3'}
            onChange={(e) => onChange({ ...draft, text: e.target.value })}
          />
        </label>
      )}
      {invalid && <p className="error">Enter a number above 0.</p>}
    </div>
  );
}

/** The live panel's limit: what it is, and a way to set, change or remove it. */
export function LimitEditor({ sessionId }: { sessionId: string }) {
  const guard = useRentalGuard();
  const limit = guard.limit(sessionId);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState<LimitDraft>(NO_LIMIT);

  // Limits act on the rentals started on this computer.
  const rental = guard.running.find((r) => r.sessionId === sessionId);
  if (!rental) return null;
  if (!editing) {
    return (
      <div className="limit-line">
        <span>{limit ? limitSummary(limit) : 'No spend or time limit.'}</span>{' '}
        <button
          type="button"
          className="btn btn-ghost"
          onClick={() => {
            setDraft(limit ? { kind: limit.kind, text: String(limit.amount) } : NO_LIMIT);
            setEditing(true);
          }}
        >
          {limit ? 'Change limit' : 'Set a limit'}
        </button>
        <span className="muted"> {ONLY_WHILE_RUNNING}</span>
      </div>
    );
  }
  // A spend the rental has already passed would release it the moment it is saved.
  const spent = spentOf(rental, Date.now());
  const passed = draft.kind === 'spend' && (draftLimit(draft)?.amount ?? Infinity) <= spent;
  const chosen = passed ? null : draftLimit(draft);
  return (
    <form
      className="limit-line"
      aria-label="Limit"
      onSubmit={(e) => {
        e.preventDefault();
        if (draft.kind === 'none') guard.clearLimit(sessionId);
        else if (chosen) guard.setLimit(sessionId, chosen.kind, chosen.amount);
        else return;
        setEditing(false);
      }}
    >
      <LimitInputs draft={draft} onChange={setDraft} />
      {passed && <p className="error">This GPU has already cost {money(spent)}.</p>}
      <button type="submit" className="btn" disabled={draft.kind !== 'none' && chosen === null}>
        Save limit
      </button>
      <button type="button" className="btn btn-ghost" onClick={() => setEditing(false)}>
        Cancel
      </button>
      <p className="muted">{ONLY_WHILE_RUNNING}</p>
    </form>
  );
}

/** Five minutes before a limit acts, and while it acts or after it failed to. */
export function LimitBanner({ sessionId }: { sessionId: string }) {
  const guard = useRentalGuard();
  const banner = guard.banner(sessionId);
  if (!banner) return null;
  const what = banner.limit.kind === 'spend' ? `its ${money(banner.limit.cap)} limit` : 'its time limit';
  if (banner.kind === 'releasing') {
    return (
      <div className="limit-banner" role="status">
        Releasing the GPU: it reached {what}…
      </div>
    );
  }
  const extra = banner.limit.kind === 'spend' ? money(banner.limit.amount) : `${banner.limit.amount} h`;
  return (
    <div className="limit-banner" role="alert">
      <span>
        {banner.kind === 'warn'
          ? `This GPU will be released in 5 minutes: it reaches ${what}.`
          : `This GPU reached ${what} but could not be released, so it is still billing: ${banner.error}`}
      </span>
      <div className="actions">
        {banner.kind === 'warn' && (
          <button type="button" className="btn btn-primary" onClick={() => guard.keep(sessionId)} title={`+${extra}`}>
            Keep it running
          </button>
        )}
        <button type="button" className="btn btn-danger" onClick={() => void guard.releaseNow(sessionId)}>
          Release now
        </button>
      </div>
    </div>
  );
}

const REMIND_CHOICES = [1, 2, 4, 8, 12, 24];

/** How often a running rental is recalled with its cost; 0 is never. */
export function ReminderSetting() {
  const guard = useRentalGuard();
  const hours = guard.remindHours;
  const choices = REMIND_CHOICES.includes(hours) || hours === 0 ? REMIND_CHOICES : [...REMIND_CHOICES, hours];
  return (
    <label className="field reminder-setting">
      Remind me of a running GPU every
      <select value={hours} onChange={(e) => guard.setRemindHours(Number(e.target.value))}>
        {choices.map((h) => (
          <option key={h} value={h}>
            {h === 1 ? '1 hour' : `${h} hours`}
          </option>
        ))}
        <option value={0}>Never</option>
      </select>
    </label>
  );
}
