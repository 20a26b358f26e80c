import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LOCAL_SESSIONS_KEY, SessionsProvider, type MarketSession } from '../state/sessions';
import { fakeAuthClient, fakeSession, jsonResponse, renderWithAuth } from '../test/fakes';
import { stubMarket } from '../test/market';
import {
  appLabel,
  mostUsedGpu,
  sessionAmount,
  sessionMark,
  SessionsScreen,
  statusLabel,
  timeLabel,
} from './SessionsScreen';

const flush = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });

beforeEach(() => {
  Object.defineProperty(navigator, 'languages', { value: ['en-US'], configurable: true });
});
afterEach(() => vi.restoreAllMocks());

describe('labels and marks', () => {
  it.each([
    [{ app: 'jupyter', mode: 'remote' }, 'JupyterLab', '⌘'],
    [{ app: 'vscode', mode: 'remote' }, 'Remote GPU', '⌘'],
    [{ app: null, mode: 'virtual-cuda' }, 'Virtual CUDA', '⌘'],
    [{ app: 'slicer', mode: 'workstation' }, '3D Slicer', '◨'],
    [{ app: 'sky-racer', mode: 'gaming' }, 'Vorov Ovev', '▶'],
    [{ app: 'nte', mode: null }, 'ZAD', '▶'],
    [{ app: 'mystery', mode: 'strange' }, 'mystery', '⌘'],
    [{ app: null, mode: 'strange' }, 'strange', '⌘'],
    [{ app: null, mode: null }, 'Session', '⌘'],
  ])('%j is %s with %s', (s, label, mark) => {
    expect(appLabel(s)).toBe(label);
    expect(sessionMark(s)).toBe(mark);
  });

  it.each([
    ['ready', 'Running'],
    ['reserving', 'Reserving'],
    ['paused', 'Paused'],
    ['booting', 'booting'],
  ])('status %s reads %s', (s, l) => expect(statusLabel(s)).toBe(l));

  it.each([
    [0, '$0.00'],
    [0.01234, '$0.0123'],
    [1, '$1.00'],
    [12.345, '$12.35'],
  ])('%d reads %s', (v, t) => expect(sessionAmount(v)).toBe(t));

  it('names the most used GPU, the first met on a tie', () => {
    const s = (gpu: string | null) => ({ sessionId: 'x', active: false, gpu }) as MarketSession;
    expect(mostUsedGpu([s('A'), s('B'), s('B'), s('A')])).toBe('A');
    expect(mostUsedGpu([s('A'), s('B'), s('B')])).toBe('B');
    expect(mostUsedGpu([s(null)])).toBe('—');
  });

  it('labels times by day', () => {
    const now = new Date(2026, 4, 10, 15, 0);
    const at = (d: number, h: number) => new Date(2026, 4, d, h, 5).toISOString();
    const time = new Date(2026, 4, 10, 9, 5).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
    expect(timeLabel(at(10, 9), now)).toBe(`Today · ${time}`);
    expect(timeLabel(at(9, 9), now)).toBe(`Yesterday · ${time}`);
    expect(timeLabel(at(1, 9), now)).toBe(`May 1 · ${time}`);
    expect(timeLabel('not a date', now)).toBe('—');
    expect(timeLabel(undefined, now)).toBe('—');
  });
});

