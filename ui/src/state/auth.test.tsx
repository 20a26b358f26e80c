import { act, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeAuthClient, fakeSession, installBridge, renderWithAuth } from '../test/fakes';
import { SIGN_IN_WAIT_MS, useAuth } from './auth';
import { parseReturnLink } from './returnLink';

describe('parseReturnLink', () => {
  it.each([
    ['velotrix://auth-callback?code=abc', { kind: 'code', code: 'abc' }],
    ['velotrix://auth-callback?code=abc#access_token=a&refresh_token=r', { kind: 'code', code: 'abc' }],
    // The sign-in is PKCE: tokens in a link were not asked for by us, whoever sent them.
    ['velotrix://auth-callback#access_token=a&refresh_token=r', { kind: 'failed', errorDescription: null }],
    [
      'velotrix://auth-callback?access_token=q&refresh_token=qr#access_token=f',
      { kind: 'failed', errorDescription: null },
    ],
    ['velotrix://auth-callback#access_token=a', { kind: 'failed', errorDescription: null }],
    [
      'velotrix://auth-callback?error=access_denied&error_description=User+denied',
      { kind: 'failed', errorDescription: 'User denied' },
    ],
    ['https://evil.example/?code=abc', null],
    ['VELOTRIX2://auth-callback?code=abc', null],
  ])('%s', (link, expected) => {
    expect(parseReturnLink(link)).toEqual(expected);
  });
});

function Probe() {
  const { user, oauthBusy, oauthError, loading } = useAuth();
  return (
    <div>
      <span data-testid="loading">{String(loading)}</span>
      <span data-testid="user">{user?.email ?? 'none'}</span>
      <span data-testid="busy">{String(oauthBusy)}</span>
      <span data-testid="error">{oauthError ?? ''}</span>
    </div>
  );
}

const FAILED = "Sign-in didn't complete. Please try Continue with Google again.";

async function renderSignedOut() {
  const { client } = fakeAuthClient();
  const shell = installBridge();
  let api!: ReturnType<typeof useAuth>;
  function Grab() {
    api = useAuth();
    return <Probe />;
  }
  await renderWithAuth(<Grab />, client);
  await waitFor(() => expect(screen.getByTestId('loading')).toHaveTextContent('false'));
  return {
    client,
    shell,
    google: () => act(() => api.signInWithGoogle()),
    cancel: () => act(() => api.cancelGoogleSignIn()),
  };
}

