import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { stubMarket, type MarketCall } from '../test/market';
import { playProgress, PlayScreen } from './PlayScreen';

const GAMES = {
  available: true,
  games: [
    { id: 'sky', name: 'Sky Racer', blurb: 'Fast.' },
    { id: 'deep', name: 'Deep Dive', blurb: 'Wet.' },
  ],
};
const READY = {
  ready: true,
  status: 'ready',
  mode: 'gaming',
  gpu: 'RTX 4080',
  gaming: { streamUrl: 'https://s.example/g/1', user: 'u', password: 'pw' },
};

const flush = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

interface Setup {
  games?: Response | (() => Response);
  balance?: number;
  start?: Response;
  status?: () => Response;
  tick?: () => Response;
  end?: () => Response;
}

async function renderPlay(s: Setup = {}) {
  const m = stubMarket((c: MarketCall) => {
    if (c.path === '/play/games') return typeof s.games === 'function' ? s.games() : (s.games ?? jsonResponse(GAMES));
    if (c.path === '/credits') return jsonResponse({ balanceUsd: s.balance ?? 10 });
    if (c.path === '/sessions/start') return s.start ?? jsonResponse({ ok: true, ratePerHrUsd: 1.2, gpu: 'RTX 4080' });
    if (c.path.endsWith('/tick')) return s.tick?.() ?? jsonResponse({ balanceUsd: 9.5, spentUsd: 0 });
    if (c.path.endsWith('/end')) return s.end?.() ?? jsonResponse({ ok: true, ended: true });
    if (c.method === 'GET' && c.path.startsWith('/sessions/')) return s.status?.() ?? jsonResponse(READY);
    return undefined;
  });
  const { client } = fakeAuthClient(fakeSession());
  await renderWithAuth(<PlayScreen />, client, '/play');
  await flush();
  return m;
}

const start = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Start' }));
  await flush();
};

