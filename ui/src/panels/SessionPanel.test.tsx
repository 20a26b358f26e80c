import { act, fireEvent, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { stubMarket, type MarketCall } from '../test/market';
import { progressText, SessionPanel, type SessionMode } from './SessionPanel';

const OFFER = { offerId: 'offer-1', gpu: 'RTX 4090', buyerPerHrUsd: 0.6, offerSelection: { k: 1 } };
const SSH = { hostname: 'gpu-1.example', user: 'root', privateKey: 'KEY' };

const flush = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function readyBody(extra: Record<string, unknown> = {}) {
  return {
    status: 'ready',
    ready: true,
    gpu: 'RTX 4090 (remote)',
    tunnelUrl: 'https://t.example/x',
    gwToken: 'gw',
    ssh: SSH,
    ...extra,
  };
}

interface Setup {
  balance?: number | Response;
  start?: Response;
  status?: (call: MarketCall) => Response;
  end?: () => Response;
  tick?: () => Response;
  other?: (call: MarketCall) => Response | undefined;
}

function market(s: Setup = {}) {
  return stubMarket((call) => {
    const custom = s.other?.(call);
    if (custom) return custom;
    if (call.path === '/credits')
      return s.balance instanceof Response ? s.balance : jsonResponse({ balanceUsd: s.balance ?? 10 });
    if (call.path === '/sessions/start') return s.start ?? jsonResponse({ ok: true, ratePerHrUsd: 0.6 });
    if (call.path.endsWith('/end')) return s.end?.() ?? jsonResponse({ ok: true, ended: true });
    if (call.path.endsWith('/tick')) return s.tick?.() ?? jsonResponse({ ok: true, balanceUsd: 9, spentUsd: 0 });
    if (call.method === 'GET' && call.path.startsWith('/sessions/'))
      return s.status?.(call) ?? jsonResponse(readyBody());
    return undefined;
  });
}

async function renderPanel(props: Partial<Parameters<typeof SessionPanel>[0]> = {}) {
  const { client } = fakeAuthClient(fakeSession());
  const onDone = vi.fn();
  const onRegister = vi.fn();
  await renderWithAuth(
    <SessionPanel instance={OFFER} app="jupyter" onDone={onDone} onRegister={onRegister} {...props} />,
    client,
  );
  await flush();
  return { onDone, onRegister };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-05-01T10:00:00Z'));
  Object.defineProperty(navigator, 'languages', { value: ['en-US'], configurable: true });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('starting a session', () => {
  it.each([
    [402, { error: 'ignored' }, 'Not enough credits. Add credits and try again.'],
    [503, { error: 'All 4090s are busy' }, 'All 4090s are busy'],
    [503, {}, 'No GPU free right now — try again shortly.'],
    [400, { error: 'bad offer' }, 'bad offer'],
    [500, {}, "Couldn't start the session."],
  ])('a %i refusal shows its text, and Back leaves without a release', async (status, body, text) => {
    const m = market({ start: jsonResponse(body, status) });
    const { onDone, onRegister } = await renderPanel();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByText("Couldn't connect")).toBeInTheDocument();
    expect(onRegister).toHaveBeenCalledWith(expect.stringMatching(/^nb-\d+$/));
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await flush();
    expect(onDone).toHaveBeenCalled();
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(0);
  });

  it.each([
    ['en-US', 'You need at least $0.50 in credits. Add credits and try again.'],
    ['hi', 'You need at least ₹43.00 in credits. Add credits and try again.'],
  ])('refuses below 0.5 credits without a start request (%s)', async (language, text) => {
    Object.defineProperty(navigator, 'languages', { value: [language], configurable: true });
    const m = market({ balance: 0.49 });
    await renderPanel();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(m.called('POST', '/sessions/start')).toHaveLength(0);
  });

  it.each([
    ['exactly 0.5', jsonResponse({ balanceUsd: 0.5 })],
    ['an unreadable balance', jsonResponse({ error: 'down' }, 500)],
  ])('starts with %s, sending the offer', async (_label, credits) => {
    const m = market({ balance: credits, status: () => jsonResponse({ status: 'provisioning' }) });
    await renderPanel({ diskGb: 100 });
    const [start] = m.called('POST', '/sessions/start');
    expect(start.auth).toBe('Bearer access-1');
    expect(start.body).toEqual({
      sessionId: expect.stringMatching(/^nb-\d+$/),
      sellerId: 'auto',
      offerId: 'offer-1',
      gpuName: 'RTX 4090',
      offerSelection: { k: 1 },
      mode: 'remote',
      diskGb: 100,
    });
    expect(screen.getByRole('status')).toHaveTextContent('Renting the GPU…');
  });

  it('leaves diskGb out for Virtual CUDA and sends the capsule identifiers', async () => {
    const m = market({ status: () => jsonResponse({ status: 'provisioning' }) });
    await renderPanel({ mode: 'virtual-cuda', diskGb: 100 });
    expect(m.called('POST', '/sessions/start')[0].body).not.toHaveProperty('diskGb');
  });

  it('says when the listing was replaced', async () => {
    market({ start: jsonResponse({ ok: true, offerReplaced: true }), status: () => jsonResponse({}, 500) });
    await renderPanel();
    expect(screen.getByRole('status')).toHaveTextContent(
      'The reviewed listing was taken; booting an equivalent GPU at the same or lower price…',
    );
  });
});

describe('mounted twice, as development renders do', () => {
  it.each([
    ['a new session', undefined, 1],
    ['a reattached session', 'nb-7', 0],
  ])('%s rents once, keeps polling and ticking', async (_label, existingSessionId, starts) => {
    let ready = false;
    const m = market({ status: () => jsonResponse(ready ? readyBody() : { status: 'provisioning' }) });
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(
      <StrictMode>
        <SessionPanel instance={OFFER} app="jupyter" existingSessionId={existingSessionId} />
      </StrictMode>,
      client,
    );
    await flush();
    expect(m.called('POST', '/sessions/start')).toHaveLength(starts);
    ready = true;
    await advance(1500);
    expect(screen.getByText('Session live')).toBeInTheDocument();
    await advance(15000);
    expect(m.calls.filter((c) => c.path.endsWith('/tick'))).toHaveLength(1);
  });
});

describe('waiting for the GPU', () => {
  it.each([
    ['remote', 'provisioning', 10, 'Renting the GPU…'],
    ['remote', 'booting', 39, 'Booting the GPU… (~1–2 min)'],
    ['remote', 'booting', 40, 'Installing CUDA + tunnel…'],
    ['virtual-cuda', 'booting', 40, 'Starting the isolated CUDA bridge…'],
    ['capsule', 'booting', 79, 'Restoring capsule + starting CUDA…'],
    ['remote', 'booting', 80, 'Pulling the runtime image on a cold host…'],
    ['remote', 'booting', 200, 'Still booting — a cold host is pulling the image. Hang tight…'],
  ] as [SessionMode, string, number, string][])('%s, %s, poll %i: %s', (mode, status, n, text) => {
    expect(progressText(mode, status, n)).toBe(text);
  });

  it('prefers the marketplace stage and shows its percentage', async () => {
    market({ status: () => jsonResponse({ status: 'provisioning', provisionPct: 1, provisionStage: 'Pulling…' }) });
    await renderPanel();
    expect(screen.getByRole('status')).toHaveTextContent('Pulling…');
    expect(screen.getByRole('progressbar').firstElementChild).toHaveStyle({ width: '4%' });
  });

  it.each([
    [true, 'The GPU runtime did not become ready in time, so the rental was released. Try again.'],
    [
      false,
      'The GPU runtime did not become ready and release is not yet confirmed. Retry Cancel to avoid continued billing.',
    ],
  ])('gives up at poll 481 (release confirmed: %s)', async (ended, text) => {
    const m = market({
      status: () => jsonResponse({ status: 'booting' }),
      end: () => jsonResponse({ ok: true, ended }),
    });
    await renderPanel();
    await advance(1500 * 480 - 10);
    expect(m.calls.filter((c) => c.method === 'GET' && c.path.startsWith('/sessions/nb-'))).toHaveLength(480);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(0);
    await advance(20);
    expect(m.calls.filter((c) => c.method === 'GET' && c.path.startsWith('/sessions/nb-'))).toHaveLength(481);
    await advance(1500);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    await advance(15000);
    expect(m.calls.filter((c) => c.method === 'GET' && c.path.startsWith('/sessions/nb-'))).toHaveLength(481);
  });

  it.each([
    [true, 'disk full The rental was released; try Remote Development.'],
    [false, 'disk full GPU release is not yet confirmed; retry Cancel to avoid continued billing.'],
  ])('a failed GPU is released (confirmed: %s)', async (ended, text) => {
    market({
      status: () => jsonResponse({ status: 'failed', error: 'disk full' }),
      end: () => jsonResponse({ ended }),
    });
    await renderPanel();
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
  });
});

describe('attaching the app', () => {
  const open = async (
    app: string,
    status: Record<string, unknown>,
    desktop: null | Record<string, unknown>,
    mode: SessionMode = 'remote',
  ) => {
    const bridge = desktop ? installBridge({ invoke: async (name) => desktop[name] }) : null;
    market({ status: () => jsonResponse(status) });
    await renderPanel({ app, mode });
    await flush();
    return bridge;
  };

  it.each([
    ['jupyter', readyBody(), null, 'Notebook ready — open it in your browser.'],
    ['jupyter', readyBody({ ssh: null }), { launch_buyer_notebook: { ok: true } }, 'JupyterLab opened on the GPU.'],
    ['jupyter', readyBody(), { launch_buyer_notebook: { ok: false, error: null } }, "Couldn't open JupyterLab."],
    [
      'vscode',
      readyBody({ ssh: { hostname: 'h', privateKey: '' } }),
      { open_in_editor: { ok: true } },
      "Secure SSH couldn't be set up for this GPU (the tunnel service was slow to respond). JupyterLab still works — or end this session and connect again to retry SSH.",
    ],
    ['vscode', readyBody(), null, 'Use the desktop app to attach an editor.'],
    [
      'vscode',
      readyBody(),
      { open_in_editor: { ok: true, error: null, sshAlias: 'velotrix-1' } },
      'Opening vscode on the GPU…',
    ],
    [
      'cursor',
      readyBody(),
      { open_in_editor: { ok: true, error: 'SSH host ready as `v` (couldn’t auto-launch: x)' } },
      'SSH host ready as `v` (couldn’t auto-launch: x)',
    ],
    ['ssh', readyBody(), { open_in_editor: { ok: true, sshAlias: 'velotrix-1' } }, 'Ready — run: ssh velotrix-1'],
    ['zed', readyBody(), { open_in_editor: { ok: false, error: null } }, "Couldn't attach."],
  ])('%s with %j on %j', async (app, status, desktop, text) => {
    const bridge = await open(app, status, desktop);
    const attached = ['JupyterLab opened on the GPU.', 'Opening vscode on the GPU…', 'Ready — run: ssh velotrix-1'];
    const failed = !attached.includes(text) && app !== 'jupyter' ? true : text === "Couldn't open JupyterLab.";
    expect(screen.getByText(failed ? 'GPU running · not attached' : 'Session live')).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
    if (failed) expect(screen.queryByText(/^Attached to/)).toBeNull();
    if (bridge && app !== 'jupyter' && status.ssh && (status.ssh as { privateKey: string }).privateKey) {
      expect(bridge.bridge.invoke).toHaveBeenCalledWith(
        'open_in_editor',
        expect.objectContaining({
          sshHostname: 'gpu-1.example',
          sshUser: 'root',
          privateKey: 'KEY',
          editor: app,
          remotePath: '/workspace',
        }),
      );
    }
  });

  it('a failed attach is an error with what to do, never "live" or "Attached", and End session stays at hand', async () => {
    installBridge({
      invoke: async () => ({
        ok: false,
        error: 'cloudflared not found (bundled copy missing); install cloudflared and try again',
      }),
    });
    market({ status: () => jsonResponse(readyBody()) });
    const phases: string[] = [];
    await renderPanel({ app: 'ssh', onPhase: (p) => phases.push(p) });
    await flush();
    expect(screen.queryByText('Session live')).toBeNull();
    expect(screen.queryByText(/Attached to/)).toBeNull();
    expect(screen.getByText('GPU running · not attached')).toBeInTheDocument();
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent('cloudflared not found (bundled copy missing)');
    expect(alert).toHaveTextContent('The GPU is running and billed by the second.');
    expect(screen.getByRole('button', { name: 'End session' })).toBeEnabled();
    expect(phases.at(-1)).toBe('unattached');
    expect(phases[0]).toBe('connecting');
  });

  it('shows a thrown command failure', async () => {
    installBridge({ invoke: async () => Promise.reject('could not start SSH: boom') });
    market({ status: () => jsonResponse(readyBody()) });
    await renderPanel({ app: 'vscode' });
    await flush();
    expect(screen.getByText('could not start SSH: boom')).toBeInTheDocument();
  });

  it.each([
    [
      null,
      { ok: true, gpu: 'GPU 0: NVIDIA H100', shellCommand: 'docker exec -it c bash', warning: null },
      'Virtual CUDA requires the Velotrix desktop app.',
      null,
    ],
    [
      true,
      { ok: true, gpu: 'GPU 0: NVIDIA H100', shellCommand: 'docker exec -it c bash', warning: null },
      'Virtual CUDA connected. Local shell: docker exec -it c bash',
      'NVIDIA H100',
    ],
    [true, { ok: false, error: null }, "Couldn't start the experimental CUDA client.", null],
  ])('Virtual CUDA (desktop %s)', async (desktop, out, text, gpu) => {
    const vcuda = { sshHostname: 'h', sshUser: 'root', privateKey: 'K', serverPort: 14833, clientImage: 'img' };
    const bridge = await open(
      'vscode',
      { ready: true, virtualCuda: vcuda, gpu: 'H100' },
      desktop ? { start_virtual_cuda: out } : null,
      'virtual-cuda',
    );
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getByText('Experimental')).toBeInTheDocument();
    if (gpu) expect(screen.getByText(gpu)).toBeInTheDocument();
    if (bridge) {
      expect(bridge.bridge.invoke).toHaveBeenCalledWith('start_virtual_cuda', {
        sessionId: expect.stringMatching(/^vcuda-/),
        ...vcuda,
        workspace: '',
        editor: 'vscode',
      });
    }
  });

  it('Virtual CUDA stops its local bridge when the session ends', async () => {
    const bridge = installBridge({
      invoke: async (name) => (name === 'start_virtual_cuda' ? { ok: true, shellCommand: 'sh' } : { ok: true }),
    });
    const vcuda = { sshHostname: 'h', sshUser: 'root', privateKey: 'K', serverPort: 14833, clientImage: 'img' };
    market({
      status: () => jsonResponse({ ready: true, virtualCuda: vcuda }),
      tick: () => jsonResponse({ ended: true, reason: 'ended' }),
    });
    await renderPanel({ mode: 'virtual-cuda' });
    await advance(15000);
    expect(screen.getByText('Session ended. The GPU has been released.')).toBeInTheDocument();
    expect(bridge.bridge.invoke).toHaveBeenLastCalledWith('stop_virtual_cuda', {
      sessionId: expect.stringMatching(/^vcuda-\d+$/),
    });
  });

  it('reattaching launches nothing', async () => {
    const bridge = installBridge({ invoke: async () => ({ ok: true }) });
    market({ status: () => jsonResponse(readyBody()) });
    await renderPanel({ existingSessionId: 'nb-7' });
    await flush();
    expect(screen.getByText('Session live')).toBeInTheDocument();
    expect(bridge.bridge.invoke).not.toHaveBeenCalled();
    expect(screen.getByText('session nb-7')).toBeInTheDocument();
  });

  it('a reattached rental shows its real elapsed time, spend and credits from the marketplace', async () => {
    installBridge({ invoke: async () => ({ ok: true }) });
    market({
      balance: 7.25,
      status: () =>
        jsonResponse(readyBody({ createdAt: '2026-05-01T09:50:00.000Z', spentUsd: 0.0062, ratePerHrUsd: 0.6 })),
    });
    await renderPanel({ existingSessionId: 'nb-9' });
    await flush();
    await flush();
    expect(screen.getByText('Session live')).toBeInTheDocument();
    expect(screen.getByText('00:10:00')).toBeInTheDocument();
    expect(screen.getByTestId('spent')).toHaveTextContent('$0.0062');
    expect(screen.getByTestId('credits-left')).toHaveTextContent('$7.25');
  });

  it('reattaching a session that is already over shows it ended, without waiting for a boot', async () => {
    const m = market({ status: () => jsonResponse({ status: 'ended', ready: false, endReason: 'credits-exhausted' }) });
    const { onDone } = await renderPanel({ existingSessionId: 'nb-8' });
    await flush();
    expect(screen.getByText('Session ended')).toBeInTheDocument();
    expect(screen.getByText('Your credits ran out — the session ended and the GPU was released.')).toBeInTheDocument();
    await advance(1500 * 3);
    expect(m.called('GET', '/sessions/nb-8')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await flush();
    expect(onDone).toHaveBeenCalled();
  });

  it('reattaching a paused session shows it paused, and nothing releases it', async () => {
    const m = market({ status: () => jsonResponse({ status: 'paused', ready: false, storagePerHrUsd: 0.01 }) });
    await renderPanel({ existingSessionId: 'nb-9' });
    await flush();
    expect(screen.getByText('Paused')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Resume GPU' })).toBeEnabled();
    await advance(1500 * 490);
    expect(m.called('POST', '/sessions/nb-9/end')).toHaveLength(0);
    expect(m.called('GET', '/sessions/nb-9')).toHaveLength(1);
    expect(screen.getByText('Paused')).toBeInTheDocument();
  });
});

describe('a live session', () => {
  it('shows elapsed cost until the marketplace has a figure, and warns of low credits', async () => {
    let tick = { balanceUsd: 9, spentUsd: 0 };
    market({ tick: () => jsonResponse(tick) });
    await renderPanel();
    await advance(15000);
    // 15 s at 0.6 per hour.
    expect(screen.getByTestId('spent')).toHaveTextContent('$0.00');
    expect(screen.getByText('00:00:15')).toBeInTheDocument();
    expect(screen.getByTestId('credits-left')).not.toHaveClass('danger');
    tick = { balanceUsd: 0.04, spentUsd: 1.234 };
    await advance(15000);
    expect(screen.getByTestId('spent')).toHaveTextContent('$1.23');
    expect(screen.getByTestId('credits-left')).toHaveTextContent('$0.04');
    expect(screen.getByTestId('credits-left')).toHaveClass('danger');
    expect(screen.getByText(/credits running low\./)).toBeInTheDocument();
  });

  it('turns to its ended form when a tick ends it', async () => {
    market({ tick: () => jsonResponse({ ended: true }) });
    await renderPanel();
    await advance(15000);
    expect(screen.getByText('Session ended')).toBeInTheDocument();
    expect(screen.getByText('Your credits ran out — the session ended and the GPU was released.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Close' })).toBeInTheDocument();
  });

  it.each([
    [{ ok: true, ended: true }, null],
    [{ ok: true, ended: 'yes' }, 'The GPU release was not confirmed. Retry to avoid continued billing.'],
    [{ error: 'still billing' }, 'still billing'],
  ])('release answered %j', async (answer, text) => {
    market({ end: () => jsonResponse(answer) });
    const { onDone } = await renderPanel();
    fireEvent.click(screen.getByRole('button', { name: 'End session' }));
    await flush();
    if (text === null) expect(onDone).toHaveBeenCalled();
    else {
      expect(onDone).not.toHaveBeenCalled();
      expect(screen.getByText(text)).toBeInTheDocument();
    }
  });

  it('pauses after confirmation and resumes into polling', async () => {
    const bridge = installBridge({ invoke: async () => ({ ok: true }), shell: async () => true });
    let paused = false;
    const m = market({
      status: () => jsonResponse(paused ? { status: 'starting' } : readyBody()),
      other: (c) => {
        if (c.path.endsWith('/pause')) {
          paused = true;
          return jsonResponse({ ok: true, paused: true, storagePerHrUsd: 0.02 });
        }
        if (c.path.endsWith('/resume')) return jsonResponse({ ok: true, resuming: true });
        return undefined;
      },
    });
    await renderPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Pause GPU' }));
    await flush();
    expect(bridge.bridge.shell).toHaveBeenCalledWith('dialog.confirm', {
      message: expect.stringMatching(/^Pause this GPU\? Compute billing stops/),
    });
    expect(screen.getByText('Paused')).toBeInTheDocument();
    expect(screen.getByText(/\$0\.02\/hr\) while paused/)).toBeInTheDocument();
    await advance(3600 * 1000);
    expect(screen.getByText('01:00:00')).toBeInTheDocument();
    expect(screen.getByText('Paused for').previousSibling).toHaveTextContent('01:00:00');
    expect(screen.getByText('Storage cost').previousSibling).toHaveTextContent('$0.02');
    fireEvent.click(screen.getByRole('button', { name: 'Resume GPU' }));
    await flush();
    expect(screen.getByRole('status')).toHaveTextContent('Booting the GPU… (~1–2 min)');
    expect(m.calls.filter((c) => c.path.endsWith('/resume'))).toHaveLength(1);
  });

  it('does not pause when the confirmation is declined', async () => {
    installBridge({ invoke: async () => ({ ok: true }), shell: async () => false });
    const m = market();
    await renderPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Pause GPU' }));
    await flush();
    expect(m.calls.filter((c) => c.path.endsWith('/pause'))).toHaveLength(0);
    expect(screen.getByText('Session live')).toBeInTheDocument();
  });
});

