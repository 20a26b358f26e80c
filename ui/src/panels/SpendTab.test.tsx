import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { fakeAuthClient, fakeSession, jsonResponse, renderWithAuth } from '../test/fakes';
import { forLabel, parseTopUp, reasonLabel, sessionLabel, signedAmount, SpendTab } from './SpendTab';
import { keptJobs } from '../screens/render/keptJobs';

describe('top-up amount', () => {
  const defaults = { min: 5, max: 1000 };
  it.each([
    ['10', 1000],
    ['5', 500],
    ['1000', 100000],
    ['19.99', 1999],
    ['0.29e2', 2900],
  ])('%s is %i cents', (text, cents) => expect(parseTopUp(text, defaults)).toEqual({ cents }));

  it.each(['10.005', '4.99', '1000.01', 'abc', '', 'Infinity', '-10'])('%s is refused', (text) => {
    expect(parseTopUp(text, defaults)).toEqual({ error: 'Enter an amount between $5.00 and $1,000.00.' });
  });
});

describe('ledger rows', () => {
  it.each([
    ['admin-grant', 'Credits added'],
    ['dodo-payment', 'Credits purchased'],
    ['session-usage', 'Notebook usage'],
    ['session-usage-final', 'Session close'],
    ['session-idle-final', 'Idle timeout'],
    ['promo-bonus', 'promo-bonus'],
  ])('%s reads %s', (code, label) => expect(reasonLabel(code)).toBe(label));

  it.each([
    [20, '+$20.0000'],
    [-19.6, '\u2212$19.6000'],
    [-0.00125, '\u2212$0.0013'],
    [1234.5, '+$1,234.5000'],
  ])('%d reads %s', (delta, text) => expect(signedAmount(delta)).toBe(text));

  it.each([
    ['nb-abc', 'abc'],
    ['ws-1', 'ws-1'],
    [null, '—'],
    [undefined, '—'],
  ])('session %s reads %s', (id, text) => expect(sessionLabel(id)).toBe(text));

  it('names renders in words: the scene of a kept job, and hosting earnings as a renter’s job', () => {
    keptJobs.adopt(
      JSON.stringify([
        { jobId: 'job_2', sceneName: 'city.blend', outDir: '/o', frameStart: 1, frameEnd: 1, state: 'done' },
      ]),
    );
    expect(reasonLabel('render-job')).toBe('Render');
    expect(reasonLabel('render-earnings')).toBe('Chunk rendered here');
    expect(forLabel({ reason: 'render-job', sessionId: 'job_2' })).toBe('city.blend');
    expect(forLabel({ reason: 'render-job', sessionId: 'job_gone' })).toBe('a render job');
    expect(forLabel({ reason: 'render-earnings', sessionId: 'job_9' })).toBe('a renter’s job');
    expect(forLabel({ reason: 'session-usage', sessionId: 'nb-abc' })).toBe('abc');
    keptJobs.clear();
  });
});

interface Answers {
  credits?: Response;
  ledger?: unknown;
  packs?: unknown;
  checkout?: Response;
}

function serve(answers: Answers) {
  return vi.spyOn(globalThis, 'fetch').mockImplementation(async (input) => {
    const url = String(input);
    if (url.endsWith('/credits')) return answers.credits ?? jsonResponse({ balanceUsd: 12.5 });
    if (url.endsWith('/credits/ledger')) return jsonResponse(answers.ledger ?? { entries: [] });
    if (url.includes('/credits/packs'))
      return jsonResponse(
        answers.packs ?? { enabled: true, minCents: 500, maxCents: 100000, paymentMethods: ['credit', 'debit'] },
      );
    if (url.endsWith('/credits/checkout'))
      return answers.checkout ?? jsonResponse({ checkoutUrl: 'https://pay.example/c/1' });
    throw new TypeError('unexpected ' + url);
  });
}

function renderSpend() {
  const { client } = fakeAuthClient(fakeSession());
  return renderWithAuth(<SpendTab />, client);
}

