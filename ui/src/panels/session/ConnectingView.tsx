// The view of a rental that is not (yet) usable: connecting, failed, being cancelled, or a
// cancelled start that was given back. Shared by the session and workstation panels.
import type { ReactNode } from 'react';
import type { RentalState } from './useRental';

export interface ConnectingViewProps {
  label: string;
  state: RentalState;
  badges?: ReactNode;
  gpu: string;
  footer: ReactNode;
  /** Cancel, Back, or the explicit release of a reattached session. */
  onMain: () => void;
  onClose: () => void;
}

export function ConnectingView({ label, state, badges, gpu, footer, onMain, onClose }: ConnectingViewProps) {
  const phase = state.phase === 'ending' ? state.before : state.phase;
  const releasing = state.phase === 'ending';
  const failed = phase === 'failed';
  const showBar = phase === 'waiting' && !state.error && state.pct !== null;
  let button: ReactNode;
  if (state.phase === 'ended') {
    button = (
      <button type="button" className="btn" onClick={onClose}>
        Close
      </button>
    );
  } else if (state.reattached && phase === 'waiting') {
    // Reconnecting leaves through "← All sessions" and keeps the session; releasing it takes the
    // explicit button, once the session has said what state it is in.
    button = state.known ? (
      <button type="button" className="btn btn-danger" disabled={releasing} onClick={onMain}>
        {releasing ? 'Releasing GPU…' : 'End session'}
      </button>
    ) : null;
  } else {
    button = (
      <button type="button" className="btn" disabled={releasing} onClick={onMain}>
        {failed ? 'Back' : 'Cancel'}
      </button>
    );
  }
  return (
    <section className="panel session-panel" aria-label={label}>
      <div className="session-head">
        <span className={failed ? 'live-dot live-dot-danger' : 'live-dot'} aria-hidden="true" />
        <strong>{failed ? "Couldn't connect" : 'Connecting'}</strong>
        {badges}
        <span className="muted">{gpu}</span>
      </div>
      {state.notice ? (
        <p className="session-status" role="status">
          {state.notice}
        </p>
      ) : state.error ? (
        <p className="error" role="alert">
          {state.error}
        </p>
      ) : (
        <p className="session-status" role="status">
          {state.status}
        </p>
      )}
      {showBar && (
        <div
          className="progress"
          role="progressbar"
          aria-label="Connection progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={state.pct ?? 0}
        >
          <div className="progress-bar" style={{ width: `${Math.min(100, Math.max(4, state.pct ?? 0))}%` }} />
        </div>
      )}
      {button && <div className="actions">{button}</div>}
      {footer}
    </section>
  );
}
