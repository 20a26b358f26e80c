// GPU models, filter choices and the display rules of the connect wizard.

export interface GpuModel {
  value: string;
  label: string;
}

export interface GpuGroup {
  name: string;
  models: GpuModel[];
}

function group(name: string, models: (string | [string, string])[]): GpuGroup {
  return {
    name,
    models: models.map((m) =>
      Array.isArray(m) ? { value: m[0], label: m[1] } : { value: m, label: m.replace(/_/g, ' ') },
    ),
  };
}

export const GPU_GROUPS: GpuGroup[] = [
  group('RTX 50 Series', ['RTX_5090', 'RTX_5080', 'RTX_5070_Ti', 'RTX_5070', 'RTX_5060_Ti', 'RTX_5060']),
  group('RTX 40 Series', [
    'RTX_4090D',
    'RTX_4090',
    'RTX_4080S',
    'RTX_4080',
    'RTX_4070S_Ti',
    'RTX_4070_Ti',
    'RTX_4070S',
    'RTX_4070',
    'RTX_4060_Ti',
    'RTX_4060',
    ['RTX_4060_laptop', 'RTX 4060 Laptop'],
  ]),
  group('RTX 30 Series', [
    'RTX_3090_Ti',
    'RTX_3090',
    'RTX_3080_Ti',
    'RTX_3080',
    'RTX_3070_Ti',
    'RTX_3070',
    ['RTX_3070_laptop', 'RTX 3070 Laptop'],
    'RTX_3060_Ti',
    'RTX_3060',
    ['RTX_3060_laptop', 'RTX 3060 Laptop'],
    'RTX_3050',
  ]),
  group('RTX 20 Series', ['RTX_2080_Ti', 'RTX_2080S', 'RTX_2080', 'RTX_2070S', 'RTX_2070', 'RTX_2060S', 'RTX_2060']),
  group('RTX PRO / Ada', [
    'RTX_PRO_6000_WS',
    'RTX_PRO_6000_S',
    'RTX_PRO_5000',
    'RTX_PRO_4500',
    'RTX_PRO_4000',
    ['RTX_6000Ada', 'RTX 6000 Ada'],
    ['RTX_5880Ada', 'RTX 5880 Ada'],
    ['RTX_5000Ada', 'RTX 5000 Ada'],
    ['RTX_4500Ada', 'RTX 4500 Ada'],
    ['RTX_4000Ada', 'RTX 4000 Ada'],
    ['RTX_2000Ada', 'RTX 2000 Ada'],
  ]),
  group('RTX A Series', ['RTX_A6000', 'RTX_A5000', 'RTX_A4500', 'RTX_A4000', 'RTX_A2000']),
  group('Data Center · Blackwell / Hopper', [
    'B200',
    'GH200_SXM',
    'H200_NVL',
    'H200',
    'H100_NVL',
    'H100_SXM',
    'H100_PCIE',
  ]),
  group('Data Center · Ampere / Ada', [
    'A100_SXM4',
    'A100_PCIE',
    'A100X',
    'A800_PCIE',
    'L40S',
    'L40',
    'L4',
    'A40',
    'A30',
    'A10',
    ['A10g', 'A10G'],
  ]),
  group('Data Center · Tesla', ['Tesla_V100', 'Tesla_T4', 'Tesla_P100', 'Tesla_P40', 'Tesla_P4']),
  group('GTX / Titan', [
    'Titan_RTX',
    'Titan_V',
    'Titan_Xp',
    'GTX_1660_Ti',
    'GTX_1660_S',
    'GTX_1660',
    'GTX_1650_S',
    'GTX_1650',
    'GTX_1080_Ti',
    'GTX_1080',
    'GTX_1070_Ti',
    'GTX_1070',
    'GTX_1060',
    'GTX_1050_Ti',
    'GTX_1050',
  ]),
  group('Quadro / CMP', [
    ['Q_RTX_4000', 'Quadro RTX 4000'],
    ['Q_RTX_5000', 'Quadro RTX 5000'],
    ['Q_RTX_6000', 'Quadro RTX 6000'],
    ['Q_RTX_8000', 'Quadro RTX 8000'],
    'Quadro_P2000',
    'Quadro_P4000',
    ['CMP_170HX', 'CMP 170HX'],
    ['CMP_50HX', 'CMP 50HX'],
  ]),
];

const TRIAL_GROUPS = new Set(['RTX 50 Series', 'RTX 40 Series']);

export function offeredGroups(trialOnly: boolean): GpuGroup[] {
  return trialOnly ? GPU_GROUPS.filter((g) => TRIAL_GROUPS.has(g.name)) : GPU_GROUPS;
}

/** Whether a GPU choice stays valid for a trial user. */
export function trialAllows(choice: string): boolean {
  if (choice === 'any') return true;
  const groups = offeredGroups(true);
  if (choice.startsWith('series:')) return groups.some((g) => g.name === choice.slice(7));
  return groups.some((g) => g.models.some((m) => m.value === choice));
}

