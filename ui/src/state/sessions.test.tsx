import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAuthClient, fakeSession, jsonResponse } from '../test/fakes';
import { AuthProvider } from './auth';
import {
  countActive,
  LOCAL_SESSIONS_KEY,
  pruneLocal,
  SessionsProvider,
  useSessions,
  type LocalSession,
} from './sessions';

const T0 = Date.parse('2026-05-01T12:00:00Z');

function local(sessionId: string, startedAt: number): LocalSession {
  return {
    sessionId,
    app: 'jupyter',
    appName: 'JupyterLab',
    mode: 'notebook',
    gpu: 'RTX 4090',
    ratePerHrUsd: 0.5,
    diskGb: 20,
    kind: 'connect',
    startedAt,
  };
}

describe('pruneLocal and countActive', () => {
  it('keeps listed active sessions and recent unlisted ones only', () => {
    const entries = [local('a', T0 - 60000), local('b', T0 - 60000), local('c', T0 - 29999), local('d', T0 - 30000)];
    const listed = [
      { sessionId: 'a', active: true },
      { sessionId: 'b', active: false },
    ];
    expect(pruneLocal(entries, listed, T0).map((e) => e.sessionId)).toEqual(['a', 'c']);
  });

  it.each([
    [
      [
        { sessionId: 'x', active: true },
        { sessionId: 'y', active: false },
      ],
      1,
    ],
    [[{ sessionId: 'y', active: false }], 2],
    [[], 2],
  ])('count %#', (sessions, count) => {
    expect(countActive(sessions, [local('p', T0), local('q', T0)])).toBe(count);
  });
});

function Probe() {
  const store = useSessions();
  return (
    <div>
      <span data-testid="count">{store.activeCount}</span>
      <span data-testid="local">{store.local.map((e) => e.sessionId).join(',')}</span>
      <span data-testid="loading">{String(store.loading)}</span>
      <button onClick={() => store.registerLocal(local('new', Date.now()))}>register</button>
      <button onClick={() => store.forgetLocal('keep')}>forget</button>
    </div>
  );
}

describe('SessionsProvider', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function mount(listed: () => unknown[]) {
    const fetchMock = vi
      .spyOn(globalThis, 'fetch')
      .mockImplementation(async () => jsonResponse({ sessions: listed() }));
    const { client } = fakeAuthClient(fakeSession());
    render(
      <AuthProvider client={client}>
        <SessionsProvider>
          <Probe />
        </SessionsProvider>
      </AuthProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    return fetchMock;
  }

  it('drops a local session the list does not know once its grace is over, and persists that', async () => {
    localStorage.setItem(LOCAL_SESSIONS_KEY, JSON.stringify([local('keep', T0 - 1000), local('ghost', T0 - 1000)]));
    const fetchMock = await mount(() => [{ sessionId: 'keep', active: true }]);
    expect(screen.getByTestId('local')).toHaveTextContent('keep,ghost');
    expect(screen.getByTestId('count')).toHaveTextContent('1');

    await act(async () => {
      await vi.advanceTimersByTimeAsync(30000);
    });
    expect(screen.getByTestId('local')).toHaveTextContent(/^keep$/);
    expect(JSON.parse(localStorage.getItem(LOCAL_SESSIONS_KEY)!).map((e: LocalSession) => e.sessionId)).toEqual([
      'keep',
    ]);
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toMatch(/\/sessions\?limit=50$/);
    expect(init.headers).toMatchObject({ authorization: 'Bearer access-1' });
    expect(fetchMock.mock.calls.length).toBe(7);
  });

  it('counts local entries while nothing listed is active, and registers new ones first', async () => {
    localStorage.setItem(LOCAL_SESSIONS_KEY, JSON.stringify([local('keep', T0)]));
    await mount(() => []);
    expect(screen.getByTestId('count')).toHaveTextContent('1');
    await act(async () => {
      screen.getByText('register').click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByTestId('local')).toHaveTextContent('new,keep');
    expect(screen.getByTestId('count')).toHaveTextContent('2');
    await act(async () => screen.getByText('forget').click());
    expect(JSON.parse(localStorage.getItem(LOCAL_SESSIONS_KEY)!).map((e: LocalSession) => e.sessionId)).toEqual([
      'new',
    ]);
  });

  it('reads unreadable storage as an empty list', async () => {
    localStorage.setItem(LOCAL_SESSIONS_KEY, '{not json');
    await mount(() => []);
    expect(screen.getByTestId('local')).toHaveTextContent('');
    expect(screen.getByTestId('loading')).toHaveTextContent('false');
  });
});
