import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { describe, expect, it } from 'vitest';
import { App } from '../../App';
import { fakeAuthClient, fakeSession, fakeUser, installBridge, jsonResponse } from '../../test/fakes';
import { stubMarket } from '../../test/market';
import { LOCAL_SESSIONS_KEY, type LocalSession } from '../sessions';

const QUESTION = '2 GPUs are still running and billing $1.48/hr.';

function entry(sessionId: string, mode = 'remote'): LocalSession {
  return {
    sessionId,
    app: 'jupyter',
    appName: 'JupyterLab',
    mode,
    gpu: 'RTX 4090',
    ratePerHrUsd: 0.74,
    diskGb: 50,
    kind: 'connect',
    startedAt: Date.now(),
  };
}

/** The whole frame with two rentals started here and live; `ends` answers each release. */
function renderWithRentals(
  opts: { modes?: string[]; ends?: Record<string, () => Response>; shell?: Record<string, unknown> } = {},
) {
  const ids = ['nb-a', 'nb-b'];
  localStorage.setItem(LOCAL_SESSIONS_KEY, JSON.stringify(ids.map((id, i) => entry(id, opts.modes?.[i]))));
  const ended = new Set<string>();
  const market = stubMarket((call) => {
    if (call.path === '/sessions?limit=50')
      return jsonResponse({
        sessions: ids.map((id) => ({
          sessionId: id,
          active: !ended.has(id),
          status: ended.has(id) ? 'ended' : 'ready',
          gpu: 'RTX 4090',
          ratePerHrUsd: 0.74,
        })),
      });
    const end = /^\/sessions\/([^/]+)\/end$/.exec(call.path);
    if (end && call.method === 'POST') {
      const answer = opts.ends?.[end[1]];
      if (answer) return answer();
      ended.add(end[1]);
      return jsonResponse({ ended: true });
    }
    return undefined;
  });
  const desktop = installBridge({
    shell: async (service) => opts.shell?.[service] ?? null,
    invoke: async (name) => Promise.reject(`${name} failed: no route to host`),
  });
  const auth = fakeAuthClient(fakeSession(fakeUser({ user_metadata: { onboarded: true } })));
  render(
    <MemoryRouter initialEntries={['/sessions']}>
      <App authClient={auth.client} />
    </MemoryRouter>,
  );
  const shellCalls = (service: string) =>
    desktop.bridge.shell.mock.calls.filter(([name]) => name === service).map(([, args]) => args);
  return { market, desktop, auth, shellCalls };
}

/** The window's close, once the page listens for it. */
async function requestClose(t: ReturnType<typeof renderWithRentals>) {
  await waitFor(() => expect(t.desktop.listenerCount('close-requested')).toBe(1));
  act(() => t.desktop.emit('close-requested', null));
}

