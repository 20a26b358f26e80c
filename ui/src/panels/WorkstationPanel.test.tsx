import { act, fireEvent, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { stubMarket, type MarketCall } from '../test/market';
import { WorkstationPanel, workstationProgress } from './WorkstationPanel';

const OFFER = { offerId: 'offer-1', gpu: 'RTX 4090', buyerPerHrUsd: 0.6 };
const WS = {
  streamUrl: 'https://stream.example/s/1',
  user: 'velotrix',
  password: 'p@ss/word-1234567890',
  controlUrl: 'https://ctl.example/w/1',
  controlToken: 'ctl-token',
};
const READY = { status: 'ready', ready: true, mode: 'workstation', gpu: 'RTX 4090', workstation: WS };

const flush = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function market(status: () => Response, other?: (c: MarketCall) => Response | undefined) {
  return stubMarket((call) => {
    const custom = other?.(call);
    if (custom) return custom;
    if (call.path === '/credits') return jsonResponse({ balanceUsd: 10 });
    if (call.path === '/sessions/start') return jsonResponse({ ok: true });
    if (call.path.endsWith('/end')) return jsonResponse({ ok: true, ended: true });
    if (call.method === 'GET' && call.path.startsWith('/sessions/')) return status();
    return undefined;
  });
}

async function renderPanel(app = 'blender') {
  const { client } = fakeAuthClient(fakeSession());
  const onDone = vi.fn();
  await renderWithAuth(
    <WorkstationPanel instance={OFFER} app={app} appName="Blender" diskGb={50} onDone={onDone} />,
    client,
  );
  await flush();
  return { onDone };
}

beforeEach(() => {
  vi.useFakeTimers();
  Object.defineProperty(navigator, 'languages', { value: ['en-US'], configurable: true });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('workstation progress', () => {
  it.each([
    [{ bootstrapStage: 'downloading-app', bootstrapPct: 42 }, 0, 'Downloading Blender… 42%'],
    [{ bootstrapStage: 'extracting-app', bootstrapPct: 60 }, 0, 'Unpacking Blender…'],
    [{ provisionStage: 'Reserving the host…' }, 0, 'Reserving the host…'],
    [{ status: 'provisioning' }, 100, 'Renting the GPU…'],
    [{}, 59, 'Booting the GPU desktop… (~1–2 min)'],
    [{}, 60, 'Starting Xorg + the streaming encoder on the GPU…'],
    [{}, 200, 'Still booting — a cold host is pulling the image. Hang tight…'],
  ])('%j at poll %i', (body, n, text) => expect(workstationProgress(body, 'Blender', n).text).toBe(text));
});

describe('WorkstationPanel', () => {
  it('starts a workstation rental with its hints', async () => {
    const m = market(() => jsonResponse({ status: 'provisioning' }));
    await renderPanel();
    expect(m.called('POST', '/sessions/start')[0].body).toMatchObject({
      sessionId: expect.stringMatching(/^ws-\d+$/),
      mode: 'workstation',
      app: 'blender',
      resolution: '3840x2160',
      diskGb: 50,
      offerId: 'offer-1',
    });
  });

  it('mounted twice, as development renders do, rents once and still goes live', async () => {
    vi.spyOn(window, 'open').mockReturnValue(null);
    let ready = false;
    const m = market(() => jsonResponse(ready ? READY : { status: 'provisioning' }));
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(
      <StrictMode>
        <WorkstationPanel instance={OFFER} app="blender" />
      </StrictMode>,
      client,
    );
    await flush();
    expect(m.called('POST', '/sessions/start')).toHaveLength(1);
    ready = true;
    await advance(1500);
    expect(screen.getByText('Desktop live')).toBeInTheDocument();
  });

  it('gives up after poll 900 and releases', async () => {
    const m = market(() => jsonResponse({ status: 'booting' }));
    await renderPanel();
    await advance(1500 * 900 - 10);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(0);
    await advance(1520);
    expect(m.calls.filter((c) => c.method === 'GET' && c.path.startsWith('/sessions/ws-'))).toHaveLength(901);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    expect(screen.getByRole('alert')).toHaveTextContent(
      "The GPU desktop didn't come online in time. The rental was released — try again.",
    );
  });

  it('reattaching a workstation that is already over shows it ended, without waiting for it', async () => {
    const m = market(() => jsonResponse({ status: 'ended', ready: false, mode: 'workstation', endReason: 'ended' }));
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<WorkstationPanel instance={OFFER} app="blender" existingSessionId="ws-5" />, client);
    await flush();
    expect(screen.getByText('Session ended')).toBeInTheDocument();
    expect(screen.getByText('Session ended. The GPU has been released.')).toBeInTheDocument();
    await advance(1500 * 3);
    expect(m.called('GET', '/sessions/ws-5')).toHaveLength(1);
  });

  it('opens the stream, hides the password and copies credentials', async () => {
    const bridge = installBridge({ invoke: async () => ({ ok: true }) });
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    market(() => jsonResponse(READY));
    await renderPanel();
    await flush();
    expect(bridge.bridge.invoke).toHaveBeenCalledWith('open_workstation_stream', {
      streamUrl: WS.streamUrl,
      user: 'velotrix',
      password: WS.password,
    });
    expect(screen.getByText('GPU desktop opened in your browser.')).toBeInTheDocument();
    expect(screen.getByText('Desktop live')).toBeInTheDocument();
    expect(screen.getByTestId('password')).toHaveTextContent('•'.repeat(16));
    fireEvent.click(screen.getByRole('button', { name: 'Show' }));
    expect(screen.getByTestId('password')).toHaveTextContent(WS.password);
    fireEvent.click(screen.getAllByRole('button', { name: 'Copy' })[1]);
    await flush();
    expect(writeText).toHaveBeenCalledWith(WS.password);
    expect(screen.getByText('Copied to clipboard')).toBeInTheDocument();
    await advance(1500);
    expect(screen.queryByText('Copied to clipboard')).toBeNull();
  });

  it('in a browser opens a tab with the credentials escaped into the address', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    market(() => jsonResponse(READY));
    await renderPanel();
    await flush();
    expect(open).toHaveBeenCalledWith(
      'https://velotrix:p%40ss%2Fword-1234567890@stream.example/s/1',
      '_blank',
      'noopener',
    );
    expect(screen.getByText('Opened the GPU desktop in a new tab.')).toBeInTheDocument();
  });

  it('refuses a project of the wrong type before any request', async () => {
    const bridge = installBridge({
      invoke: async () => ({ ok: true }),
      shell: async () => 'C:\\Users\\ada\\scene.BLEND1',
    });
    const m = market(() => jsonResponse(READY));
    await renderPanel();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Open .blend' }));
    await flush();
    expect(bridge.bridge.shell).toHaveBeenCalledWith(
      'dialog.open',
      expect.objectContaining({ filters: [{ name: 'Blender project', extensions: ['blend'] }] }),
    );
    expect(screen.getByText('Choose a .blend file.')).toBeInTheDocument();
    expect(m.calls.filter((c) => c.path.endsWith('/project-upload-url'))).toHaveLength(0);
  });

  it('uploads a project and asks the workstation to open it', async () => {
    const bridge = installBridge({
      invoke: async (name) => (name === 'transfer_upload' ? { ok: true, bytes: 10 } : { ok: true }),
      shell: async () => 'C:\\Users\\ada\\Scene.Blend',
    });
    const m = market(
      () => jsonResponse(READY),
      (c) => {
        if (c.path.endsWith('/project-upload-url'))
          return jsonResponse({ uploadUrl: 'https://up.example/x', downloadUrl: 'https://down.example/x' });
        if (c.path === '/w/1/open') return jsonResponse({ ok: true });
        return undefined;
      },
    );
    await renderPanel();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Open .blend' }));
    await flush();
    await flush();
    expect(m.calls.find((c) => c.path.endsWith('/project-upload-url'))!.body).toEqual({ name: 'Scene.Blend' });
    expect(bridge.bridge.invoke).toHaveBeenCalledWith('transfer_upload', {
      srcPath: 'C:\\Users\\ada\\Scene.Blend',
      url: 'https://up.example/x',
    });
    const open = m.calls.find((c) => c.path === '/w/1/open')!;
    expect(open.auth).toBe('Bearer ctl-token');
    expect(open.body).toEqual({ downloadUrl: 'https://down.example/x', name: 'Scene.Blend' });
    expect(screen.getByText('Project uploaded. Blender is restarting with it now…')).toBeInTheDocument();
  });

  it('has no project button for an app without a project type', async () => {
    market(() => jsonResponse(READY));
    vi.spyOn(window, 'open').mockReturnValue(null);
    await renderPanel('unreal');
    await flush();
    expect(screen.queryByRole('button', { name: /^Open \./ })).toBeNull();
  });
});

describe('leaving before the desktop is ready', () => {
  it('Cancel while the start is under way releases the GPU its late answer rented', async () => {
    let answerStart!: (r: Response) => void;
    const m = market(
      () => jsonResponse({ status: 'provisioning' }),
      (c) =>
        c.path === '/sessions/start' ? (new Promise<Response>((res) => (answerStart = res)) as never) : undefined,
    );
    const { onDone } = await renderPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    answerStart(jsonResponse({ ok: true }));
    await flush();
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    expect(screen.getByRole('status')).toHaveTextContent('Start cancelled. The GPU was released before it was used.');
    expect(m.calls.filter((c) => c.method === 'GET' && c.path.startsWith('/sessions/ws-'))).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onDone).toHaveBeenCalled();
  });

  it('shows a small rate per minute with four digits', async () => {
    market(
      () => jsonResponse(READY),
      (c) => (c.path === '/sessions/start' ? jsonResponse({ ok: true, ratePerHrUsd: 0.15 }) : undefined),
    );
    await renderPanel();
    expect(screen.getByText(/Billed by the second \(~\$0\.0025\/min\)\./)).toBeInTheDocument();
  });
});
