import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { KEPT_JOBS_KEY, keptJobs } from './screens/render/keptJobs';
import { fakeAuthClient, fakeSession, fakeUser, installBridge, jsonResponse } from './test/fakes';

function renderApp(path: string, session = fakeSession(fakeUser({ user_metadata: { onboarded: true } }))) {
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input) =>
    String(input).includes('/sessions?limit=50')
      ? jsonResponse({
          sessions: [
            { sessionId: 's1', active: true },
            { sessionId: 's2', active: true },
          ],
        })
      : jsonResponse({}),
  );
  const fake = fakeAuthClient(session);
  render(
    <MemoryRouter initialEntries={[path]}>
      <App authClient={fake.client} />
    </MemoryRouter>,
  );
  return fake;
}

describe('application frame', () => {
  it('shows the checkout return page to a browser that is not signed in, asking without a token', async () => {
    const fetchMock = vi
      .spyOn(globalThis, 'fetch')
      .mockImplementation(async () => jsonResponse({ status: 'credited', creditCents: 1000 }));
    const fake = fakeAuthClient(null);
    render(
      <MemoryRouter initialEntries={['/billing/success?order=o1&t=rt']}>
        <App authClient={fake.client} />
      </MemoryRouter>,
    );
    expect(await screen.findByText('$10.00 credits added')).toBeInTheDocument();
    expect(screen.queryByText('Welcome back')).toBeNull();
    const init = fetchMock.mock.calls[0][1] as RequestInit | undefined;
    expect((init?.headers as Record<string, string> | undefined)?.authorization).toBeUndefined();
  });

  it('forwards the start route to the host screen and shows the rail', async () => {
    renderApp('/');
    expect(await screen.findByText("Here's what your machine can do.")).toBeInTheDocument();
    const rail = screen.getByRole('navigation', { name: 'Main' });
    expect(rail).toHaveTextContent(/System.*Render.*Connect.*Sessions.*Billing.*Payout/);
    expect(screen.getByRole('link', { name: 'System' })).toHaveClass('active');
    const payout = screen.getByText('Payout');
    expect(payout.closest('a')).toBeNull();
    expect(payout).toHaveAttribute('title', 'Coming soon');
    expect(screen.getByTitle('ada@example.com')).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole('link', { name: /Sessions/ })).toHaveTextContent('Sessions2'));
  });

  it.each([
    ['/earnings', 'Your money on Velotrix.'],
    ['/payout', 'Cash out earnings to a real bank account — no wallet, no crypto.'],
    ['/nowhere', "Here's what your machine can do."],
  ])('%s', async (path, text) => {
    renderApp(path);
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it('gates on sign-in and onboarding, and signing out returns to sign-in', async () => {
    const fake = renderApp('/system', fakeSession());
    expect(await screen.findByText('What brings you here?')).toBeInTheDocument();
    act(() => screen.getByRole('button', { name: 'Continue' }).click());
    act(() => screen.getByRole('button', { name: 'Enter Velotrix' }).click());
    expect(await screen.findByText("Here's what your machine can do.")).toBeInTheDocument();
    await act(async () => screen.getByRole('button', { name: 'Sign out' }).click());
    expect(fake.client.signOut).toHaveBeenCalled();
    expect(await screen.findByRole('heading', { name: 'Welcome back' })).toBeInTheDocument();
  });

  it('exchanges the code of a browser sign-in return before sign-in', async () => {
    window.history.replaceState(null, '', '/?code=browser-code');
    const fake = renderApp('/?code=browser-code', null as never);
    await waitFor(() => expect(fake.client.exchangeCodeForSession).toHaveBeenCalledWith('browser-code'));
    expect(await screen.findByText('What brings you here?')).toBeInTheDocument();
    expect(window.location.search).toBe('');
  });

  it('a notice clicked before the page loaded opens what it names once the user is signed in', async () => {
    // The click opened the window: the page was not there to hear it.
    const desktop = installBridge({ invoke: async () => null });
    desktop.clickNotice('hosting');
    try {
      renderApp('/render');
      expect(await screen.findByText("Here's what your machine can do.")).toBeInTheDocument();
      expect(await desktop.bridge.shell('notice.take')).toBeNull();
    } finally {
      delete (window as { velotrix?: unknown }).velotrix;
      keptJobs.switchAccount(null);
    }
  });

  it('keeps render jobs and hosting per account: signing out ends hosting and shows the next account nothing', async () => {
    const kept = {
      jobId: 'job-ada',
      sceneName: 'ada_city.blend',
      scenePath: '/home/ada/ada_city.blend',
      frameStart: 1,
      frameEnd: 2,
      outDir: '/home/ada/frames',
      quoteUsd: 0.5,
      submittedAt: 1,
      state: 'done',
      progress: null,
      framesDownloaded: 2,
      missing: [],
      error: null,
      resumeAt: 'rendering',
    };
    // Kept before lists were per account: the account signed in here takes it over.
    localStorage.setItem(KEPT_JOBS_KEY, JSON.stringify([kept]));
    const invoked: Array<[string, unknown]> = [];
    const { bridge } = installBridge({
      invoke: async (name, args) => {
        invoked.push([name, args]);
        if (name.startsWith('hosting_'))
          return {
            open: true,
            share: false,
            idleOnly: true,
            idleMinutes: 5,
            status: { state: 'off', recent: [], today: { chunks: 0, frames: 0 }, month: { chunks: 0, frames: 0 } },
          };
        return null;
      },
    });
    (window.velotrix as { hosting?: boolean }).hosting = true;
    const ada = fakeSession(fakeUser({ id: 'ada', user_metadata: { onboarded: true } }));
    const bob = fakeSession(fakeUser({ id: 'bob', email: 'bob@example.com', user_metadata: { onboarded: true } }));
    const fake = renderApp('/render', ada);
    try {
      expect(await screen.findByText('ada_city.blend')).toBeInTheDocument();
      await act(async () => screen.getByRole('button', { name: 'Sign out' }).click());
      expect(await screen.findByRole('heading', { name: 'Welcome back' })).toBeInTheDocument();
      expect(invoked).toContainEqual(['hosting_sign_out', { account: 'ada' }]);

      await act(async () => fake.emit('SIGNED_IN', bob));
      expect(await screen.findByText('Drop your .blend or Unreal file')).toBeInTheDocument();
      expect(screen.queryByText('ada_city.blend')).toBeNull();
      expect(keptJobs.list()).toEqual([]);
      expect(bridge.shell).toHaveBeenCalledWith('renderJobs.read', { account: 'bob' });
      expect(invoked.filter(([name]) => name === 'hosting_status').map(([, a]) => a)).not.toContainEqual({});
      expect(bridge.shell).not.toHaveBeenCalledWith(
        'renderJobs.write',
        expect.objectContaining({ account: 'ada', text: '[]' }),
      );

      await act(async () => screen.getByRole('button', { name: 'Sign out' }).click());
      await act(async () => fake.emit('SIGNED_IN', ada));
      expect(await screen.findByText('ada_city.blend')).toBeInTheDocument();
    } finally {
      delete (window as { velotrix?: unknown }).velotrix;
      keptJobs.switchAccount(null);
    }
  });
});
