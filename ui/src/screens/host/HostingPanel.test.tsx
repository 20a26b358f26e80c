import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { GpuInfo, SystemReport } from '../../bridge';
import { fakeAuthClient, fakeSession, fakeUser, installBridge, jsonResponse, renderWithAuth } from '../../test/fakes';
import { SystemScreen } from '../SystemScreen';
import { earnedText } from './HostingPanel';
import {
  chunkEarnings,
  chunkKey,
  earningsOf,
  stateText,
  type ChunkRecord,
  type HostingAnswer,
  type HostingStatus,
} from './hosting';
import { connectHostingNotices, DELIVERED_NOTICES_KEY, noticeOf, resumeHosting } from './hostingDesktop';

const CARD: GpuInfo = {
  name: 'NVIDIA GeForce RTX 4090',
  vendor: 'nvidia',
  vramMb: 24564,
  driver: '551.86',
  renderCapable: true,
  source: 'nvidia-smi',
};
const REPORT: SystemReport = {
  gpus: [CARD],
  cpuBrand: 'AMD Ryzen 9 7950X',
  cpuCores: 16,
  cpuThreads: 32,
  ramMb: 32768,
  os: 'linux',
  osVersion: 'Debian 12',
  renderCapable: true,
};

function status(overrides: Partial<HostingStatus> = {}): HostingStatus {
  return {
    state: 'off',
    reason: null,
    message: null,
    removed: false,
    pausedHeartbeat: false,
    chunk: null,
    recent: [],
    today: { chunks: 0, frames: 0 },
    month: { chunks: 0, frames: 0 },
    ...overrides,
  };
}

function chunk(overrides: Partial<ChunkRecord> = {}): ChunkRecord {
  return {
    jobId: 'job_1',
    chunkSk: '0000',
    unitStart: 1,
    unitEnd: 4,
    outcome: 'ok',
    frames: 4,
    seconds: 12,
    finishedAt: 1_781_000_000,
    error: null,
    ...overrides,
  };
}

function answer(overrides: Partial<HostingAnswer> = {}): HostingAnswer {
  return { open: true, share: false, consented: true, idleOnly: true, idleMinutes: 5, status: status(), ...overrides };
}

/** The desktop bridge with hosting open (or not), the native side answering from `native`. */
function desktop(open: boolean, native: Record<string, (args?: object) => unknown>, report = REPORT) {
  const fake = installBridge({
    invoke: async (name, args) => {
      if (name === 'scan_system') return report;
      if (name === 'estimate_earnings')
        return { eligible: false, ratePerHr: 0, monthly: 0, monthlyLow: 0, monthlyHigh: 0, score: 0, note: '' };
      // Tests about other things find the program not starting at login.
      if (name === 'hosting_start_at_login_status' && !native[name]) return { startAtLogin: false };
      const handler = native[name];
      if (!handler) throw `Command ${name} not found`;
      return handler(args);
    },
  });
  if (open) Object.assign(window.velotrix!, { hosting: true });
  return fake;
}

describe('the hosting setting', () => {
  it('without it the host screen keeps its interest panel and never asks about hosting', async () => {
    const fake = desktop(false, {});
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    expect(await screen.findByRole('button', { name: "I'm interested in sharing" })).toBeInTheDocument();
    expect(screen.queryByRole('switch', { name: 'Share this GPU' })).toBeNull();
    expect(fake.bridge.invoke.mock.calls.map(([name]) => name).filter((n) => n.startsWith('hosting'))).toEqual([]);
  });

  it('with it the hosting panel takes the interest panel’s place', async () => {
    desktop(true, { hosting_status: () => answer(), hosting_renderer: () => ({ sandboxed: true, blender: true }) });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    expect(await screen.findByRole('switch', { name: 'Share this GPU' })).not.toBeChecked();
    expect(screen.queryByRole('button', { name: "I'm interested in sharing" })).toBeNull();
    expect(await screen.findByText(/sandboxed worker/)).toBeInTheDocument();
    expect(screen.getByRole('status', { name: 'Hosting state' })).toHaveTextContent('Off');
  });
});