/** The gpuName member of a search for a choice. */
export function gpuNameFor(choice: string, trialOnly: boolean): string | string[] {
  if (choice === 'any') return trialOnly ? offeredGroups(true).flatMap((g) => g.models.map((m) => m.value)) : [];
  if (choice.startsWith('series:')) {
    const found = GPU_GROUPS.find((g) => g.name === choice.slice(7));
    return found ? found.models.map((m) => m.value) : [];
  }
  return choice;
}

export interface Choice<T> {
  label: string;
  value: T;
}

export const VRAM_CHOICES: Choice<number>[] = [
  { label: 'Any', value: 0 },
  { label: '12 GB+', value: 12000 },
  { label: '16 GB+', value: 16000 },
  { label: '24 GB+', value: 24000 },
  { label: '48 GB+', value: 48000 },
  { label: '80 GB+', value: 80000 },
  { label: '96 GB+', value: 96000 },
  { label: '140 GB+', value: 140000 },
  { label: '180 GB+', value: 180000 },
];
export const CPU_CHOICES: Choice<number>[] = [
  { label: 'Any', value: 0 },
  { label: '8+', value: 8 },
  { label: '16+', value: 16 },
  { label: '32+', value: 32 },
  { label: '64+', value: 64 },
];
export const RAM_CHOICES: Choice<number>[] = [
  { label: 'Any', value: 0 },
  { label: '16 GB+', value: 16000 },
  { label: '32 GB+', value: 32000 },
  { label: '64 GB+', value: 64000 },
  { label: '128 GB+', value: 128000 },
];
export const PRICE_CHOICES: Choice<number>[] = [
  { label: '≤ $0.40', value: 0.4 },
  { label: '≤ $0.60', value: 0.6 },
  { label: '≤ $1.00', value: 1 },
  { label: '≤ $2.00', value: 2 },
  { label: '≤ $5.00', value: 5 },
  { label: '≤ $10.00', value: 10 },
  { label: 'Any', value: 99 },
];
export const RELIABILITY_CHOICES: Choice<number>[] = [
  { label: 'Any', value: 0 },
  { label: '95%+', value: 0.95 },
  { label: '99%+', value: 0.99 },
];
export const REGION_CHOICES: Choice<string>[] = [
  { label: 'Any', value: 'any' },
  { label: 'Asia', value: 'asia' },
  { label: 'Europe', value: 'europe' },
  { label: 'Americas', value: 'americas' },
];

export const STORAGE_STEPS = [20, 50, 100, 150, 200, 300, 400, 500, 750, 1000, 1500, 2048];
export const STORAGE_PRESETS = [50, 100, 200, 500, 1000, 2048];

export function nearestStep(gb: number): number {
  let index = 0;
  STORAGE_STEPS.forEach((step, i) => {
    if (Math.abs(step - gb) < Math.abs(STORAGE_STEPS[index] - gb)) index = i;
  });
  return index;
}

export function memoryText(mb: number): string {
  return mb >= 1024 ? `${Math.round(mb / 1024)} GB` : `${mb} MB`;
}

export function storageText(gb: number): string {
  if (gb < 1000) return `${gb} GB`;
  return `${gb % 1000 === 0 ? gb / 1000 : (gb / 1000).toFixed(1)} TB`;
}

export function regionText(region: unknown): string {
  const text = typeof region === 'string' ? region.replace(/^[\s,]+/, '') : '';
  return text === '' ? '—' : text;
}

const ARCH_RULES: [string, string[]][] = [
  ['Blackwell', ['b200', 'rtx pro 6000', 'rtx pro 5000', 'rtx pro 4000', 'blackwell', 'rtx 50']],
  ['Hopper', ['h200', 'h100', 'gh200', 'hopper']],
  ['Ada', ['l40', 'l4', 'rtx 40', 'ada', 'rtx 6000 ada']],
  ['Ampere', ['a100', 'a30', 'a40', 'a10', 'a6000', 'a5000', 'a4000', 'rtx 30', 'ampere']],
  ['Turing', ['rtx 20', 'titan rtx', 'quadro rtx', 'turing']],
  ['Volta', ['v100', 'volta']],
  ['Tesla', ['t4', 'p100', 'p40', 'p4']],
];

export function archTag(gpuName: string): string {
  const name = gpuName.toLowerCase();
  for (const [tag, needles] of ARCH_RULES) if (needles.some((n) => name.includes(n))) return tag;
  return 'GPU';
}

export function storagePerHr(diskGb: number): number {
  return (0.1 * diskGb) / 730;
}

/** The user's country from the browser locale, if it names one. */
export function localeCountry(locale: string): string | null {
  try {
    const region = new Intl.Locale(locale).maximize().region;
    if (region && /^[A-Z]{2}$/.test(region)) return region;
  } catch {
    // fall back to the tag's own parts
  }
  const part = locale.split(/[-_]/).find((p) => /^[A-Z]{2}$/.test(p));
  return part ?? null;
}

export function countryName(code: string): string {
  try {
    return new Intl.DisplayNames(undefined, { type: 'region' }).of(code) ?? code;
  } catch {
    return code;
  }
}
