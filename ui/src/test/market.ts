import { vi } from 'vitest';
import { jsonResponse } from './fakes';

export interface MarketCall {
  method: string;
  path: string;
  body: Record<string, unknown> | null;
  auth: string | null;
}

type Route = (call: MarketCall) => Response | Promise<Response> | undefined;

/**
 * A stand-in marketplace for panel tests: `route` answers what a test cares
 * about; everything else gets an empty 200. Every call is recorded.
 */
export function stubMarket(route: Route) {
  const calls: MarketCall[] = [];
  const spy = vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const url = new URL(String(input));
    const method = (init?.method ?? 'GET').toUpperCase();
    const headers = (init?.headers ?? {}) as Record<string, string>;
    let body: Record<string, unknown> | null = null;
    if (typeof init?.body === 'string') body = JSON.parse(init.body) as Record<string, unknown>;
    const call = { method, path: url.pathname + url.search, body, auth: headers.authorization ?? null };
    calls.push(call);
    return (await route(call)) ?? jsonResponse({});
  });
  return {
    spy,
    calls,
    called: (method: string, path: string) => calls.filter((c) => c.method === method && c.path === path),
  };
}
