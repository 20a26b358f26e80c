import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SessionsProvider, LOCAL_SESSIONS_KEY } from '../state/sessions';
import { LIMITS_KEY } from '../state/rentals/limits';
import { RentalsGuard } from '../state/rentals/RentalsGuard';
import { deferred, fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { stubMarket, type MarketCall } from '../test/market';
import { demoAiService } from './ai/aiService';
import { archTag, gpuNameFor, memoryText, storagePerHr, storageText } from './ai/catalogue';
import { AiScreen } from './AiScreen';

const OFFER = {
  offerId: 'offer-1',
  gpu: 'RTX 4090',
  numGpus: 2,
  vramMb: 24564,
  cpuCores: 16,
  cpuName: 'EPYC',
  ramMb: 65536,
  region: ', Germany',
  buyerPerHrUsd: 0.6,
  reliability: 0.9876,
  dlperf: 80.5,
  cudaMax: 12.4,
  netDownMbps: 900,
  netUpMbps: 500,
};

const flush = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });

function setLanguage(tag: string) {
  Object.defineProperty(navigator, 'language', { value: tag, configurable: true });
  Object.defineProperty(navigator, 'languages', { value: [tag], configurable: true });
}

async function renderScreen(route: (c: MarketCall) => Response | Promise<Response> | undefined, signedIn = true) {
  const m = stubMarket((c) => {
    const answer = route(c);
    if (answer) return answer;
    if (c.path === '/credits') return jsonResponse({ balanceUsd: 10 });
    if (c.path.startsWith('/sessions')) return jsonResponse({ sessions: [] });
    return undefined;
  });
  const { client } = fakeAuthClient(signedIn ? fakeSession() : null);
  await renderWithAuth(
    <SessionsProvider>
      <RentalsGuard>
        <AiScreen />
      </RentalsGuard>
    </SessionsProvider>,
    client,
    '/ai',
  );
  await flush();
  return m;
}

const search = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Search GPUs' }));
  await flush();
  await flush();
};

beforeEach(() => setLanguage('en-US'));
afterEach(() => vi.restoreAllMocks());

describe('display rules', () => {
  it.each([
    [2048, '2.0 TB'],
    [1000, '1 TB'],
    [1500, '1.5 TB'],
    [750, '750 GB'],
  ])('%i GB reads %s', (gb, text) => expect(storageText(gb)).toBe(text));

  it.each([
    [24564, '24 GB'],
    [1024, '1 GB'],
    [1000, '1000 MB'],
  ])('%i MB reads %s', (mb, text) => expect(memoryText(mb)).toBe(text));

  it.each([
    ['NVIDIA L4', 'Ada'],
    ['Tesla T4', 'Tesla'],
    ['NVIDIA B200', 'Blackwell'],
    ['RTX 5090', 'Blackwell'],
    ['H100 SXM', 'Hopper'],
    ['RTX 4090', 'Ada'],
    ['A100 PCIE', 'Ampere'],
    ['RTX 2080 Ti', 'Turing'],
    ['Tesla V100', 'Volta'],
    ['Radeon VII', 'GPU'],
  ])('%s is tagged %s', (name, tag) => expect(archTag(name)).toBe(tag));

  it('prices storage by the hour', () => expect(storagePerHr(50)).toBeCloseTo(0.006849, 6));

  it.each([
    ['any', false, []],
    [
      'series:RTX 20 Series',
      false,
      ['RTX_2080_Ti', 'RTX_2080S', 'RTX_2080', 'RTX_2070S', 'RTX_2070', 'RTX_2060S', 'RTX_2060'],
    ],
    ['series:Nope', false, []],
    ['H100_SXM', false, 'H100_SXM'],
  ])('%s (trial %s) searches %j', (choice, trial, gpuName) => expect(gpuNameFor(choice, trial)).toEqual(gpuName));

  it('a trial "any" searches every RTX 50 and 40 model', () => {
    const names = gpuNameFor('any', true) as string[];
    expect(names).toHaveLength(17);
    expect(names[0]).toBe('RTX_5090');
    expect(names).toContain('RTX_4060_laptop');
  });
});

