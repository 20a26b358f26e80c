import { estimateInPage, SAMPLE_REPORT } from './fallbacks';
import type { EarningsEstimate, EstimateArgs, SystemReport } from './types';

export type * from './types';
export { SAMPLE_REPORT, estimateInPage } from './fallbacks';

export const NOT_IN_DESKTOP = 'This needs the Velotrix desktop app.';

/** True inside the desktop program, false in a plain browser. */
export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.velotrix?.isDesktop === true;
}

/** Runs a backend command; rejects with the command's failure text. */
export function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  const bridge = window.velotrix;
  if (!bridge?.isDesktop) return Promise.reject(NOT_IN_DESKTOP);
  return bridge.invoke(name, args) as Promise<T>;
}

/** Subscribes to a shell event; outside the program there are none. */
export function listen<T = unknown>(eventName: string, handler: (payload: T) => void): () => void {
  const bridge = window.velotrix;
  if (!bridge?.isDesktop) return () => {};
  return bridge.listen(eventName, handler as (payload: unknown) => void);
}

/** Asks the window for one of its own services (dialogs, opener, updater…). */
export function shell<T = unknown>(service: string, args: object = {}): Promise<T> {
  const bridge = window.velotrix;
  if (!bridge?.isDesktop) return Promise.reject(NOT_IN_DESKTOP);
  return bridge.shell(service, args) as Promise<T>;
}

/** The system's OK/Cancel question: the window's own inside the program, the browser's outside. */
export async function askUser(message: string): Promise<boolean> {
  if (!isDesktop()) return window.confirm(message);
  try {
    return (await shell<boolean>('dialog.confirm', { message })) === true;
  } catch {
    return false;
  }
}

export function scanSystem(): Promise<SystemReport> {
  if (!isDesktop()) return Promise.resolve(structuredClone(SAMPLE_REPORT));
  return invoke<SystemReport>('scan_system');
}

export function estimateEarnings(args: EstimateArgs): Promise<EarningsEstimate> {
  if (!isDesktop()) return Promise.resolve(estimateInPage(args));
  const { vendor, name, idleHours, demand, earlyBird } = args;
  return invoke<EarningsEstimate>('estimate_earnings', { vendor, name, idleHours, demand, earlyBird });
}

/**
 * Opens an address in the system browser inside the program, or a new tab in
 * a plain browser.
 */
export async function openExternal(url: string): Promise<void> {
  if (isDesktop()) {
    await shell('opener.open', { url });
    return;
  }
  // Addresses come from the network; only web pages may open from here.
  let protocol = '';
  try {
    protocol = new URL(url).protocol;
  } catch {
    protocol = '';
  }
  if (protocol !== 'https:' && protocol !== 'http:')
    throw new Error(`Refusing to open ${protocol || 'an invalid address'}`);
  window.open(url, '_blank', 'noopener');
}

/** Failure texts arrive as strings from the shell and as errors elsewhere. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && 'message' in err && typeof err.message === 'string') return err.message;
  return String(err);
}