describe('SpendTab', () => {
  it('lists the ledger with labels, sessions and signs, and warns of a low balance', async () => {
    serve({
      credits: jsonResponse({ balanceUsd: 0.4 }),
      ledger: {
        entries: [
          { reason: 'session-usage', sessionId: 'nb-abc', at: 'not a date', deltaUsd: -19.6 },
          { reason: 'admin-grant', at: '2026-03-01T10:00:00Z', deltaUsd: 20 },
        ],
      },
    });
    await renderSpend();
    const table = await screen.findByRole('table');
    const rows = within(table)
      .getAllByRole('row')
      .slice(1)
      .map((r) =>
        within(r)
          .getAllByRole('cell')
          .map((c) => c.textContent),
      );
    expect(rows[0]).toEqual(['Notebook usage', 'abc', 'not a date', '\u2212$19.6000']);
    expect(rows[1][0]).toBe('Credits added');
    expect(rows[1][1]).toBe('—');
    expect(rows[1][3]).toBe('+$20.0000');
    expect(screen.getByTestId('balance')).toHaveTextContent('$0.40');
    expect(screen.getByTestId('balance')).toHaveClass('low');
    expect(screen.getByText('credits available · running low')).toBeInTheDocument();
    expect(screen.getByText('$19.60')).toBeInTheDocument();
    expect(screen.getByText('$20.00')).toBeInTheDocument();
    expect(screen.getByText('Transactions').previousSibling).toHaveTextContent('2');
  });

  it('invites a new user to add credits', async () => {
    serve({ credits: jsonResponse({ balanceUsd: 0 }) });
    await renderSpend();
    expect(await screen.findByText('credits available · add credits to start a session')).toBeInTheDocument();
    expect(
      screen.getByText('No usage yet. Start a notebook session and your spend shows up here.'),
    ).toBeInTheDocument();
    expect(screen.getByText(/Credit and debit cards are available\./)).toBeInTheDocument();
  });

  it('keeps the previous minimum when minCents is not whole', async () => {
    serve({ packs: { enabled: true, minCents: 500.5, maxCents: 20000, paymentMethods: ['upi_collect', 'credit'] } });
    await renderSpend();
    expect(await screen.findByText(/Minimum top-up \$5\.00\./)).toBeInTheDocument();
    expect(screen.getByText(/UPI, credit and debit cards are available for India\./)).toBeInTheDocument();
    const amount = screen.getByLabelText('Amount (USD)');
    await userEvent.clear(amount);
    await userEvent.type(amount, '250');
    await userEvent.click(screen.getByRole('button', { name: 'Add credits' }));
    expect(screen.getByRole('alert')).toHaveTextContent('Enter an amount between $5.00 and $200.00.');
  });

  it('keeps payments locked while the packs call fails', async () => {
    serve({ packs: { enabled: false } });
    await renderSpend();
    expect(await screen.findByText('Payments are being set up')).toBeInTheDocument();
    expect(screen.getByLabelText('Amount (USD)')).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Add credits' })).toBeDisabled();
  });

  it('shows a failed balance call and keeps loading over', async () => {
    serve({ credits: jsonResponse({ error: 'Invalid token' }, 401) });
    await renderSpend();
    expect(await screen.findByRole('alert')).toHaveTextContent('Invalid token');
    expect(screen.getByTestId('balance')).toHaveTextContent('$0.00');
  });

  it('opens checkout for whole cents and reloads 2.5 s later', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const fetchMock = serve({});
      const open = vi.spyOn(window, 'open').mockReturnValue(null);
      renderSpend();
      await screen.findByText(/Minimum top-up/);
      const amount = screen.getByLabelText('Amount (USD)');
      const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
      await user.clear(amount);
      await user.type(amount, '12.34');
      await user.click(screen.getByRole('button', { name: 'Add credits' }));
      await waitFor(() => expect(open).toHaveBeenCalledWith('https://pay.example/c/1', '_blank', 'noopener'));
      const checkout = fetchMock.mock.calls.find(([u]) => String(u).endsWith('/credits/checkout'))!;
      expect(JSON.parse((checkout[1] as RequestInit).body as string)).toMatchObject({ cents: 1234 });
      const loads = () => fetchMock.mock.calls.filter(([u]) => String(u).endsWith('/credits')).length;
      expect(loads()).toBe(1);
      await vi.advanceTimersByTimeAsync(2500);
      await waitFor(() => expect(loads()).toBe(2));
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the checkout failure and opens nothing', async () => {
    serve({ checkout: jsonResponse({ nope: true }, 200) });
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await renderSpend();
    await screen.findByText(/Minimum top-up/);
    await userEvent.click(screen.getByRole('button', { name: 'Add credits' }));
    expect(await screen.findByRole('alert')).toHaveTextContent("Couldn't open secure checkout.");
    expect(open).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Add credits' })).toBeEnabled();
  });
});