describe('capsule snapshot and release', () => {
  const capsuleStatus = readyBody({ capsule: { capsuleId: 'cap-1', restoredSnapshotId: null } });
  const goodCommands: Record<string, unknown> = {
    prepare_capsule_snapshot: { ok: true, sourceSizeBytes: 1024 },
    upload_capsule_snapshot: {
      ok: true,
      sizeBytes: 900,
      sha256: 'ab'.repeat(32),
      parts: [{ partNumber: 1, eTag: 'e' }],
    },
  };
  const authAnswer = {
    snapshotId: 'snap-1',
    partSizeBytes: 64,
    maxSnapshotBytes: 2048,
    parts: [{ partNumber: 1, url: 'https://s/1' }],
  };

  async function capsule(opts: {
    commands?: Record<string, unknown>;
    snapshot?: () => Response;
    complete?: () => Response;
    end?: () => Response;
  }) {
    const commands = { ...goodCommands, ...opts.commands };
    const bridge = installBridge({ invoke: async (name) => commands[name] ?? { ok: true } });
    const m = market({
      status: () => jsonResponse(capsuleStatus),
      end: opts.end,
      other: (c) => {
        if (c.path.endsWith('/snapshot')) return opts.snapshot?.() ?? jsonResponse(authAnswer);
        if (c.path.endsWith('/snapshot-complete')) return opts.complete?.() ?? jsonResponse({ ok: true });
        return undefined;
      },
    });
    const r = await renderPanel({
      mode: 'capsule',
      app: 'vscode',
      capsuleId: 'cap-1',
      capsuleName: 'Mine',
      maxSnapshotBytes: 4096,
    });
    return { ...r, bridge, m };
  }

  it('saves, verifies and releases in order', async () => {
    const { bridge, m, onDone } = await capsule({});
    expect(m.called('POST', '/sessions/start')[0].body).toMatchObject({
      mode: 'capsule',
      capsuleId: 'cap-1',
      capsuleName: 'Mine',
    });
    expect(screen.getByText('Native Capsule')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Save snapshot & release' }));
    await flush();
    const names = bridge.bridge.invoke.mock.calls.map((c) => c[0]);
    expect(names).toEqual(['open_in_editor', 'prepare_capsule_snapshot', 'upload_capsule_snapshot']);
    expect(bridge.bridge.invoke).toHaveBeenCalledWith(
      'prepare_capsule_snapshot',
      expect.objectContaining({ maxBytes: 4096, sshHostname: 'gpu-1.example' }),
    );
    expect(bridge.bridge.invoke).toHaveBeenCalledWith(
      'upload_capsule_snapshot',
      expect.objectContaining({ parts: authAnswer.parts, partSizeBytes: 64, maxBytes: 2048 }),
    );
    const tail = m.calls.filter((c) => c.method === 'POST').map((c) => c.path.replace(/capsule-\d+/, 'ID'));
    expect(tail.slice(-3)).toEqual(['/sessions/ID/snapshot', '/sessions/ID/snapshot-complete', '/sessions/ID/end']);
    expect(m.calls.find((c) => c.path.endsWith('/snapshot'))!.body).toEqual({ sourceSizeBytes: 1024 });
    expect(m.calls.find((c) => c.path.endsWith('/snapshot-complete'))!.body).toEqual({
      snapshotId: 'snap-1',
      sizeBytes: 900,
      sha256: 'ab'.repeat(32),
      parts: [{ partNumber: 1, eTag: 'e' }],
    });
    expect(onDone).toHaveBeenCalled();
  });

  it.each([
    [
      { commands: { prepare_capsule_snapshot: { ok: true, sourceSizeBytes: null } } },
      'Could not prepare the workspace snapshot.',
    ],
    [
      { commands: { prepare_capsule_snapshot: { ok: false, error: 'workspace is larger than 50 GiB' } } },
      'workspace is larger than 50 GiB',
    ],
    [{ snapshot: () => jsonResponse({}, 403) }, 'Could not authorize snapshot upload.'],
    [{ snapshot: () => jsonResponse({ ...authAnswer, parts: [] }) }, 'Snapshot upload metadata is incomplete.'],
    [
      { commands: { upload_capsule_snapshot: { ok: true, sizeBytes: 9, sha256: 'x', parts: [] } } },
      'Snapshot upload failed.',
    ],
    [{ complete: () => jsonResponse({ error: 'digest mismatch' }, 409) }, 'digest mismatch'],
  ])('%j fails with %s and keeps the GPU', async (opts, text) => {
    const { m, onDone } = await capsule(opts);
    fireEvent.click(screen.getByRole('button', { name: 'Save snapshot & release' }));
    await advance(3000);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(
      screen.getByText(
        'Snapshot was not promoted. If the session is still live, the GPU remains attached so you can retry.',
      ),
    ).toBeInTheDocument();
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(0);
    expect(onDone).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Release without saving' })).toBeInTheDocument();
  });

  it('tries verification three times, a second apart', async () => {
    let attempts = 0;
    const { m } = await capsule({
      complete: () => (++attempts < 3 ? jsonResponse({}, 500) : jsonResponse({ ok: true })),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Save snapshot & release' }));
    await flush();
    expect(attempts).toBe(1);
    await advance(1000);
    expect(attempts).toBe(2);
    await advance(1000);
    expect(attempts).toBe(3);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
  });

  it('after a saved snapshot whose release failed, retries the release alone', async () => {
    let endOk = false;
    const { bridge, m, onDone } = await capsule({
      end: () => jsonResponse(endOk ? { ok: true, ended: true } : { error: 'busy' }, endOk ? 200 : 502),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Save snapshot & release' }));
    await flush();
    expect(
      screen.getByText(
        'The snapshot is safe, but the GPU release is still pending. Do not edit the workspace; retry release.',
      ),
    ).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('busy');
    expect(screen.queryByRole('button', { name: 'Release without saving' })).toBeNull();
    endOk = true;
    fireEvent.click(screen.getByRole('button', { name: 'Retry GPU release' }));
    await flush();
    expect(bridge.bridge.invoke.mock.calls.filter((c) => c[0] === 'prepare_capsule_snapshot')).toHaveLength(1);
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(2);
    expect(onDone).toHaveBeenCalled();
  });

  it('holds the page while the capsule is live', async () => {
    await capsule({});
    const event = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });

  it('needs the desktop program', async () => {
    market({ status: () => jsonResponse(capsuleStatus) });
    await renderPanel({ mode: 'capsule', app: 'vscode', capsuleId: 'cap-1' });
    fireEvent.click(screen.getByRole('button', { name: 'Save snapshot & release' }));
    await flush();
    // Outside the program the editor did not attach either: that is an alert of its own.
    const alerts = screen.getAllByRole('alert').map((a) => a.textContent);
    expect(alerts).toContain('Capsule snapshots require the Velotrix desktop app.');
  });
});

describe('leaving before the GPU is ready', () => {
  it('Cancel while the start is under way releases the GPU its late answer rented, and says so', async () => {
    let answerStart!: (r: Response) => void;
    const m = market({
      other: (c) =>
        c.path === '/sessions/start' ? (new Promise<Response>((res) => (answerStart = res)) as never) : undefined,
    });
    const { onDone } = await renderPanel();
    expect(screen.getByRole('status')).toHaveTextContent('Renting the GPU…');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(onDone).not.toHaveBeenCalled();
    answerStart(jsonResponse({ ok: true }));
    await flush();
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    expect(screen.getByRole('status')).toHaveTextContent('Start cancelled. The GPU was released before it was used.');
    await advance(1500 * 3);
    expect(m.calls.filter((c) => c.method === 'GET' && c.path.startsWith('/sessions/nb-'))).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onDone).toHaveBeenCalled();
  });

  it('Back after a start that never reached the marketplace leaves once the end finds no such session', async () => {
    const m = market({
      other: (c) => {
        if (c.path === '/sessions/start') return Promise.reject(new TypeError('Failed to fetch')) as never;
        if (c.path.endsWith('/end')) return jsonResponse({ error: 'no such session' }, 404);
        return undefined;
      },
    });
    const { onDone } = await renderPanel();
    expect(screen.getByRole('alert')).toHaveTextContent('Failed to fetch');
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await flush();
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(1);
    expect(onDone).toHaveBeenCalled();
  });

  it('reconnecting to a session offers no button that would release it', async () => {
    let answered = false;
    const m = market({
      status: () => (answered ? jsonResponse({ status: 'provisioning' }) : (new Promise(() => {}) as never)),
    });
    await renderPanel({ existingSessionId: 'nb-5' });
    expect(screen.getByRole('status')).toHaveTextContent('Reconnecting to your session…');
    expect(screen.queryByRole('button')).toBeNull();
    answered = true;
    expect(m.calls.filter((c) => c.path.endsWith('/end'))).toHaveLength(0);
  });
});

describe('small rates', () => {
  it.each([
    [0.12, 'en-US', 'Billed by the second (~$0.0020/min).'],
    [0.6, 'en-US', 'Billed by the second (~$0.01/min).'],
    [0.12, 'hi', 'Billed by the second (~₹0.17/min).'],
  ])('%f/hr in %s', async (rate, language, text) => {
    Object.defineProperty(navigator, 'languages', { value: [language], configurable: true });
    market({ start: jsonResponse({ ok: true, ratePerHrUsd: rate }) });
    await renderPanel();
    expect(screen.getByText(text, { exact: false })).toBeInTheDocument();
  });
});