describe('consent before the first chunk', () => {
  const BUBBLEWRAP = {
    sandboxed: true,
    blender: true,
    renderer: 'bubblewrap',
    description: "this machine's Blender in a bubblewrap sandbox (OPTIX)",
    reason: null,
  };

  it('asks once, saying what will run and with which renderer, and starts only after agreeing', async () => {
    let consented = false;
    const consent = vi.fn(() => {
      consented = true;
      return answer({ consented: true });
    });
    const start = vi.fn(() => answer({ share: true, consented, status: status({ state: 'registering' }) }));
    desktop(true, {
      hosting_status: () => answer({ consented }),
      hosting_renderer: () => BUBBLEWRAP,
      hosting_consent: consent,
      hosting_start: start,
      hosting_stop: () => answer({ consented }),
    });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    expect(await screen.findByText(/in a sandbox: no network, no access to your files/)).toBeInTheDocument();
    const toggle = await screen.findByRole('switch', { name: 'Share this GPU' });
    await waitFor(() => expect(toggle).toBeEnabled());

    // Declined: nothing starts, nothing is kept.
    await userEvent.click(toggle);
    const asked = screen.getByRole('group', { name: 'Before you share this GPU' });
    expect(asked).toHaveTextContent('Their scenes render in a sandbox with no network and no access to your files.');
    expect(asked).toHaveTextContent(
      "They get the internet, but not your home network or this computer's own services.",
    );
    expect(asked).toHaveTextContent(
      "This machine renders with this machine's Blender in a bubblewrap sandbox (OPTIX).",
    );
    await userEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(screen.queryByRole('group', { name: 'Before you share this GPU' })).toBeNull();
    expect(start).not.toHaveBeenCalled();
    expect(consent).not.toHaveBeenCalled();
    expect(toggle).not.toBeChecked();

    // Agreed: kept natively, then hosting starts.
    await userEvent.click(toggle);
    await userEvent.click(screen.getByRole('button', { name: 'Agree and share' }));
    await waitFor(() => expect(start).toHaveBeenCalledTimes(1));
    expect(consent).toHaveBeenCalledTimes(1);
    expect(consent.mock.invocationCallOrder[0]).toBeLessThan(start.mock.invocationCallOrder[0]);
    expect(await screen.findByRole('switch', { name: 'Share this GPU' })).toBeChecked();

    // Asked once: switching off and on again starts at once.
    await userEvent.click(screen.getByRole('switch', { name: 'Share this GPU' }));
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Share this GPU' })).not.toBeChecked());
    await userEvent.click(screen.getByRole('switch', { name: 'Share this GPU' }));
    await waitFor(() => expect(start).toHaveBeenCalledTimes(2));
    expect(screen.queryByRole('group', { name: 'Before you share this GPU' })).toBeNull();
    expect(consent).toHaveBeenCalledTimes(1);
  });

  it('offers no hosting where no sandbox can be set up, and says why', async () => {
    const why =
      "Hosting renders strangers' scenes only in a sandbox, and none can be set up here: no Docker engine answers " +
      'and bubblewrap (bwrap) is not installed.';
    const start = vi.fn();
    desktop(true, {
      hosting_status: () => answer({ consented: false }),
      hosting_renderer: () => ({ sandboxed: false, blender: true, renderer: null, description: null, reason: why }),
      hosting_start: start,
    });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    expect(await screen.findByText(why)).toBeInTheDocument();
    expect(await screen.findByRole('switch', { name: 'Share this GPU' })).toBeDisabled();
    expect(start).not.toHaveBeenCalled();
  });
});