describe('the connect wizard', () => {
  it('shows the preview chip as every other screen does: grey, in the top bar', async () => {
    await renderScreen(() => undefined);
    const chip = screen.getByText('Preview build v0.1');
    expect(chip).not.toHaveClass('chip-accent');
    expect(chip.closest('.topbar')).not.toBeNull();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(/^Connect$/);
  });

  it('searches with the filters, region and disk, and shows the machine and its price', async () => {
    setLanguage('de-DE');
    const m = await renderScreen((c) =>
      c.path === '/gpu/search' ? jsonResponse({ matches: 12, matchesCapped: true, candidates: [OFFER] }) : undefined,
    );
    expect(screen.getByRole('combobox', { name: 'Region' })).toHaveDisplayValue(/\(your location\)$/);
    fireEvent.click(within(screen.getByRole('group', { name: 'Min VRAM' })).getByRole('button', { name: '24 GB+' }));
    fireEvent.click(
      within(screen.getByRole('group', { name: 'Max price / hr' })).getByRole('button', { name: '≤ $1.00' }),
    );
    fireEvent.click(screen.getByRole('button', { name: '2.0 TB' }));
    expect(screen.getByTestId('storage-value')).toHaveTextContent('2.0 TB');
    await search();
    const [call] = m.called('POST', '/gpu/search');
    expect(call.auth).toBe('Bearer access-1');
    expect(call.body).toEqual({ gpuName: [], region: 'DE', minVramMb: 24000, maxPrice: 1, minDiskGb: 2048 });
    expect(screen.getByText('12+ matching offers · cheapest per model shown')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /^2× RTX 4090/ })).toBeInTheDocument();
    expect(screen.getByText('✓ Germany')).toBeInTheDocument();
    expect(screen.getByText('98.8%')).toBeInTheDocument();
    expect(screen.getByText('≤ 12.4')).toBeInTheDocument();
    expect(screen.getByText('900↓ / 500↑')).toBeInTheDocument();
    expect(screen.getByTestId('storage-cost')).toHaveTextContent('$0.2805/hr');
    expect(screen.getByRole('button', { name: 'Connect → JupyterLab' })).toBeEnabled();
  });

  it('not signed in: no credits request, and an empty bearer token', async () => {
    const m = await renderScreen(
      (c) => (c.path === '/gpu/search' ? jsonResponse({ available: true, instance: OFFER }) : undefined),
      false,
    );
    expect(m.called('GET', '/credits')).toHaveLength(0);
    await search();
    expect(m.called('POST', '/gpu/search')[0].auth).toBe('Bearer ');
    expect(screen.getByRole('button', { name: /^2× RTX 4090/ })).toBeInTheDocument();
  });

  it('a trial user who chose the RTX 30 series falls back to any', async () => {
    const credits = deferred<Response>();
    const m = await renderScreen((c) => {
      if (c.path === '/credits') return credits.promise;
      if (c.path === '/gpu/search') return jsonResponse({ candidates: [] });
      return undefined;
    });
    fireEvent.change(screen.getByRole('combobox', { name: 'GPU' }), { target: { value: 'series:RTX 30 Series' } });
    credits.resolve(jsonResponse({ trialOnly: true, balanceUsd: 5 }));
    await flush();
    expect(
      screen.getByText('Your credits are trial credits — limited to consumer RTX 40/50 series GPUs.'),
    ).toBeInTheDocument();
    const gpu = screen.getByRole('combobox', { name: 'GPU' });
    expect(gpu).toHaveDisplayValue('Any consumer RTX 40/50 series GPU');
    expect(
      within(gpu)
        .getAllByRole('group')
        .map((g) => g.getAttribute('label')),
    ).toEqual(['RTX 50 Series', 'RTX 40 Series']);
    await search();
    expect((m.called('POST', '/gpu/search')[0].body!.gpuName as string[]).length).toBe(17);
    expect(
      screen.getByText('No GPU matched those filters in United States. Loosen them and search again.'),
    ).toBeInTheDocument();
  });

  it('offers alternatives from elsewhere when nothing matched', async () => {
    setLanguage('de-DE');
    await renderScreen((c) =>
      c.path === '/gpu/search'
        ? jsonResponse({ candidates: [], regionAlternatives: [{ ...OFFER, region: 'Japan' }] })
        : undefined,
    );
    fireEvent.change(screen.getByRole('combobox', { name: 'GPU' }), { target: { value: 'RTX_4060_laptop' } });
    await search();
    expect(screen.getByText('No RTX 4060 laptop in Germany. Available GPUs in Germany:')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /^2× RTX 4090/ }));
    expect(screen.getByText('Configure')).toBeInTheDocument();
  });

  it('a search that throws leaves nothing of the previous search behind', async () => {
    setLanguage('de-DE');
    let fail = false;
    await renderScreen((c) => {
      if (c.path !== '/gpu/search') return undefined;
      if (fail) return Promise.reject(new TypeError('Failed to fetch'));
      return jsonResponse({ candidates: [], regionAlternatives: [{ ...OFFER, region: 'Japan' }] });
    });
    await search();
    expect(screen.getByText(/Available GPUs in Germany:/)).toBeInTheDocument();
    fail = true;
    await search();
    expect(screen.queryByText(/Available GPUs in/)).toBeNull();
    expect(screen.queryByRole('button', { name: /^2× RTX 4090/ })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    [jsonResponse({ error: 'Too many searches' }, 429), 'Too many searches'],
    [jsonResponse({}, 500), 'Search failed. Try again.'],
  ])('a refused search shows its text', async (answer, text) => {
    await renderScreen((c) => (c.path === '/gpu/search' ? answer : undefined));
    await search();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
  });

  it('in the program offers detected editors first and launches into the session panel', async () => {
    installBridge({
      invoke: async (name) =>
        name === 'detect_editors'
          ? [
              { id: 'ssh', name: 'Terminal (SSH)', installed: true },
              { id: 'vscode', name: 'VS Code', installed: false },
              { id: 'cursor', name: 'Cursor', installed: true },
            ]
          : { ok: true },
    });
    await renderScreen((c) => {
      if (c.path === '/workstation/apps')
        return jsonResponse({ apps: [{ id: 'slicer', name: '3D Slicer', blurb: 'x' }] });
      if (c.path === '/gpu/search') return jsonResponse({ candidates: [OFFER] });
      if (c.path === '/sessions/start') return jsonResponse({ ok: true });
      if (c.path.startsWith('/sessions/nb-')) return jsonResponse({ status: 'provisioning' });
      return undefined;
    });
    await search();
    expect(screen.getByRole('button', { name: 'VS Code not installed' })).toBeDisabled();
    expect(screen.getByTitle('VS Code — not installed')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Blender' })).toBeNull();
    expect(screen.getByRole('button', { name: /3D Slicer/ })).toBeEnabled();
    fireEvent.click(screen.getByRole('button', { name: 'Connect → Cursor' }));
    await flush();
    await flush();
    expect(screen.getByText('Booting a RTX 4090 and attaching it to Cursor.')).toBeInTheDocument();
    const stored = JSON.parse(localStorage.getItem(LOCAL_SESSIONS_KEY) ?? '[]');
    expect(stored[0]).toMatchObject({
      app: 'cursor',
      appName: 'Cursor',
      mode: 'remote',
      kind: 'connect',
      gpu: 'RTX 4090',
      ratePerHrUsd: 0.6,
      diskGb: 50,
    });
  });

  it('the header follows the rental: no "Connecting" once it is up, and a failed attach is said', async () => {
    let attach: { ok: boolean; error?: string; sshAlias?: string } = { ok: false, error: 'cloudflared not found' };
    installBridge({
      invoke: async (name) =>
        name === 'detect_editors' ? [{ id: 'ssh', name: 'Terminal (SSH)', installed: true }] : attach,
    });
    await renderScreen((c) => {
      if (c.path === '/gpu/search') return jsonResponse({ candidates: [OFFER] });
      if (c.path === '/sessions/start') return jsonResponse({ ok: true });
      if (c.path.startsWith('/sessions/nb-'))
        return jsonResponse({
          status: 'ready',
          ready: true,
          tunnelUrl: 'https://t.example/x',
          ssh: { hostname: 'h', user: 'root', privateKey: 'KEY' },
        });
      return undefined;
    });
    await search();
    fireEvent.click(screen.getByRole('button', { name: 'Connect → Terminal (SSH)' }));
    for (let i = 0; i < 4; i++) await flush();
    expect(screen.queryByText('Connecting')).toBeNull();
    expect(screen.getByText('Not attached')).toBeInTheDocument();
    expect(screen.getByText('A RTX 4090 is running, but Terminal (SSH) could not attach.')).toBeInTheDocument();
    attach = { ok: true, sshAlias: 'velotrix-1' };
    fireEvent.click(screen.getByRole('button', { name: 'Reopen Terminal (SSH)' }));
    for (let i = 0; i < 2; i++) await flush();
    expect(screen.getByText('A RTX 4090 attached to Terminal (SSH).')).toBeInTheDocument();
  });

  it('takes an optional limit in the configure step and keeps it for the rental it starts', async () => {
    await renderScreen((c) => {
      if (c.path === '/gpu/search') return jsonResponse({ candidates: [OFFER] });
      if (c.path === '/sessions/start') return jsonResponse({ ok: true });
      if (c.path.startsWith('/sessions/nb-')) return jsonResponse({ status: 'provisioning' });
      return undefined;
    });
    await search();
    expect(screen.getByText('The limit acts only while Velotrix runs.')).toBeInTheDocument();
    fireEvent.change(screen.getByRole('combobox', { name: 'Limit' }), { target: { value: 'spend' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Release after spending ($)' }), { target: { value: '5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect → JupyterLab' }));
    await flush();
    await flush();
    const sessionId = JSON.parse(localStorage.getItem(LOCAL_SESSIONS_KEY) ?? '[]')[0].sessionId;
    expect(JSON.parse(localStorage.getItem(LIMITS_KEY) ?? '{}').limits).toEqual([
      { sessionId, kind: 'spend', amount: 5, cap: 5 },
    ]);
  });

  it('a workstation app launches into the workstation panel', async () => {
    await renderScreen((c) => {
      if (c.path === '/gpu/search') return jsonResponse({ candidates: [OFFER] });
      if (c.path === '/sessions/start') return jsonResponse({ ok: true });
      if (c.path.startsWith('/sessions/ws-')) return jsonResponse({ status: 'provisioning' });
      return undefined;
    });
    await search();
    fireEvent.click(screen.getByRole('button', { name: /Blender/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Launch Blender' }));
    await flush();
    await flush();
    expect(screen.getByText('Booting Blender on a RTX 4090 and streaming it to your browser.')).toBeInTheDocument();
    expect(JSON.parse(localStorage.getItem(LOCAL_SESSIONS_KEY) ?? '[]')[0]).toMatchObject({
      mode: 'workstation',
      kind: 'workstation',
      app: 'blender',
    });
  });
});

describe('the demo AI calculator', () => {
  it('splits a batch over four sellers, larger ranges first', async () => {
    const plan = await demoAiService.planBatch({ task: 'caption', unitCount: 10, costPerUnit: 1, budgetTotal: 100 });
    const chunks = plan.chunks as {
      chunkId: string;
      unitStart: number;
      unitEnd: number;
      sellerGpu: string;
      buyerCost: number;
      estSeconds: number;
    }[];
    expect(chunks.map((c) => [c.chunkId, c.unitStart, c.unitEnd])).toEqual([
      ['ai-c0', 1, 3],
      ['ai-c1', 4, 6],
      ['ai-c2', 7, 8],
      ['ai-c3', 9, 10],
    ]);
    // 3 units on a benchmark of 135: 16 × 3 × 100 / 135 seconds at 0.30 an hour, marked up by 1.4375.
    expect(chunks[0].estSeconds).toBeCloseTo(4800 / 135, 9);
    expect(chunks[0].buyerCost).toBeCloseTo(((0.3 * (4800 / 135)) / 3600) * 1.4375, 12);
    expect(plan).toMatchObject({ withinBudget: true, unassigned: 0, chunkCount: 4 });
  });

  it('quotes a notebook on the most reputable seller', async () => {
    const quote = await demoAiService.quoteNotebook({ hours: 2, minVramMb: 0 });
    expect(quote).toMatchObject({ sellerGpu: 'NVIDIA GeForce RTX 4090', available: true, sellerId: 'seller-01' });
    expect(quote.hourlyBuyer).toBeCloseTo(0.2875, 12);
    expect(quote.totalBuyer).toBeCloseTo(0.575, 12);
  });
});
