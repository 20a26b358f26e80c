import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { EarningsEstimate, EstimateArgs, GpuInfo, SystemReport } from '../bridge';
import { deferred, fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { readinessChecks, SystemScreen, vramText } from './SystemScreen';

function card(overrides: Partial<GpuInfo> = {}): GpuInfo {
  return {
    name: 'NVIDIA GeForce RTX 4090',
    vendor: 'nvidia',
    vramMb: 24564,
    driver: '551.86',
    renderCapable: true,
    source: 'nvidia-smi',
    ...overrides,
  };
}

function report(gpus: GpuInfo[], ramMb = 32768): SystemReport {
  return {
    gpus,
    cpuBrand: 'AMD Ryzen 9 7950X',
    cpuCores: 16,
    cpuThreads: 32,
    ramMb,
    os: 'windows',
    osVersion: 'Windows 11 Pro',
    renderCapable: gpus.some((g) => g.renderCapable),
  };
}

function estimate(monthly: number): EarningsEstimate {
  return {
    eligible: true,
    ratePerHr: 0.3,
    monthly,
    monthlyLow: monthly * 0.65,
    monthlyHigh: monthly * 1.35,
    score: 67,
    note: 'N2',
  };
}

describe('vramText and readiness checks', () => {
  it.each([
    [24564, '24.0 GB'],
    [8192, '8 GB'],
    [0, '—'],
  ])('%i MiB shows %s', (mb, text) => expect(vramText(mb)).toBe(text));

  it.each([
    [
      'render-ready card with plenty of memory',
      report([card()], 16384),
      [
        [true, 'NVIDIA GPU with CUDA — render-ready'],
        [true, '24 GB VRAM — handles most scenes'],
        [true, 'Driver detected — 551.86'],
        [true, '16 GB RAM — plenty'],
      ],
    ],
    [
      'small AMD card without a driver, tight memory',
      report(
        [card({ name: 'AMD Radeon RX 6600', vendor: 'amd', vramMb: 6144, driver: '', renderCapable: false })],
        12288,
      ),
      [
        [false, "AMD Radeon RX 6600 can't run the render path yet — NVIDIA needed"],
        [false, '6 GB VRAM — light scenes only'],
        [false, '12 GB RAM — tight for big scenes'],
      ],
    ],
    [
      'no card',
      report([], 8192),
      [
        [false, 'No GPU detected'],
        [false, '8 GB RAM — tight for big scenes'],
      ],
    ],
    [
      'unknown VRAM skips the VRAM check',
      report([card({ vramMb: 0, driver: '' })], 16384),
      [
        [true, 'NVIDIA GPU with CUDA — render-ready'],
        [true, '16 GB RAM — plenty'],
      ],
    ],
  ] as const)('%s', (_name, r, expected) => {
    expect(readinessChecks(r).map((c) => [c.pass, c.label])).toEqual(expected);
  });
});

describe('SystemScreen', () => {
  it('keeps only the newest estimate when answers arrive out of order', async () => {
    const answers: Array<{ args: EstimateArgs; answer: ReturnType<typeof deferred<EarningsEstimate>> }> = [];
    installBridge({
      invoke: async (name, args) => {
        if (name === 'scan_system') return report([card()]);
        const answer = deferred<EarningsEstimate>();
        answers.push({ args: args as EstimateArgs, answer });
        return answer.promise;
      },
    });
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<SystemScreen />, client);
    await screen.findByText('Detected components');
    await waitFor(() => expect(answers).toHaveLength(1));
    expect(answers[0].args).toEqual({
      vendor: 'nvidia',
      name: 'NVIDIA GeForce RTX 4090',
      idleHours: 12,
      demand: 2,
      earlyBird: true,
    });

    fireEvent.change(screen.getAllByRole('slider')[1], { target: { value: '3' } });
    await waitFor(() => expect(answers).toHaveLength(2));
    expect(answers[1].args.demand).toBe(3);

    await act(async () => answers[1].answer.resolve(estimate(200)));
    expect(screen.getByText('$200')).toBeInTheDocument();
    await act(async () => answers[0].answer.resolve(estimate(100)));
    expect(screen.queryByText('$100')).toBeNull();
    expect(screen.getByText('$200')).toBeInTheDocument();
    expect(screen.getByText('432 hrs')).toBeInTheDocument();
    expect(screen.getByText('Busy')).toBeInTheDocument();
  });

  it('shows the sample machine in a plain browser, with one card and no card selector', async () => {
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<SystemScreen />, client);
    expect(await screen.findByText('NVIDIA GeForce RTX 4070')).toBeInTheDocument();
    expect(screen.getByText('12.0 GB')).toBeInTheDocument();
    expect(screen.getByText('8C / 16T')).toBeInTheDocument();
    expect(screen.queryByLabelText('Graphics card')).toBeNull();
    fireEvent.change(screen.getAllByRole('slider')[0], { target: { value: '1' } });
    expect(await screen.findByText('1 hr')).toBeInTheDocument();
    expect(await screen.findByText('1.5× early-bird')).toBeInTheDocument();
  });

  it('offers another try after a failed scan', async () => {
    let fail = true;
    installBridge({
      invoke: async (name) => {
        if (name !== 'scan_system') return estimate(10);
        if (fail) throw 'nvidia-smi crashed';
        return report([card()]);
      },
    });
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<SystemScreen />, client);
    expect(await screen.findByText('Couldn’t read your hardware.')).toBeInTheDocument();
    expect(screen.getByText('nvidia-smi crashed')).toBeInTheDocument();
    fail = false;
    await userEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(await screen.findByText('Detected components')).toBeInTheDocument();
  });

  it('interest needs a signed-in session and shows the service error', async () => {
    const fetchMock = vi.spyOn(globalThis, 'fetch');
    const { client } = fakeAuthClient(null);
    await renderWithAuth(<SystemScreen />, client);
    await userEvent.click(await screen.findByRole('button', { name: "I'm interested in sharing" }));
    expect(screen.getByRole('alert')).toHaveTextContent('Sign in first to register interest.');
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    [jsonResponse({ error: 'Already registered' }, 409), 'Already registered'],
    [new Response('<html>', { status: 500 }), "Couldn't record interest."],
  ])('interest failure %#', async (response, message) => {
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(response);
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<SystemScreen />, client);
    await userEvent.click(await screen.findByRole('button', { name: "I'm interested in sharing" }));
    expect(await screen.findByRole('alert')).toHaveTextContent(message);
    expect(screen.getByRole('button', { name: "I'm interested in sharing" })).toBeEnabled();
  });

  it('registers interest with the first card and the OS', async () => {
    const fetchMock = vi.spyOn(globalThis, 'fetch').mockResolvedValue(jsonResponse({ ok: true }));
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<SystemScreen />, client);
    await userEvent.click(await screen.findByRole('button', { name: "I'm interested in sharing" }));
    expect(await screen.findByText('We’ll be in touch when payouts open.')).toBeInTheDocument();
    expect(screen.getByText("You're on the list")).toBeInTheDocument();
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toMatch(/\/interest\/share$/);
    expect(init.headers).toMatchObject({ authorization: 'Bearer access-1' });
    expect(JSON.parse(init.body as string)).toEqual({ gpu: 'NVIDIA GeForce RTX 4070', os: 'windows' });
  });
});