describe('the hosting panel', () => {
  it.each([
    [status(), 'Off'],
    [status({ state: 'registering' }), 'Registering this machine…'],
    [status({ state: 'waiting' }), 'Waiting for work'],
    [
      status({
        state: 'rendering',
        chunk: { jobId: 'job_7', chunkSk: '0003', unitStart: 10, unitEnd: 19, framesDone: 4, framesTotal: 10 },
      }),
      'Rendering chunk 04 of a renter’s job (frames 10–19) · 4/10 frames',
    ],
    [
      status({
        state: 'rendering',
        chunk: {
          jobId: 'job_7',
          chunkSk: '0000',
          unitStart: 1,
          unitEnd: 2,
          framesDone: 0,
          framesTotal: 2,
          sceneName: 'city.blend',
        },
      }),
      'Rendering chunk 01 of city.blend (frames 1–2) · 0/2 frames',
    ],
    [
      status({
        state: 'paused',
        reason: 'in-use',
        message: 'The machine is in use; new chunks wait until it has been idle for 5 minutes',
      }),
      'This machine is in use: sharing starts after 5 idle minutes',
    ],
    [
      status({ state: 'paused', reason: 'cannot-tell', message: 'This session cannot tell.' }),
      'Paused — This session cannot tell.',
    ],
    [
      status({ state: 'paused', reason: 'outside-hours', message: 'Paused: outside the sharing hours' }),
      'Paused: outside the sharing hours',
    ],
    [status({ state: 'paused', reason: 'on-battery', message: 'Paused: on battery' }), 'Paused: on battery'],
    [status({ state: 'paused', reason: 'by-host', message: 'Paused by you' }), 'Paused by you'],
    [
      status({ state: 'error', message: '/sellers/assignments/next -> 403 Forbidden' }),
      'Error: /sellers/assignments/next -> 403 Forbidden',
    ],
  ])('state %#', (s, text) => expect(stateText(s)).toBe(text));

  it('gives each delivered chunk the ledger entry of its job nearest when it finished', () => {
    const at = (unix: number) => new Date(unix * 1000).toISOString();
    const recent = [
      chunk({ chunkSk: '0001', finishedAt: 2000 }),
      chunk({ chunkSk: '0000', finishedAt: 1000 }),
      chunk({ chunkSk: '0002', finishedAt: 3000, outcome: 'failed' }),
      chunk({ jobId: 'job_2', chunkSk: '0000', finishedAt: 1500 }),
    ];
    const entries = [
      { reason: 'render-earnings', sessionId: 'job_1', at: at(2003), deltaUsd: 0.0002 },
      { reason: 'render-earnings', sessionId: 'job_1', at: at(1002), deltaUsd: 0.0001 },
      { reason: 'render-job', sessionId: 'job_2', at: at(1501), deltaUsd: -1 },
    ];
    const earned = chunkEarnings(recent, entries);
    expect(earned.get(chunkKey(recent[0]))).toBe(0.0002);
    expect(earned.get(chunkKey(recent[1]))).toBe(0.0001);
    expect(earned.has(chunkKey(recent[2]))).toBe(false);
    expect(earned.has(chunkKey(recent[3]))).toBe(false);
  });

  it('the chip is not green while sharing is in error, and a failed chunk says why in the row', async () => {
    desktop(true, {
      hosting_status: () =>
        answer({
          share: true,
          status: status({
            state: 'error',
            message: 'The marketplace removed this machine from work',
            recent: [chunk({ outcome: 'failed', error: 'render: Blender crashed' })],
          }),
        }),
      hosting_renderer: () => ({ sandboxed: true, blender: true }),
    });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    const chip = await screen.findByText('Sharing stopped');
    expect(chip).not.toHaveClass('chip-ok');
    expect(screen.getByText('Failed').closest('td')).toHaveTextContent('Failed — render: Blender crashed');
  });

  it('counts only chunk earnings of the ledger, by local day and month', () => {
    const now = new Date(2026, 5, 15, 12, 0);
    const at = (d: Date) => d.toISOString();
    const entries = [
      { reason: 'render-earnings', at: at(new Date(2026, 5, 15, 9, 0)), deltaUsd: 0.5 },
      { reason: 'render-earnings', at: at(new Date(2026, 5, 2, 9, 0)), deltaUsd: 1.25 },
      { reason: 'render-earnings', at: at(new Date(2026, 4, 30, 9, 0)), deltaUsd: 7 },
      { reason: 'render-job', at: at(new Date(2026, 5, 15, 9, 0)), deltaUsd: -3 },
      { reason: 'render-earnings', at: 'not a date', deltaUsd: 9 },
    ];
    expect(earningsOf(entries, now)).toEqual({ today: 0.5, month: 1.75 });
    expect(earningsOf(undefined, now)).toEqual({ today: 0, month: 0 });
  });

  it.each([
    [0, '$0.00'],
    [0.0042, '$0.0042'],
    [0.42, '$0.42'],
    [1234.5, '$1,234.50'],
  ])('%f earned reads %s', (amount, text) => expect(earnedText(amount)).toBe(text));

  it('switching on needs a signed-in user', async () => {
    const start = vi.fn(() => answer({ share: true }));
    desktop(true, {
      hosting_status: () => answer(),
      hosting_renderer: () => ({ sandboxed: true, blender: true }),
      hosting_start: start,
    });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(null).client);
    const toggle = await screen.findByRole('switch', { name: 'Share this GPU' });
    await waitFor(() => expect(toggle).toBeEnabled());
    await userEvent.click(toggle);
    expect(screen.getByRole('alert')).toHaveTextContent('Sign in first to share this GPU.');
    expect(start).not.toHaveBeenCalled();
  });

  it('switches on, follows the loop’s events with its earnings, and switches off', async () => {
    const now = new Date();
    vi.spyOn(globalThis, 'fetch').mockImplementation(async () =>
      jsonResponse({
        entries: [{ reason: 'render-earnings', at: now.toISOString(), deltaUsd: 0.42, sessionId: 'job_1' }],
      }),
    );
    const start = vi.fn(() => answer({ share: true, status: status({ state: 'registering' }) }));
    const stop = vi.fn(() => answer({ share: false, status: status({ state: 'stopping' }) }));
    const fake = desktop(true, {
      hosting_status: () => answer(),
      hosting_renderer: () => ({ sandboxed: false, blender: true, renderer: 'unsandboxed' }),
      hosting_start: start,
      hosting_stop: stop,
    });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    expect(
      await screen.findByText(
        'Renters’ scenes render here outside any sandbox, because the developer setting VELOTRIX_DEV_UNSANDBOXED_RENDER=1 is on.',
      ),
    ).toBeInTheDocument();
    expect(screen.queryByText(/\[UNSANDBOXED|dev fallback/)).toBeNull();
    expect(screen.getAllByText('Share this GPU')).toHaveLength(1);
    expect(screen.getByText('Sharing starts after 5 idle minutes')).toBeInTheDocument();
    const toggle = await screen.findByRole('switch', { name: 'Share this GPU' });
    await waitFor(() => expect(toggle).toBeEnabled());
    await userEvent.click(toggle);
    expect(start).toHaveBeenCalledWith(
      expect.objectContaining({ account: 'user-1', token: 'access-1', idleOnly: true, idleMinutes: 5 }),
    );
    expect(await screen.findByRole('switch', { name: 'Share this GPU' })).toBeChecked();
    expect(screen.getByRole('status', { name: 'Hosting state' })).toHaveTextContent('Registering this machine…');

    const finished = chunk({ finishedAt: Math.floor(now.getTime() / 1000) });
    act(() =>
      fake.emit(
        'hosting-status',
        status({
          state: 'waiting',
          recent: [finished],
          today: { chunks: 1, frames: 4 },
          month: { chunks: 3, frames: 12 },
        }),
      ),
    );
    expect(screen.getByRole('status', { name: 'Hosting state' })).toHaveTextContent('Waiting for work');
    expect(screen.getByText('01 of a renter’s job')).toBeInTheDocument();
    expect(screen.getByText('Delivered')).toBeInTheDocument();
    await waitFor(() => expect(screen.getByText('Delivered').closest('tr')).toHaveTextContent('$0.42'));
    const today = screen.getByLabelText('Today');
    expect(today).toHaveTextContent('1 chunk');
    expect(today).toHaveTextContent('4 frames');
    await waitFor(() => expect(today).toHaveTextContent('$0.42 earned'));
    expect(screen.getByLabelText('This month')).toHaveTextContent('12 frames');

    await userEvent.click(screen.getByRole('switch', { name: 'Share this GPU' }));
    expect(stop).toHaveBeenCalled();
    expect(await screen.findByRole('switch', { name: 'Share this GPU' })).not.toBeChecked();
  });

  it('a switch left on shows as on, and turning idle-only off restarts the loop with the new rule', async () => {
    const start = vi.fn(() => answer({ share: true, idleOnly: false }));
    desktop(true, {
      hosting_status: () =>
        answer({
          share: true,
          idleMinutes: 9,
          status: status({ state: 'paused', reason: 'in-use', message: 'Idle first.' }),
        }),
      hosting_renderer: () => ({ sandboxed: true, blender: true }),
      hosting_start: start,
    });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    expect(await screen.findByRole('switch', { name: 'Share this GPU' })).toBeChecked();
    expect(screen.getByRole('spinbutton', { name: 'Minutes idle before taking work' })).toHaveValue(9);
    await userEvent.click(screen.getByRole('switch', { name: 'Render only while this machine is idle' }));
    expect(start).toHaveBeenCalledWith(expect.objectContaining({ idleOnly: false, idleMinutes: 9 }));
  });
});

