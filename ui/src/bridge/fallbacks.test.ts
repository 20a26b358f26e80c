import { describe, expect, it, vi } from 'vitest';
import { estimateEarnings, openExternal, scanSystem } from '.';
import { installBridge } from '../test/fakes';
import { estimateInPage } from './fallbacks';

describe('in-page estimate', () => {
  it.each([
    // vendor, name, hours, demand, early, rate/hr, monthly, score, note
    ['nvidia', 'NVIDIA GeForce RTX 4090', 8, 2, false, 0.2, 48, 67, 'Directional estimate, not a guarantee.'],
    [
      'nvidia',
      'NVIDIA GeForce RTX 4070 Ti SUPER',
      30,
      3,
      true,
      0.261,
      225.504,
      40,
      'Directional estimate, not a guarantee.',
    ],
    [
      'amd',
      'AMD Radeon RX 7900 XTX',
      0.5,
      1,
      false,
      0.0495,
      1.188,
      30,
      'AMD cards earn less because most render jobs prefer NVIDIA.',
    ],
    // Rows past the first eighteen are not known in the page.
    [
      'amd',
      'AMD Radeon RX 6900 XT',
      10,
      2,
      false,
      0.03,
      9,
      10,
      'AMD cards earn less because most render jobs prefer NVIDIA.',
    ],
    ['nvidia', 'NVIDIA GeForce GTX 1080', 12, 2, false, 0.08, 28.8, 27, 'Directional estimate, not a guarantee.'],
  ] as const)('%s %s', (vendor, name, idleHours, demand, earlyBird, rate, monthly, score, note) => {
    const e = estimateInPage({ vendor, name, idleHours, demand, earlyBird });
    expect(e.eligible).toBe(true);
    expect(e.ratePerHr).toBeCloseTo(rate, 9);
    expect(e.monthly).toBeCloseTo(monthly, 9);
    expect(e.monthlyLow).toBeCloseTo(monthly * 0.65, 9);
    expect(e.monthlyHigh).toBeCloseTo(monthly * 1.35, 9);
    expect(e.score).toBe(score);
    expect(e.note).toBe(note);
  });

  it.each([
    ['apple', "Apple GPUs can't run the render path yet."],
    ['intel', "Intel GPUs can't run the render path yet."],
  ])('%s is not eligible', (vendor, note) => {
    expect(estimateInPage({ vendor, name: 'x', idleHours: 12, demand: 2, earlyBird: true })).toEqual({
      eligible: false,
      ratePerHr: 0,
      monthly: 0,
      monthlyLow: 0,
      monthlyHigh: 0,
      score: 0,
      note,
    });
  });
});

describe('scan and estimate', () => {
  it('use the sample report and the page estimate in a plain browser', async () => {
    const report = await scanSystem();
    expect(report.gpus[0]).toMatchObject({ name: 'NVIDIA GeForce RTX 4070', vramMb: 12282, source: 'mock' });
    expect(report).toMatchObject({ cpuCores: 8, cpuThreads: 16, ramMb: 32768, osVersion: 'Windows 11 Pro' });
  });

  it('call the backend commands inside the program', async () => {
    const shell = installBridge({ invoke: async (name) => ({ name }) });
    await scanSystem();
    await estimateEarnings({ vendor: 'nvidia', name: 'RTX 4090', idleHours: 8, demand: 2, earlyBird: false });
    expect(shell.bridge.invoke).toHaveBeenNthCalledWith(1, 'scan_system', {});
    expect(shell.bridge.invoke).toHaveBeenNthCalledWith(2, 'estimate_earnings', {
      vendor: 'nvidia',
      name: 'RTX 4090',
      idleHours: 8,
      demand: 2,
      earlyBird: false,
    });
  });
});

describe('openExternal in a plain browser', () => {
  it.each(['javascript:alert(1)', 'file:///etc/passwd', 'not a url'])('refuses %s', async (url) => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await expect(openExternal(url)).rejects.toThrow(/Refusing to open/);
    expect(open).not.toHaveBeenCalled();
  });

  it('opens web pages in a new tab, and uses the opener inside the program', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openExternal('https://pay.example/c/1');
    expect(open).toHaveBeenCalledWith('https://pay.example/c/1', '_blank', 'noopener');
    const shell = installBridge();
    await openExternal('https://pay.example/c/2');
    expect(shell.bridge.shell).toHaveBeenCalledWith('opener.open', { url: 'https://pay.example/c/2' });
  });
});
