import { act, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeAuthClient, fakeSession, jsonResponse, renderWithAuth } from '../test/fakes';
import { BALANCE_FAILED, balanceAfter, type BalanceState, readCredits, useBalance } from './balance';

afterEach(() => vi.restoreAllMocks());

describe('reading the credits', () => {
  it.each<[string, () => Promise<Response>, Awaited<ReturnType<typeof readCredits>>]>([
    ['a figure', async () => jsonResponse({ balanceUsd: 4.5 }), { ok: true, balance: 4.5, trialOnly: false }],
    [
      'trial credits',
      async () => jsonResponse({ balanceUsd: 1, trialOnly: true }),
      { ok: true, balance: 1, trialOnly: true },
    ],
    ['no figure', async () => jsonResponse({}), { ok: true, balance: null, trialOnly: false }],
    [
      'a refusal with its reason',
      async () => jsonResponse({ error: 'Signed out' }, 401),
      { ok: false, error: 'Signed out' },
    ],
    ['a refusal without one', async () => jsonResponse({}, 500), { ok: false, error: BALANCE_FAILED }],
    ['no answer', () => Promise.reject(new TypeError('offline')), { ok: false, error: BALANCE_FAILED }],
  ])('%s', async (_, answer, reading) => {
    vi.spyOn(globalThis, 'fetch').mockImplementation(answer);
    await expect(readCredits('t')).resolves.toEqual(reading);
  });

  const shown: BalanceState = { balance: 7, trialOnly: false, loading: false, error: null };
  it.each<[string, Parameters<typeof balanceAfter>[1], Partial<BalanceState>]>([
    ['a failed read keeps the last figure', { ok: false, error: 'x' }, { balance: 7, error: 'x' }],
    ['an answer without a figure shows nothing left', { ok: true, balance: null, trialOnly: false }, { balance: 0 }],
    [
      'a new figure clears the error',
      { ok: true, balance: 2, trialOnly: true },
      { balance: 2, trialOnly: true, error: null },
    ],
  ])('%s', (_, reading, expected) => {
    expect(balanceAfter({ ...shown, error: 'old' }, reading)).toMatchObject(expected);
  });
});

function Shown() {
  const b = useBalance();
  return (
    <>
      <span data-testid="balance">{b.loading ? 'loading' : String(b.balance)}</span>
      <button type="button" onClick={() => void b.reload()}>
        again
      </button>
    </>
  );
}

describe('the balance hook', () => {
  it('shows the answer of the latest read, not one that arrives after it', async () => {
    const first = deferred<Response>();
    const second = deferred<Response>();
    const answers = [first.promise, second.promise];
    vi.spyOn(globalThis, 'fetch').mockImplementation(() => answers.shift()!);
    await renderWithAuth(<Shown />, fakeAuthClient(fakeSession()).client);
    expect(screen.getByTestId('balance')).toHaveTextContent('loading');
    act(() => screen.getByRole('button', { name: 'again' }).click());
    await act(async () => second.resolve(jsonResponse({ balanceUsd: 2 })));
    await act(async () => first.resolve(jsonResponse({ balanceUsd: 1 })));
    expect(screen.getByTestId('balance')).toHaveTextContent('2');
  });

  it('signed out: no read when the view opens', async () => {
    const spy = vi.spyOn(globalThis, 'fetch');
    await renderWithAuth(<Shown />, fakeAuthClient(null).client);
    expect(spy).not.toHaveBeenCalled();
    expect(screen.getByTestId('balance')).toHaveTextContent('null');
  });
});