describe('SessionsScreen', () => {
  const LIST = [
    {
      sessionId: 'ws-1',
      active: true,
      status: 'provisioning',
      app: 'blender',
      mode: 'workstation',
      gpu: 'RTX 4090',
      spentUsd: 0.5,
      bootstrapStage: 'downloading-app',
      bootstrapPct: 40,
      ratePerHrUsd: 0.6,
    },
    { sessionId: 'nb-2', active: true, status: 'ready', app: 'jupyter', mode: 'remote', gpu: null, spentUsd: 0 },
    {
      sessionId: 'nb-3',
      active: false,
      status: 'ended',
      app: 'vscode',
      mode: 'remote',
      gpu: 'RTX 4090',
      spentUsd: 2,
      createdAt: 'garbage',
    },
    {
      sessionId: 'play-4',
      active: false,
      status: 'failed',
      app: 'sky-racer',
      mode: 'gaming',
      gpu: 'L4',
      spentUsd: 0.25,
    },
  ];

  async function renderList(list: unknown[]) {
    const m = stubMarket((c) => {
      if (c.path === '/sessions?limit=50') return jsonResponse({ sessions: list });
      if (c.path === '/credits') return jsonResponse({ balanceUsd: 10 });
      if (c.method === 'GET' && c.path.startsWith('/sessions/')) return jsonResponse({ status: 'provisioning' });
      return undefined;
    });
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(
      <SessionsProvider>
        <SessionsScreen />
      </SessionsProvider>,
      client,
    );
    await flush();
    return m;
  }

  it('keeps Refresh in the top bar, as other screens keep their actions', async () => {
    await renderList([]);
    expect(screen.getByRole('button', { name: 'Refresh' }).closest('.topbar')).not.toBeNull();
  });

  it('a paused rental is not shown as starting', async () => {
    await renderList([
      { sessionId: 'nb-p', active: true, status: 'paused', app: 'jupyter', gpu: 'L4', spentUsd: 0.0062 },
    ]);
    const [card] = screen.getAllByTestId('running-card');
    expect(card).toHaveTextContent('Paused');
    expect(card).not.toHaveTextContent('Starting…');
    expect(card).toHaveTextContent('$0.0062');
  });

  it('shows the figures, running cards and history', async () => {
    await renderList(LIST);
    const figure = (label: string) => screen.getByText(label).previousSibling as HTMLElement;
    expect(figure('Total spent')).toHaveTextContent('$2.75');
    expect(figure('Sessions run')).toHaveTextContent('4');
    expect(figure('Active now')).toHaveTextContent('2');
    expect(screen.getByTestId('active-pulse')).toBeInTheDocument();
    expect(figure('Most-used GPU')).toHaveTextContent('RTX 4090');
    const cards = screen.getAllByTestId('running-card');
    expect(cards[0]).toHaveTextContent('Blender');
    expect(cards[0]).toHaveTextContent('Provisioning');
    expect(cards[0]).toHaveTextContent('downloading-app · 40%');
    expect(cards[0]).toHaveTextContent('$0.5000');
    expect(cards[1]).toHaveTextContent('JupyterLab');
    expect(cards[1]).toHaveTextContent('Running');
    expect(cards[1]).toHaveTextContent('GPU');
    expect(cards[1]).not.toHaveTextContent('Starting…');
    const rows = screen.getAllByTestId('history-row').map((r) => Array.from(r.children).map((c) => c.textContent));
    expect(rows).toEqual([
      ['⌘', 'Remote GPU', '—', 'RTX 4090', 'Ended', '$2.00'],
      ['▶', 'Vorov Ovev', '—', 'L4', 'Failed', '$0.2500'],
    ]);
  });

  it('says when there is no history', async () => {
    await renderList([]);
    expect(screen.getByText('No finished sessions yet.')).toBeInTheDocument();
    expect(screen.getByText('Active now').previousSibling).toHaveTextContent('0');
    expect(screen.queryByTestId('active-pulse')).toBeNull();
    expect(screen.getByText('Most-used GPU').previousSibling).toHaveTextContent('—');
  });

  it('reattaches a workstation into the workstation panel and comes back', async () => {
    const m = await renderList(LIST);
    fireEvent.click(within(screen.getAllByTestId('running-card')[0]).getByRole('button', { name: 'Reattach →' }));
    await flush();
    expect(screen.getByRole('region', { name: 'Workstation' })).toBeInTheDocument();
    expect(screen.getByText('session ws-1')).toBeInTheDocument();
    expect(m.called('POST', '/sessions/start')).toHaveLength(0);
    expect(m.called('GET', '/sessions/ws-1').length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole('button', { name: '← All sessions' }));
    expect(screen.getByText('History')).toBeInTheDocument();
  });

  it('reattaches through the local entry when this computer started the session', async () => {
    localStorage.setItem(
      LOCAL_SESSIONS_KEY,
      JSON.stringify([
        {
          sessionId: 'nb-2',
          app: 'cursor',
          appName: 'Cursor',
          mode: 'remote',
          gpu: 'H100',
          ratePerHrUsd: 2,
          diskGb: 100,
          kind: 'connect',
          startedAt: Date.now(),
        },
      ]),
    );
    await renderList(LIST);
    fireEvent.click(within(screen.getAllByTestId('running-card')[1]).getByRole('button', { name: 'Reattach →' }));
    await flush();
    expect(screen.getByRole('region', { name: 'Session' })).toHaveTextContent('H100');
    expect(screen.getByText('session nb-2')).toBeInTheDocument();
  });

  it('reattaches a capsule as a capsule, so its release saves /workspace first', async () => {
    const capsule = {
      sessionId: 'capsule-5',
      active: true,
      status: 'ready',
      app: 'capsule',
      mode: 'capsule',
      gpu: 'L4',
      spentUsd: 0,
    };
    await renderList([capsule, LIST[1]]);
    fireEvent.click(within(screen.getAllByTestId('running-card')[0]).getByRole('button', { name: 'Reattach →' }));
    await flush();
    expect(screen.getByRole('region', { name: 'Session' })).toHaveTextContent('Native Capsule');
    fireEvent.click(screen.getByRole('button', { name: '← All sessions' }));
    fireEvent.click(within(screen.getAllByTestId('running-card')[1]).getByRole('button', { name: 'Reattach →' }));
    await flush();
    expect(screen.getByRole('region', { name: 'Session' })).not.toHaveTextContent('Native Capsule');
  });

  it('reattaches a Virtual CUDA session in its own mode', async () => {
    const vcuda = {
      sessionId: 'vcuda-6',
      active: true,
      status: 'ready',
      app: 'virtual-cuda',
      mode: 'virtual-cuda',
      gpu: 'L4',
      spentUsd: 0,
    };
    await renderList([vcuda]);
    fireEvent.click(within(screen.getAllByTestId('running-card')[0]).getByRole('button', { name: 'Reattach →' }));
    await flush();
    expect(screen.getByRole('region', { name: 'Session' })).toHaveTextContent('Experimental');
  });

  it.each([
    ['a game', { sessionId: 'play-7', app: 'sky-racer', mode: 'gaming' }, 'gaming'],
    ['a streamed desktop named by its app', { sessionId: 'x-8', app: 'unreal', mode: 'remote' }, 'workstation'],
  ])('reattaches %s into the view that can show it live, and leaves it running', async (_label, session, mode) => {
    const live =
      mode === 'gaming'
        ? { ready: true, status: 'ready', mode, gaming: { streamUrl: 'https://s.example/1', user: 'u', password: 'p' } }
        : {
            ready: true,
            status: 'ready',
            mode: 'workstation',
            workstation: { streamUrl: 'https://s.example/1', user: 'u', password: 'p' },
          };
    const m = stubMarket((c) => {
      if (c.path === '/sessions?limit=50')
        return jsonResponse({ sessions: [{ ...session, active: true, status: 'ready', gpu: 'L4', spentUsd: 0 }] });
      if (c.method === 'GET' && c.path.startsWith('/sessions/')) return jsonResponse(live);
      return undefined;
    });
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(
      <SessionsProvider>
        <SessionsScreen />
      </SessionsProvider>,
      client,
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Reattach →' }));
    await flush();
    await flush();
    expect(screen.getByText(mode === 'gaming' ? 'Streaming' : 'Desktop live')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '← All sessions' }));
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(0);
  });
});