describe('the close question', () => {
  it('asks the window to hold its close, and "Release and close" releases each rental, then closes', async () => {
    const t = renderWithRentals();
    await waitFor(() => expect(t.shellCalls('window.closeQuestion')).toContainEqual({ question: QUESTION }));
    // The navigation's count tells what the rentals cost on hover.
    expect(await screen.findByLabelText('2 active')).toHaveAttribute('title', 'Billing $1.48/hr');

    await requestClose(t);
    const dialog = await screen.findByRole('alertdialog', { name: QUESTION });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Release and close' }));
    await waitFor(() => expect(t.shellCalls('window.closeAnswer')).toEqual([{ close: true }]));
    expect(t.market.called('POST', '/sessions/nb-a/end')).toHaveLength(1);
    expect(t.market.called('POST', '/sessions/nb-b/end')).toHaveLength(1);
    // Once the list shows them ended, closing no longer asks.
    await waitFor(() => expect(t.shellCalls('window.closeQuestion').at(-1)).toEqual({ question: null }), {
      timeout: 8000,
    });
  });

  it('shows a release that failed and closes only when the user chooses to', async () => {
    const t = renderWithRentals({ ends: { 'nb-b': () => jsonResponse({ error: 'Host is busy' }, 503) } });
    await requestClose(t);
    const dialog = await screen.findByRole('alertdialog', { name: QUESTION });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Release and close' }));
    expect(await within(dialog).findByText(/Not released: Host is busy/)).toBeInTheDocument();
    expect(within(dialog).getByText('Released')).toBeInTheDocument();
    expect(t.shellCalls('window.closeAnswer')).toEqual([]);

    // A retry tries only the one still running.
    await userEvent.click(within(dialog).getByRole('button', { name: 'Retry release' }));
    await within(dialog).findByRole('button', { name: 'Close anyway' });
    expect(t.market.called('POST', '/sessions/nb-a/end')).toHaveLength(1);
    expect(t.market.called('POST', '/sessions/nb-b/end')).toHaveLength(2);

    await userEvent.click(within(dialog).getByRole('button', { name: 'Close anyway' }));
    await waitFor(() => expect(t.shellCalls('window.closeAnswer')).toEqual([{ close: true }]));
  });

  it('Cancel keeps the window and the rentals', async () => {
    const t = renderWithRentals();
    await requestClose(t);
    await userEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(t.shellCalls('window.closeAnswer')).toEqual([{ close: false }]));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(t.market.calls.filter((c) => c.path.endsWith('/end'))).toEqual([]);
  });

  it('signing out asks too; "Keep running and close" signs out and releases nothing', async () => {
    const t = renderWithRentals();
    await userEvent.click(await screen.findByRole('button', { name: 'Sign out' }));
    expect(t.auth.client.signOut).not.toHaveBeenCalled();
    const dialog = await screen.findByRole('alertdialog', { name: QUESTION });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Keep running and close' }));
    await waitFor(() => expect(t.auth.client.signOut).toHaveBeenCalled());
    expect(t.market.calls.filter((c) => c.path.endsWith('/end'))).toEqual([]);
  });

  it('offers a capsule its snapshot first, and keeps it running when the snapshot fails', async () => {
    const t = renderWithRentals({ modes: ['capsule', 'remote'] });
    await requestClose(t);
    const dialog = await screen.findByRole('alertdialog', { name: QUESTION });
    expect(within(dialog).getByRole('checkbox', { name: 'Save a snapshot of /workspace first' })).toBeChecked();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Release and close' }));
    // The capsule's status has no SSH details here, so no snapshot can be taken: it stays rented.
    expect(await within(dialog).findByText(/Not released: The secure capsule connection/)).toBeInTheDocument();
    expect(t.market.called('POST', '/sessions/nb-a/end')).toHaveLength(0);
    expect(t.market.called('POST', '/sessions/nb-b/end')).toHaveLength(1);
  });

  it('releases without a snapshot when the user unticks it', async () => {
    const t = renderWithRentals({ modes: ['capsule', 'remote'] });
    await requestClose(t);
    const dialog = await screen.findByRole('alertdialog', { name: QUESTION });
    await userEvent.click(within(dialog).getByRole('checkbox', { name: 'Save a snapshot of /workspace first' }));
    await userEvent.click(within(dialog).getByRole('button', { name: 'Release and close' }));
    await waitFor(() => expect(t.shellCalls('window.closeAnswer')).toEqual([{ close: true }]));
    expect(t.market.called('POST', '/sessions/nb-a/end')).toHaveLength(1);
  });

  it('carries out "Release and close" chosen in the notice after the window had gone', async () => {
    const t = renderWithRentals({ shell: { 'window.closeQuestion': 'release' } });
    await waitFor(() => expect(t.shellCalls('window.closeAnswer')).toEqual([{ close: true }]));
    expect(t.market.called('POST', '/sessions/nb-a/end')).toHaveLength(1);
    expect(t.market.called('POST', '/sessions/nb-b/end')).toHaveLength(1);
  });

  it("holds a browser window's unload while anything bills", async () => {
    const t = renderWithRentals();
    await waitFor(() => expect(t.shellCalls('window.closeQuestion')).toContainEqual({ question: QUESTION }));
    const event = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});