beforeEach(() => {
  vi.useFakeTimers();
  Object.defineProperty(navigator, 'languages', { value: ['en-US'], configurable: true });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('PlayScreen', () => {
  it.each([
    ['provisioning', 100, 'Reserving a world-class GPU near you…'],
    ['booting', 59, 'Booting the GPU + starting the stream… (~1–3 min)'],
    ['booting', 60, 'Installing the game on the GPU… (first launch is the slowest)'],
    ['booting', 240, 'Still preparing — hang tight…'],
  ])('progress for %s at poll %i', (status, n, text) => expect(playProgress(status, n)).toBe(text));

  it('shows the disabled view when the game list fails', async () => {
    const m = await renderPlay({
      games: () => {
        throw new TypeError('offline');
      },
    });
    expect(screen.getByText('Vorov Ovev isn’t enabled on this build yet. Check back soon.')).toBeInTheDocument();
    expect(m.calls[0].auth).toBeNull();
  });

  it('stops below 0.5 credits before any start request', async () => {
    const m = await renderPlay({ balance: 0.49 });
    await start();
    expect(screen.getByRole('alert')).toHaveTextContent(
      'You need at least $0.50 in credits. Add credits and try again.',
    );
    expect(m.called('POST', '/sessions/start')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(screen.getByRole('button', { name: 'Start' })).toBeInTheDocument();
  });

  it.each([
    [jsonResponse({}, 402), 'Not enough credits. Add credits and try again.'],
    [jsonResponse({}, 503), 'No Vorov Ovev GPU free right now — try again shortly.'],
    [jsonResponse({}, 500), "Couldn't start the game."],
  ])('a refused start shows its text', async (answer, text) => {
    await renderPlay({ start: answer });
    await start();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByText('Error')).toBeInTheDocument();
  });

  it('plays the chosen game to streaming, bills, and ends', async () => {
    const bridge = installBridge({ invoke: async () => ({ ok: true }) });
    let tick = { balanceUsd: 9.5, spentUsd: 0 };
    const m = await renderPlay({ tick: () => jsonResponse(tick) });
    fireEvent.click(screen.getByRole('button', { name: /Deep Dive/ }));
    await start();
    const body = m.called('POST', '/sessions/start')[0].body!;
    expect(body).toMatchObject({
      sessionId: expect.stringMatching(/^play-\d+$/),
      sellerId: 'auto',
      mode: 'gaming',
      game: 'deep',
    });
    expect(screen.getByText('Streaming')).toBeInTheDocument();
    expect(screen.getByText('Running on a RTX 4080 near you.')).toBeInTheDocument();
    expect(bridge.bridge.invoke).toHaveBeenCalledWith('open_workstation_stream', {
      streamUrl: 'https://s.example/g/1',
      user: 'u',
      password: 'pw',
    });
    expect(screen.getByText('Game stream opened in your browser.')).toBeInTheDocument();
    expect(
      screen.getByText('Streaming from a GPU near you (~$0.0200/min). Keep this window open.'),
    ).toBeInTheDocument();
    await advance(15000);
    // 15 s at 1.2 an hour.
    expect(screen.getByTestId('spent')).toHaveTextContent('$0.0050');
    expect(screen.getByText('Credits').previousSibling).toHaveTextContent('$9.50');
    tick = { balanceUsd: 0, spentUsd: 0.3, ended: true } as typeof tick;
    await advance(15000);
    expect(screen.getByText('Session ended. The GPU has been released.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Reopen stream' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'End session' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Start' })).toBeInTheDocument();
  });

  it('keeps playing when the end is not confirmed', async () => {
    vi.spyOn(window, 'open').mockReturnValue(null);
    await renderPlay({ end: () => jsonResponse({ ok: true, ended: false }) });
    await start();
    expect(screen.getByText('Opened the game stream in a new tab.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'End session' }));
    await flush();
    expect(screen.getByText('The GPU release was not confirmed. Retry.')).toBeInTheDocument();
    expect(screen.getByText('Streaming')).toBeInTheDocument();
  });

  it('gives up at poll 901 and releases the GPU', async () => {
    const m = await renderPlay({ status: () => jsonResponse({ status: 'booting' }) });
    await start();
    await advance(2000 * 900 - 10);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(0);
    await advance(2020);
    expect(m.calls.filter((c) => c.method === 'GET' && c.path.startsWith('/sessions/play-'))).toHaveLength(901);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    expect(screen.getByRole('alert')).toHaveTextContent(
      "The game didn't come online in time. The GPU was released — try again.",
    );
  });

  it('a failed game is released', async () => {
    const m = await renderPlay({ status: () => jsonResponse({ status: 'failed', error: 'driver crash' }) });
    await start();
    expect(screen.getByRole('alert')).toHaveTextContent('driver crash');
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
  });
});

describe('leaving a game that is starting', () => {
  it.each([
    ['while the start request is under way', true],
    ['while the game boots', false],
  ])('Cancel %s releases the GPU and returns to the games', async (_label, inFlight) => {
    let answerStart!: (r: Response) => void;
    const m = await renderPlay({
      start: inFlight ? (new Promise<Response>((res) => (answerStart = res)) as never) : undefined,
      status: () => jsonResponse({ status: 'provisioning' }),
    });
    await start();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    if (inFlight) {
      answerStart(jsonResponse({ ok: true }));
      await flush();
    }
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Start' })).toBeInTheDocument();
    await advance(2000 * 5);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
  });

  it('asks before the page is left while a game is running', async () => {
    await renderPlay({ status: () => jsonResponse({ status: 'provisioning' }) });
    const idle = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(idle);
    expect(idle.defaultPrevented).toBe(false);
    await start();
    const event = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });

  it('a link to another screen asks first, and a confirmed leave releases the GPU', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const m = await renderPlay();
    await start();
    expect(screen.getByText('Streaming')).toBeInTheDocument();
    const link = document.createElement('a');
    link.href = '/sessions';
    document.body.appendChild(link);
    fireEvent.click(link);
    await flush();
    expect(confirm).toHaveBeenCalledWith('Leave the game? Its GPU is released and billing stops.');
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    link.remove();
  });
});
