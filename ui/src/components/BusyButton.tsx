import { useRef, useState, type ButtonHTMLAttributes, type MouseEvent, type ReactNode } from 'react';
import { Spinner } from './Spinner';

type Props = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onClick'> & {
  onClick?: (event: MouseEvent<HTMLButtonElement>) => unknown;
  children: ReactNode;
  /** Shown beside the spinner while busy, for buttons that say what they wait for. */
  busyLabel?: ReactNode;
};

/**
 * A button whose handler may return a promise: while it is pending the button
 * shows a spinner, is disabled and ignores further clicks, so one click never
 * starts the same work twice.
 */
export function BusyButton({ onClick, children, busyLabel, disabled, className, type = 'button', ...rest }: Props) {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);

  const handle = async (event: MouseEvent<HTMLButtonElement>) => {
    if (running.current || !onClick) return;
    const result = onClick(event);
    if (!(result instanceof Promise)) return;
    running.current = true;
    setBusy(true);
    try {
      await result;
    } catch {
      // The handler shows its own failure.
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <button
      {...rest}
      type={type}
      className={className ?? 'btn'}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      onClick={handle}
    >
      {busy ? (
        <>
          <Spinner />
          {busyLabel}
        </>
      ) : (
        children
      )}
    </button>
  );
}