describe('the last 30 days', () => {
  const daysAgo = (n: number) => {
    const d = new Date();
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() - n, 12).toISOString();
  };
  const native = { hosting_status: () => answer(), hosting_renderer: () => ({ sandboxed: true, blender: true }) };

  it('charts the ledger’s chunk earnings a day, with the figures as a table behind it', async () => {
    vi.spyOn(globalThis, 'fetch').mockImplementation(async () =>
      jsonResponse({
        entries: [
          { reason: 'render-earnings', at: daysAgo(0), deltaUsd: 0.1, sessionId: 'job_2', frames: 2 },
          { reason: 'render-earnings', at: daysAgo(0), deltaUsd: 0.2, sessionId: 'job_2', frames: 2 },
          { reason: 'render-job', at: daysAgo(0), deltaUsd: -5, sessionId: 'job_9' },
          { reason: 'render-earnings', at: daysAgo(3), deltaUsd: 0.0042, sessionId: 'job_1', frames: 1 },
          { reason: 'render-earnings', at: daysAgo(30), deltaUsd: 9, sessionId: 'job_0', frames: 90 },
        ],
      }),
    );
    desktop(true, native);
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    const chart = await screen.findByRole('figure', { name: 'Last 30 days: 5 frames, $0.30 earned, on 2 days' });
    expect(chart.querySelector('canvas')).not.toBeNull();
    const rows = within(chart).getAllByRole('row').slice(1);
    expect(rows).toHaveLength(30);
    expect(rows[29]).toHaveTextContent(/4\$0\.30$/);
    expect(rows[26]).toHaveTextContent(/1\$0\.0042$/);
    // Days without work are there, as zeros.
    expect(rows.filter((r) => /0\$0\.00$/.test(r.textContent ?? ''))).toHaveLength(28);
  });

  it('draws nothing while the ledger cannot be read', async () => {
    vi.spyOn(globalThis, 'fetch').mockImplementation(async () => jsonResponse({ error: 'no' }, 500));
    desktop(true, native);
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    expect(await screen.findByRole('status', { name: 'Hosting state' })).toBeInTheDocument();
    expect(screen.queryByRole('figure')).toBeNull();
  });

  it('the delivered-chunk notice is off until switched on, and stays as set for the account', async () => {
    desktop(true, native);
    const first = await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    const notify = await screen.findByRole('switch', { name: 'Notify me when a chunk is delivered' });
    expect(notify).not.toBeChecked();
    await userEvent.click(notify);
    expect(notify).toBeChecked();
    expect(JSON.parse(localStorage.getItem(DELIVERED_NOTICES_KEY) ?? '[]')).toEqual(['user-1']);
    first.unmount();

    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    const again = await screen.findByRole('switch', { name: 'Notify me when a chunk is delivered' });
    expect(again).toBeChecked();
    await userEvent.click(again);
    expect(JSON.parse(localStorage.getItem(DELIVERED_NOTICES_KEY) ?? '[]')).toEqual([]);
  });
});