describe('return links through the desktop deep link', () => {
  it('while a sign-in started here waits: exchanges a code, and never takes tokens from a link', async () => {
    const { client, shell, google } = await renderSignedOut();
    expect(shell.listenerCount('deep-link')).toBe(1);

    await google();
    await act(async () => shell.emit('deep-link', 'https://example.com/?code=zzz'));
    expect(client.exchangeCodeForSession).not.toHaveBeenCalled();
    expect(screen.getByTestId('busy')).toHaveTextContent('true');

    await act(async () => shell.emit('deep-link', 'velotrix://auth-callback?code=abc'));
    expect(client.exchangeCodeForSession).toHaveBeenCalledWith('abc');
    expect(screen.getByTestId('user')).toHaveTextContent('ada@example.com');

    await google();
    await act(async () => shell.emit('deep-link', 'velotrix://auth-callback#access_token=a1&refresh_token=r1'));
    expect(client.setSession).not.toHaveBeenCalled();
    expect(screen.getByTestId('error')).toHaveTextContent(FAILED);
    expect(screen.getByTestId('busy')).toHaveTextContent('false');
  });

  it('reports a link without code or tokens, and a refused exchange', async () => {
    const { client, shell, google } = await renderSignedOut();

    await google();
    await act(async () => shell.emit('deep-link', 'velotrix://auth-callback?error_description=nope'));
    expect(screen.getByTestId('error')).toHaveTextContent(FAILED);
    expect(screen.getByTestId('busy')).toHaveTextContent('false');

    client.exchangeCodeForSession.mockResolvedValueOnce({
      data: { session: null, user: null },
      error: { message: 'invalid grant' },
    } as never);
    await google();
    await act(async () => shell.emit('deep-link', 'velotrix://auth-callback?code=stale'));
    expect(screen.getByTestId('error')).toHaveTextContent(FAILED);
  });

  it.each([
    ['no sign-in was started', async () => {}],
    [
      'the sign-in was cancelled',
      async (t: Awaited<ReturnType<typeof renderSignedOut>>) => {
        await t.google();
        t.cancel();
      },
    ],
    [
      'a link already finished it',
      async (t: Awaited<ReturnType<typeof renderSignedOut>>) => {
        await t.google();
        await act(async () => t.shell.emit('deep-link', 'velotrix://auth-callback?code=first'));
        t.client.exchangeCodeForSession.mockClear();
      },
    ],
  ])('ignores a return link when %s', async (_label, before) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const t = await renderSignedOut();
    await before(t);
    await act(async () => t.shell.emit('deep-link', 'velotrix://auth-callback#access_token=evil&refresh_token=evil'));
    await act(async () => t.shell.emit('deep-link', 'velotrix://auth-callback?code=evil'));
    expect(t.client.setSession).not.toHaveBeenCalled();
    expect(t.client.exchangeCodeForSession).not.toHaveBeenCalled();
    expect(screen.getByTestId('busy')).toHaveTextContent('false');
    expect(warn).toHaveBeenCalled();
  });

  it('ignores the link the program was started with: no sign-in of this run waits for it', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { client } = fakeAuthClient();
    const shell = installBridge({
      shell: async (service) => (service === 'deeplink.current' ? ['velotrix://auth-callback?code=first'] : null),
    });
    await renderWithAuth(<Probe />, client);
    await waitFor(() => expect(shell.bridge.shell).toHaveBeenCalledWith('deeplink.current', {}));
    await act(async () => {
      await Promise.resolve();
    });
    expect(client.exchangeCodeForSession).not.toHaveBeenCalled();
  });

  it('stops waiting for a sign-in left in the browser after a few minutes', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { shell, google } = await renderSignedOut();
      await google();
      expect(screen.getByTestId('busy')).toHaveTextContent('true');
      await act(async () => {
        await vi.advanceTimersByTimeAsync(SIGN_IN_WAIT_MS);
      });
      expect(screen.getByTestId('busy')).toHaveTextContent('false');
      expect(screen.getByTestId('error')).toHaveTextContent(FAILED);
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      await act(async () => shell.emit('deep-link', 'velotrix://auth-callback?code=late'));
      expect(screen.getByTestId('user')).toHaveTextContent('none');
    } finally {
      vi.useRealTimers();
    }
  });

  it('Google sign-in in the shell opens the provider page in the system browser and stays busy', async () => {
    const { client } = fakeAuthClient();
    const shell = installBridge();
    let api!: ReturnType<typeof useAuth>;
    function Grab() {
      api = useAuth();
      return <Probe />;
    }
    await renderWithAuth(<Grab />, client);
    await waitFor(() => expect(screen.getByTestId('loading')).toHaveTextContent('false'));
    await act(() => api.signInWithGoogle());
    expect(client.signInWithOAuth).toHaveBeenCalledWith({
      provider: 'google',
      options: { redirectTo: 'velotrix://auth-callback', skipBrowserRedirect: true },
    });
    expect(shell.bridge.shell).toHaveBeenCalledWith('opener.open', { url: 'https://accounts.example/auth' });
    expect(screen.getByTestId('busy')).toHaveTextContent('true');
  });

  it('reads the stored session at start', async () => {
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<Probe />, client);
    await waitFor(() => expect(screen.getByTestId('user')).toHaveTextContent('ada@example.com'));
    expect(screen.getByTestId('loading')).toHaveTextContent('false');
  });
});
