import { screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { GpuInfo, SystemReport } from '../bridge';
import { fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { earningCard, EarnTab } from './EarnTab';

const intel: GpuInfo = {
  name: 'Intel UHD Graphics 770',
  vendor: 'intel',
  vramMb: 4095,
  driver: '',
  renderCapable: false,
  source: 'wmic',
};
const nvidia: GpuInfo = {
  name: 'NVIDIA GeForce RTX 3060',
  vendor: 'nvidia',
  vramMb: 12288,
  driver: '',
  renderCapable: true,
  source: 'wmic',
};
const amd: GpuInfo = {
  name: 'AMD Radeon RX 6600',
  vendor: 'amd',
  vramMb: 8192,
  driver: '',
  renderCapable: true,
  source: 'wmic',
};

function machine(gpus: GpuInfo[]): SystemReport {
  return {
    gpus,
    cpuBrand: 'cpu',
    cpuCores: 4,
    cpuThreads: 8,
    ramMb: 16384,
    os: 'windows',
    osVersion: '',
    renderCapable: false,
  };
}

/** Matches a paragraph by its whole text, bold parts included. */
function paragraph(text: RegExp) {
  return (_: string, el: Element | null) => el?.tagName === 'P' && text.test(el.textContent ?? '');
}

describe('EarnTab', () => {
  it.each([
    [[intel, nvidia], nvidia],
    [[amd, intel], amd],
    [[], null],
  ])('picks the card to estimate %#', (gpus, expected) => expect(earningCard(gpus)).toBe(expected));

  it('estimates the NVIDIA card even when an Intel one comes first', async () => {
    const shell = installBridge({
      invoke: async (name) =>
        name === 'scan_system'
          ? machine([intel, nvidia])
          : {
              eligible: true,
              ratePerHr: 0.15,
              monthly: 18,
              monthlyLow: 11.7,
              monthlyHigh: 24.3,
              score: 17,
              note: 'Estimate note.',
            },
    });
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<EarnTab />, client);
    expect(await screen.findByText('$12–$24')).toBeInTheDocument();
    expect(screen.getByText('NVIDIA GeForce RTX 3060').tagName).toBe('STRONG');
    expect(
      screen.getByText(paragraph(/^On your NVIDIA GeForce RTX 3060 at \$0\.15\/hr\. Estimate note\.$/)),
    ).toBeInTheDocument();
    expect(shell.bridge.invoke).toHaveBeenCalledWith('estimate_earnings', {
      vendor: 'nvidia',
      name: 'NVIDIA GeForce RTX 3060',
      idleHours: 8,
      demand: 2,
      earlyBird: true,
    });
  });

  it.each([
    [[intel], /Your Intel UHD Graphics 770 isn’t a strong earner yet — Intel GPUs can't run the render path yet\./],
    [[], /No shareable GPU detected on this machine\./],
  ])('explains a machine that cannot earn %#', async (gpus, text) => {
    installBridge({
      invoke: async (name, args) => {
        if (name === 'scan_system') return machine(gpus);
        const { estimateInPage } = await import('../bridge/fallbacks');
        return estimateInPage(args as never);
      },
    });
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<EarnTab />, client);
    expect(await screen.findByText(paragraph(text))).toBeInTheDocument();
  });

  it.each([
    ['open', true],
    ['not open', false],
  ])('with hosting %s, shows what the ledger says was earned', async (_name, open) => {
    const ledger = vi.spyOn(globalThis, 'fetch').mockImplementation(async () =>
      jsonResponse({
        entries: [
          { reason: 'render-earnings', at: '2026-05-01T10:00:00Z', deltaUsd: 0.0003, sessionId: 'job_1' },
          { reason: 'render-job', at: '2026-05-01T09:00:00Z', deltaUsd: -0.0008, sessionId: 'job_2' },
          { reason: 'render-earnings', at: '2026-05-01T08:00:00Z', deltaUsd: 0.42, sessionId: 'job_3' },
        ],
      }),
    );
    installBridge({ invoke: async (name) => (name === 'scan_system' ? machine([]) : null) });
    (window.velotrix as { hosting?: boolean }).hosting = open;
    const { client } = fakeAuthClient(fakeSession());
    await renderWithAuth(<EarnTab />, client);
    if (open) {
      expect(await screen.findByText('$0.42')).toBeInTheDocument();
      const table = screen.getByRole('table');
      expect(within(table).getAllByText('Chunk rendered here')).toHaveLength(2);
      expect(table).toHaveTextContent('+$0.0003');
      expect(screen.queryByText(/opens with the live network/)).toBeNull();
    } else {
      expect(await screen.findByText(/Your earnings ledger opens with the live network\./)).toBeInTheDocument();
      expect(screen.getByText('$0.00')).toBeInTheDocument();
      expect(ledger).not.toHaveBeenCalled();
    }
    delete (window as { velotrix?: unknown }).velotrix;
  });
});