describe('hosting across the program', () => {
  it.each([
    [
      'a failed chunk',
      status(),
      status({ recent: [chunk({ outcome: 'failed', error: 'render: Blender crashed' })] }),
      'Chunk 01 (frames 1–4) failed',
    ],
    [
      'a removal',
      status(),
      status({ state: 'error', removed: true, message: 'removed: 403 Forbidden' }),
      'This machine was removed from work',
    ],
    ['a delivered chunk', status(), status({ recent: [chunk()] }), null],
    [
      'a delivered chunk, for a host who asked',
      status(),
      status({ recent: [chunk()] }),
      'Chunk 01 (frames 1–4) delivered',
      'tell',
    ],
    ['the same delivery again', status({ recent: [chunk()] }), status({ recent: [chunk()] }), null, 'tell'],
    [
      'the same failure again',
      status({ recent: [chunk({ outcome: 'failed' })] }),
      status({ state: 'waiting', recent: [chunk({ outcome: 'failed' })] }),
      null,
    ],
    ['a removal already told', status({ removed: true }), status({ removed: true }), null],
  ] as const)('%s', (_name, before, after, title, delivered?: 'tell' | 'quiet') => {
    expect(noticeOf(before, after, delivered)?.title ?? null).toBe(title);
  });

  it('tells of a delivered chunk once the host switched it on, from the next chunk on', async () => {
    const fake = installBridge();
    const shellCall = vi.fn(async () => null);
    const calls = { status: vi.fn(async () => answer()), start: vi.fn() };
    const off = connectHostingNotices(
      calls,
      'user-1',
      (e, h) => window.velotrix!.listen(e, h as (p: unknown) => void),
      shellCall,
    );
    await waitFor(() => expect(calls.status).toHaveBeenCalled());
    await act(async () => {});
    fake.emit('hosting-status', status({ recent: [chunk({ chunkSk: '0000' })] }));
    expect(shellCall).not.toHaveBeenCalled();
    localStorage.setItem(DELIVERED_NOTICES_KEY, JSON.stringify(['someone-else']));
    fake.emit('hosting-status', status({ recent: [chunk({ chunkSk: '0001' })] }));
    expect(shellCall).not.toHaveBeenCalled();
    localStorage.setItem(DELIVERED_NOTICES_KEY, JSON.stringify(['someone-else', 'user-1']));
    fake.emit(
      'hosting-status',
      status({ recent: [chunk({ chunkSk: '0002', unitStart: 9, unitEnd: 9, frames: 1, sceneName: 'city.blend' })] }),
    );
    expect(shellCall).toHaveBeenCalledWith('notification.send', {
      id: 'hosting-job_1-0002',
      title: 'Chunk 03 (frames 9–9) delivered',
      body: '1 frame of city.blend rendered and handed in.',
      target: 'hosting',
    });
    off();
  });

  it('sends the notice through the window, pointing at the host screen', async () => {
    const fake = installBridge();
    const shellCall = vi.fn(async () => null);
    const calls = { status: vi.fn(async () => answer()), start: vi.fn() };
    const off = connectHostingNotices(
      calls,
      'user-1',
      (e, h) => window.velotrix!.listen(e, h as (p: unknown) => void),
      shellCall,
    );
    await waitFor(() => expect(calls.status).toHaveBeenCalled());
    await act(async () => {});
    // A loop of the account signed in before, still ending, is not this account's news.
    fake.emit('hosting-status', { ...status({ recent: [chunk({ outcome: 'failed' })] }), account: 'someone-else' });
    expect(shellCall).not.toHaveBeenCalled();
    fake.emit('hosting-status', status({ recent: [chunk({ outcome: 'failed', error: 'render: out of memory' })] }));
    expect(shellCall).toHaveBeenCalledWith('notification.send', {
      id: 'hosting-job_1-0000',
      title: 'Chunk 01 (frames 1–4) failed',
      body: 'render: out of memory',
      target: 'hosting',
    });
    off();
  });

  it.each([
    ['left on', answer({ share: true, idleOnly: false, idleMinutes: 7 }), 'tok', [['user-1', 'tok', false, 7]]],
    ['left off', answer({ share: false }), 'tok', []],
    ['closed', answer({ open: false, share: true }), 'tok', []],
    ['signed out', answer({ share: true }), null, []],
  ] as const)('a switch %s at start', async (_name, a, token, starts) => {
    const calls = { status: vi.fn(async () => a), start: vi.fn(async () => a) };
    await resumeHosting(calls, 'user-1', token);
    expect(calls.status.mock.calls).toEqual(token ? [['user-1']] : []);
    expect(calls.start.mock.calls).toEqual(starts);
  });
});

