import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { describe, expect, it } from 'vitest';
import { AuthProvider } from '../../state/auth';
import { HOUR_MS, LIMITS_KEY } from '../../state/rentals/limits';
import { RentalsGuard } from '../../state/rentals/RentalsGuard';
import { LOCAL_SESSIONS_KEY, SessionsProvider } from '../../state/sessions';
import { fakeAuthClient, fakeSession, installBridge, jsonResponse } from '../../test/fakes';
import { stubMarket } from '../../test/market';
import { LimitBanner, LimitEditor, ONLY_WHILE_RUNNING, ReminderSetting } from './RentalLimit';

const ID = 'nb-7';

function renderLimit(opts: { stored?: object; kept?: object } = {}) {
  const now = Date.now();
  localStorage.setItem(
    LOCAL_SESSIONS_KEY,
    JSON.stringify([
      {
        sessionId: ID,
        app: 'jupyter',
        appName: 'JupyterLab',
        mode: 'remote',
        gpu: 'RTX 4090',
        ratePerHrUsd: 0.74,
        diskGb: 50,
        kind: 'connect',
        startedAt: now - HOUR_MS,
      },
    ]),
  );
  if (opts.stored) localStorage.setItem(LIMITS_KEY, JSON.stringify(opts.stored));
  const market = stubMarket((call) => {
    if (call.path === '/sessions?limit=50')
      return jsonResponse({ sessions: [{ sessionId: ID, active: true, status: 'ready', ratePerHrUsd: 0.74 }] });
    if (call.path === `/sessions/${ID}/end`) return jsonResponse({ ended: true });
    return undefined;
  });
  const desktop = installBridge({
    shell: async (service) => (service === 'rentalLimits.read' && opts.kept ? JSON.stringify(opts.kept) : null),
  });
  render(
    <MemoryRouter>
      <AuthProvider client={fakeAuthClient(fakeSession()).client}>
        <SessionsProvider>
          <RentalsGuard>
            <LimitBanner sessionId={ID} />
            <LimitEditor sessionId={ID} />
            <ReminderSetting />
          </RentalsGuard>
        </SessionsProvider>
      </AuthProvider>
    </MemoryRouter>,
  );
  const written = () =>
    desktop.bridge.shell.mock.calls
      .filter(([name]) => name === 'rentalLimits.write')
      .map(([, args]) => JSON.parse((args as { text: string }).text) as { limits: { cap: number }[] });
  return { market, desktop, written, now };
}

const soon = (now: number) => ({
  limits: [{ sessionId: ID, kind: 'time', amount: 1, cap: now + 3 * 60000 }],
  reminded: {},
  remindHours: 4,
});

describe('a limit on the live panel', () => {
  it('is set from the panel, said to act only while Velotrix runs, and kept in the desktop file', async () => {
    const t = renderLimit();
    await userEvent.click(await screen.findByRole('button', { name: 'Set a limit' }));
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Limit' }), 'time');
    await userEvent.type(screen.getByRole('textbox', { name: 'Release after (hours)' }), '3');
    await userEvent.click(screen.getByRole('button', { name: 'Save limit' }));
    expect(await screen.findByText(/^Released at /)).toBeInTheDocument();
    expect(screen.getByText(ONLY_WHILE_RUNNING)).toBeInTheDocument();
    await waitFor(() => expect(t.written().at(-1)?.limits).toHaveLength(1));
    expect(t.written().at(-1)!.limits[0].cap).toBeGreaterThanOrEqual(t.now + 3 * HOUR_MS);
  });

  it('refuses an amount that is not a positive number', async () => {
    renderLimit();
    await userEvent.click(await screen.findByRole('button', { name: 'Set a limit' }));
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Limit' }), 'spend');
    await userEvent.type(screen.getByRole('textbox', { name: 'Release after spending ($)' }), '-2');
    expect(screen.getByText('Enter a number above 0.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Save limit' })).toBeDisabled();
  });

  it('refuses a spend the rental has already passed, which would release it at once', async () => {
    renderLimit();
    await userEvent.click(await screen.findByRole('button', { name: 'Set a limit' }));
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Limit' }), 'spend');
    // An hour at $0.74/hr.
    await userEvent.type(screen.getByRole('textbox', { name: 'Release after spending ($)' }), '0.5');
    expect(screen.getByText('This GPU has already cost $0.74.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Save limit' })).toBeDisabled();
    await userEvent.clear(screen.getByRole('textbox', { name: 'Release after spending ($)' }));
    await userEvent.type(screen.getByRole('textbox', { name: 'Release after spending ($)' }), '2');
    expect(screen.getByRole('button', { name: 'Save limit' })).toBeEnabled();
  });

  it('five minutes before, the banner offers "Keep it running", which extends by the same amount', async () => {
    const t = renderLimit({ stored: soon(Date.now()) });
    const banner = await screen.findByRole('alert');
    expect(banner).toHaveTextContent('This GPU will be released in 5 minutes');
    await userEvent.click(within(banner).getByRole('button', { name: 'Keep it running' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    const cap = (JSON.parse(localStorage.getItem(LIMITS_KEY)!) as { limits: { cap: number }[] }).limits[0].cap;
    expect(cap).toBe(soon(t.now).limits[0].cap + HOUR_MS);
    // The notice went out with both choices.
    const notices = t.desktop.bridge.shell.mock.calls.filter(([name]) => name === 'notification.send');
    expect(notices[0][1]).toMatchObject({
      buttons: [
        { label: 'Keep it running', target: `rental-keep:${ID}` },
        { label: 'Release now', target: `rental-release:${ID}` },
      ],
    });
  });

  it('"Release now" in the notice releases the rental', async () => {
    const t = renderLimit({ stored: soon(Date.now()) });
    await screen.findByRole('alert');
    t.desktop.clickNotice(`rental-release:${ID}`);
    await waitFor(() => expect(t.market.called('POST', `/sessions/${ID}/end`)).toHaveLength(1));
  });

  it("after a restart, the desktop file's limit holds even when the page's storage lost it", async () => {
    renderLimit({ kept: soon(Date.now()) });
    expect(await screen.findByRole('alert')).toHaveTextContent('This GPU will be released in 5 minutes');
  });

  it('the reminder period is a setting, 4 hours unless changed', async () => {
    renderLimit();
    const select = await screen.findByRole('combobox', { name: 'Remind me of a running GPU every' });
    expect(select).toHaveValue('4');
    await userEvent.selectOptions(select, '0');
    expect((JSON.parse(localStorage.getItem(LIMITS_KEY)!) as { remindHours: number }).remindHours).toBe(0);
  });
});
