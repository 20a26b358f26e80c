// The credit balance: one read of the marketplace, one hook for every view that shows it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { apiGet, errorMember } from '../lib/api';
import { useTokenRef } from './auth';

export const BALANCE_FAILED = "Couldn't load your balance.";

export type CreditsReading =
  | {
      ok: true;
      /** Null when the answer carries no usable figure. */
      balance: number | null;
      trialOnly: boolean;
    }
  | { ok: false; error: string };

/** Never rejects: a refusal or an unreachable marketplace is a reading with its text. */
export async function readCredits(token: string | null): Promise<CreditsReading> {
  try {
    const answer = await apiGet('/credits', token);
    if (!answer.ok) return { ok: false, error: errorMember(answer.body) ?? BALANCE_FAILED };
    const balance = answer.body.balanceUsd;
    return {
      ok: true,
      balance: typeof balance === 'number' && Number.isFinite(balance) ? balance : null,
      trialOnly: answer.body.trialOnly === true,
    };
  } catch {
    return { ok: false, error: BALANCE_FAILED };
  }
}

export interface BalanceState {
  /** Null until a read succeeded; a failed read keeps the last figure. */
  balance: number | null;
  trialOnly: boolean;
  /** Until the first read has answered. */
  loading: boolean;
  error: string | null;
}

export interface Balance extends BalanceState {
  /** Reads again; an answer overtaken by a later read is dropped. */
  reload: () => Promise<CreditsReading>;
}

export type BalanceRead = 'on-open' | 'on-demand';

export function balanceAfter(s: BalanceState, reading: CreditsReading): BalanceState {
  if (!reading.ok) return { ...s, loading: false, error: reading.error };
  // An answer without a figure shows an empty balance rather than none.
  return { balance: reading.balance ?? 0, trialOnly: reading.trialOnly, loading: false, error: null };
}

/**
 * 'on-open' reads once when the view opens, if someone is signed in; 'on-demand' leaves every
 * read to `reload`, for views that read the balance together with other things.
 */
export function useBalance(when: BalanceRead = 'on-open'): Balance {
  const tokenRef = useTokenRef();
  const [state, setState] = useState<BalanceState>(() => ({
    balance: null,
    trialOnly: false,
    loading: when === 'on-open' ? tokenRef.current !== null : true,
    error: null,
  }));
  const run = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++run.current;
    const reading = await readCredits(tokenRef.current);
    if (mine === run.current) setState((s) => balanceAfter(s, reading));
    return reading;
  }, [tokenRef]);

  useEffect(() => {
    if (when === 'on-open' && tokenRef.current !== null) void reload();
    return () => {
      // Leaving the view drops whatever is still on its way.
      run.current += 1;
    };
    // Read once, when the view opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { ...state, reload };
}