describe('when to share', () => {
  const TWO_CARDS: SystemReport = {
    ...REPORT,
    gpus: [CARD, { ...CARD, name: 'NVIDIA RTX A4000', vramMb: 16376 }],
  };

  /** Hosting open with `stored` rules; hosting_rules answers with what it was given, or refuses. */
  async function panel(stored: Partial<HostingAnswer>, report = REPORT, refusal?: string) {
    let kept = answer(stored);
    const rules = vi.fn((args?: object) => {
      if (refusal) throw refusal;
      const { account: _account, ...given } = args as Record<string, unknown>;
      kept = { ...kept, ...given };
      return kept;
    });
    desktop(
      true,
      {
        hosting_status: () => kept,
        hosting_renderer: () => ({ sandboxed: true, blender: true }),
        hosting_rules: rules,
      },
      report,
    );
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    const battery = await screen.findByRole('switch', { name: 'Pause while on battery' });
    await waitFor(() => expect(battery).toBeEnabled());
    return { rules, battery };
  }

  const NIGHTS = { mon: ['22:00-08:00'], tue: ['06:00-08:00', '18:00-23:00'] };

  it('switching the battery pause sends the whole rules for the signed-in account', async () => {
    const { rules, battery } = await panel({ schedule: NIGHTS, pauseOnBattery: true, gpus: [1] }, TWO_CARDS);
    expect(battery).toBeChecked();
    await userEvent.click(battery);
    expect(rules).toHaveBeenCalledWith({ schedule: NIGHTS, pauseOnBattery: false, gpus: [1], account: 'user-1' });
    expect(battery).not.toBeChecked();
  });

  it('is on by default and shares any time where the native side says nothing', async () => {
    const { battery } = await panel({});
    expect(battery).toBeChecked();
    expect(screen.getByRole('radio', { name: 'Any time' })).toBeChecked();
    expect(screen.queryByRole('combobox', { name: 'Monday' })).toBeNull();
  });

  it('editing a day sends the schedule, other days and their several spans kept', async () => {
    const { rules } = await panel({ schedule: NIGHTS, pauseOnBattery: true, gpus: [] });
    expect(screen.getByRole('radio', { name: 'Only at these hours' })).toBeChecked();
    expect(screen.getByRole('combobox', { name: 'Tuesday' })).toHaveValue('kept');
    expect(screen.getByText('06:00–08:00, 18:00–23:00')).toBeInTheDocument();
    expect(screen.getByRole('combobox', { name: 'Wednesday' })).toHaveValue('none');

    fireEvent.change(screen.getByLabelText('Monday to'), { target: { value: '07:30' } });
    expect(rules).toHaveBeenLastCalledWith({
      schedule: { mon: ['22:00-07:30'], tue: ['06:00-08:00', '18:00-23:00'] },
      pauseOnBattery: true,
      gpus: [],
      account: 'user-1',
    });

    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Sunday' }), 'all');
    expect(rules).toHaveBeenLastCalledWith(
      expect.objectContaining({
        schedule: { mon: ['22:00-07:30'], tue: ['06:00-08:00', '18:00-23:00'], sun: ['00:00-24:00'] },
      }),
    );

    // The same time at both ends is no span: said, and nothing sent.
    const calls = rules.mock.calls.length;
    fireEvent.change(screen.getByLabelText('Monday from'), { target: { value: '07:30' } });
    expect(screen.getByRole('alert')).toHaveTextContent('Monday: the hours start and end at the same time');
    expect(rules).toHaveBeenCalledTimes(calls);

    await userEvent.click(screen.getByRole('radio', { name: 'Any time' }));
    expect(rules).toHaveBeenLastCalledWith(expect.objectContaining({ schedule: null }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows why the native side refused the rules and keeps the stored ones', async () => {
    const { rules, battery } = await panel(
      { pauseOnBattery: true },
      REPORT,
      'the hosting settings name too many cards',
    );
    await userEvent.click(battery);
    expect(rules).toHaveBeenCalledTimes(1);
    expect(await screen.findByRole('alert')).toHaveTextContent('the hosting settings name too many cards');
    expect(battery).toBeChecked();
  });

  it('another account signing in edits its own hours, not the last one’s', async () => {
    const rules = vi.fn((args?: object) => answer(args as Partial<HostingAnswer>));
    desktop(true, {
      hosting_status: (args?: object) =>
        (args as { account: string }).account === 'user-1' ? answer({ schedule: NIGHTS }) : answer({ schedule: null }),
      hosting_renderer: () => ({ sandboxed: true, blender: true }),
      hosting_rules: rules,
    });
    const auth = fakeAuthClient(fakeSession());
    await renderWithAuth(<SystemScreen />, auth.client);
    expect(await screen.findByRole('combobox', { name: 'Monday' })).toHaveValue('hours');

    await act(async () => auth.emit('SIGNED_IN', fakeSession(fakeUser({ id: 'user-2' }), 'access-2')));
    const limited = await screen.findByRole('radio', { name: 'Only at these hours' });
    await waitFor(() => expect(limited).not.toBeChecked());
    await userEvent.click(limited);
    const all = ['00:00-24:00'];
    expect(rules).toHaveBeenLastCalledWith(
      expect.objectContaining({
        account: 'user-2',
        schedule: { mon: all, tue: all, wed: all, thu: all, fri: all, sat: all, sun: all },
      }),
    );
  });

  it('offers the cards only on a machine with two or more', async () => {
    await panel({});
    expect(screen.queryByRole('group', { name: 'Cards to share' })).toBeNull();
    cleanup();

    const { rules } = await panel({ gpus: [] }, TWO_CARDS);
    const cards = screen.getByRole('group', { name: 'Cards to share' });
    const first = within(cards).getByRole('checkbox', { name: 'GPU 0 · NVIDIA GeForce RTX 4090' });
    const second = within(cards).getByRole('checkbox', { name: 'GPU 1 · NVIDIA RTX A4000' });
    expect(first).toBeChecked();
    expect(second).toBeChecked();
    await userEvent.click(first);
    expect(rules).toHaveBeenLastCalledWith(expect.objectContaining({ gpus: [1] }));
    // The last card shared stays: no work at all is the main switch's.
    await userEvent.click(second);
    expect(screen.getByRole('alert')).toHaveTextContent('Keep at least one card shared');
    expect(rules).toHaveBeenCalledTimes(1);
    await userEvent.click(first);
    expect(rules).toHaveBeenLastCalledWith(expect.objectContaining({ gpus: [] }));
  });
});

describe('start at login', () => {
  /** Hosting open; the login entry held in `system`, changed by hosting_start_at_login unless it refuses. */
  async function panel(startAtLogin: boolean, refusal?: string) {
    const system = { startAtLogin };
    const change = vi.fn((args?: object) => {
      if (refusal) throw refusal;
      system.startAtLogin = (args as { on: boolean }).on;
      return { ...system };
    });
    desktop(true, {
      hosting_status: () => answer(),
      hosting_renderer: () => ({ sandboxed: true, blender: true }),
      hosting_start_at_login_status: () => ({ ...system }),
      hosting_start_at_login: change,
    });
    await renderWithAuth(<SystemScreen />, fakeAuthClient(fakeSession()).client);
    const login = await screen.findByRole('switch', { name: 'Start Velotrix at login' });
    await waitFor(() => expect(login).toBeEnabled());
    return { login, change };
  }

  it.each([true, false])('shows what the system holds (%s) and switches it', async (initially) => {
    const { login, change } = await panel(initially);
    expect((login as HTMLInputElement).checked).toBe(initially);
    await userEvent.click(login);
    expect(change).toHaveBeenCalledWith({ on: !initially });
    await waitFor(() => expect((login as HTMLInputElement).checked).toBe(!initially));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('says why a change failed and keeps showing what the system holds', async () => {
    const { login, change } = await panel(false, 'start at login: Permission denied (os error 13)');
    await userEvent.click(login);
    expect(change).toHaveBeenCalledWith({ on: true });
    expect(await screen.findByRole('alert')).toHaveTextContent('Permission denied (os error 13)');
    await waitFor(() => expect(login).toBeEnabled());
    expect(login).not.toBeChecked();
  });
});
