import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useSearchParams } from 'react-router';
import { apiGet } from '../lib/api';
import { usd } from '../lib/money';
import { useTokenRef } from '../state/auth';

const POLL_MS = 3000;

type OrderState = { kind: 'checking' } | { kind: 'pending' } | { kind: 'blocked' } | { kind: 'success'; cents: number };

/** Where the hosted checkout sends the user back: confirms the credits. */
export function CheckoutReturnScreen() {
  const [params] = useSearchParams();
  const order = params.get('order');
  const returnToken = params.get('t');
  const tokenRef = useTokenRef();
  const complete = Boolean(order && returnToken);
  const [state, setState] = useState<OrderState>(complete ? { kind: 'checking' } : { kind: 'blocked' });
  const alive = useRef(true);
  // Once credited the answer is final; later polls could only blur it.
  const credited = useRef(false);

  const check = useCallback(async () => {
    if (!order || !returnToken || credited.current) return;
    const token = tokenRef.current;
    try {
      const res = await apiGet(
        `/credits/orders/${encodeURIComponent(order)}?t=${encodeURIComponent(returnToken)}`,
        token || undefined,
      );
      if (!alive.current) return;
      if (!res.ok) {
        setState({ kind: 'blocked' });
        return;
      }
      const body = res.body;
      if (body.status === 'credited' && Number.isInteger(body.creditCents)) {
        credited.current = true;
        setState({ kind: 'success', cents: body.creditCents as number });
      } else {
        setState({ kind: 'pending' });
      }
    } catch {
      if (alive.current) setState({ kind: 'pending' });
    }
  }, [order, returnToken, tokenRef]);

  useEffect(() => {
    alive.current = true;
    if (!complete) return;
    void check();
    const timer = setInterval(() => void check(), POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [check, complete]);

  return (
    <div className="screen">
      <section className="panel return-card">
        {state.kind === 'success' && (
          <>
            <p className="eyebrow">Payment confirmed</p>
            <h1>{usd(state.cents / 100)} credits added</h1>
            <p className="muted">Your balance is ready to use for GPU sessions.</p>
            <Link className="btn btn-primary" to="/billing">
              Back to Billing
            </Link>
          </>
        )}
        {state.kind === 'blocked' && (
          <>
            <h1>Payment return unavailable</h1>
            <p>Nothing to confirm here.</p>
            <p className="muted">Open Billing to add credits securely.</p>
            <Link className="btn" to="/billing">
              Go to Billing
            </Link>
          </>
        )}
        {(state.kind === 'checking' || state.kind === 'pending') && (
          <>
            <h1>Confirming payment</h1>
            <p>We’re adding your credits.</p>
            <p className="muted">
              This usually takes a few seconds. Keep this page open while we verify payment with Dodo.
            </p>
            <button type="button" className="btn" onClick={() => void check()}>
              Check again
            </button>
          </>
        )}
      </section>
    </div>
  );
}
