export type GpuVendor = 'nvidia' | 'amd' | 'apple' | 'intel' | 'unknown';

export interface GpuInfo {
  name: string;
  vendor: GpuVendor | string;
  vramMb: number;
  driver: string;
  renderCapable: boolean;
  source: string;
}

export interface SystemReport {
  gpus: GpuInfo[];
  cpuBrand: string;
  cpuCores: number;
  cpuThreads: number;
  ramMb: number;
  os: string;
  osVersion: string;
  renderCapable: boolean;
}

export interface EstimateArgs {
  vendor: string;
  name: string;
  idleHours: number;
  demand: number;
  earlyBird: boolean;
}

export interface EarningsEstimate {
  eligible: boolean;
  ratePerHr: number;
  monthly: number;
  monthlyLow: number;
  monthlyHigh: number;
  score: number;
  note: string;
}

export type UpdaterProgress =
  | { event: 'Started'; contentLength: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

export interface UpdateInfo {
  version?: string | null;
  notes?: string | null;
  pubDate?: string | null;
  currentVersion?: string | null;
}

/** What the desktop shell puts on `window` before any page script runs. */
export interface VelotrixBridge {
  isDesktop: true;
  /** Whether this copy of the program offers hosting (the run-time setting VELOTRIX_HOSTING=1). */
  hosting?: boolean;
  invoke(name: string, args?: object): Promise<unknown>;
  listen(eventName: string, handler: (payload: unknown) => void): () => void;
  shell(service: string, args?: object): Promise<unknown>;
}

declare global {
  interface Window {
    velotrix?: VelotrixBridge;
  }
}
