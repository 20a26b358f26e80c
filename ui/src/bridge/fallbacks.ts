import type { EarningsEstimate, EstimateArgs, SystemReport } from './types';

// Shown in a plain browser, where the machine cannot be scanned.
export const SAMPLE_REPORT: SystemReport = {
  gpus: [
    {
      name: 'NVIDIA GeForce RTX 4070',
      vendor: 'nvidia',
      vramMb: 12282,
      driver: '552.22',
      renderCapable: true,
      source: 'mock',
    },
  ],
  cpuBrand: 'AMD Ryzen 7 5800X 8-Core Processor',
  cpuCores: 8,
  cpuThreads: 16,
  ramMb: 32768,
  os: 'windows',
  osVersion: 'Windows 11 Pro',
  renderCapable: true,
};

// The in-page approximation only knows the NVIDIA rows and the newer AMD ones.
const RATES: ReadonlyArray<readonly [string, number]> = [
  ['5090', 0.3],
  ['5080', 0.2],
  ['5070 ti', 0.16],
  ['5070', 0.13],
  ['4090', 0.2],
  ['4080', 0.15],
  ['4070 ti', 0.12],
  ['4070', 0.1],
  ['4060 ti', 0.07],
  ['4060', 0.05],
  ['3090', 0.12],
  ['3080', 0.1],
  ['3070', 0.07],
  ['3060 ti', 0.06],
  ['3060', 0.05],
  ['7900 xtx', 0.09],
  ['7900 xt', 0.07],
  ['7800 xt', 0.05],
];

export function estimateInPage(args: EstimateArgs): EarningsEstimate {
  if (args.vendor === 'apple' || args.vendor === 'intel') {
    const maker = args.vendor === 'apple' ? 'Apple' : 'Intel';
    return {
      eligible: false,
      ratePerHr: 0,
      monthly: 0,
      monthlyLow: 0,
      monthlyHigh: 0,
      score: 0,
      note: `${maker} GPUs can't run the render path yet.`,
    };
  }
  const name = args.name.toLowerCase();
  const row = RATES.find(([key]) => name.includes(key));
  const r = row ? row[1] : args.vendor === 'nvidia' ? 0.08 : 0.03;
  const factor = args.demand === 1 ? 0.55 : args.demand === 3 ? 1.45 : 1;
  const ratePerHr = r * factor * (args.earlyBird ? 1.5 : 1);
  const hours = Math.min(24, Math.max(1, args.idleHours));
  const utilisation = 0.6 + 0.2 * args.demand;
  const monthly = utilisation * (hours * 30) * ratePerHr;
  return {
    eligible: true,
    ratePerHr,
    monthly,
    monthlyLow: 0.65 * monthly,
    monthlyHigh: 1.35 * monthly,
    score: Math.min(100, Math.round((r / 0.3) * 100)),
    note:
      args.vendor === 'amd'
        ? 'AMD cards earn less because most render jobs prefer NVIDIA.'
        : 'Directional estimate, not a guarantee.',
  };
}
