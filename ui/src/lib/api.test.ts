import { afterEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse } from '../test/fakes';
import { api, ApiError, apiGet, apiPost } from './api';

afterEach(() => vi.restoreAllMocks());

describe('calling the marketplace', () => {
  it.each<[string, () => Promise<unknown>, RequestInit]>([
    ['a public read goes out bare', () => apiGet('/play/games'), {}],
    ['a read with a token carries it', () => apiGet('/credits', 'tok'), { headers: { authorization: 'Bearer tok' } }],
    [
      'signed out still says so, with an empty token',
      () => apiGet('/credits', null),
      { headers: { authorization: 'Bearer ' } },
    ],
    [
      'a post sends its body as JSON',
      () => apiPost('/gpu/search', 'tok', { gpuName: 'x' }),
      {
        method: 'POST',
        headers: { authorization: 'Bearer tok', 'content-type': 'application/json' },
        body: '{"gpuName":"x"}',
      },
    ],
  ])('%s', async (_, call, init) => {
    const spy = vi.spyOn(globalThis, 'fetch').mockResolvedValue(jsonResponse({}));
    await call();
    expect(spy.mock.calls.at(-1)![1]).toEqual(init);
  });

  it.each<[string, Response, { ok: boolean; status: number; body: Record<string, unknown> }]>([
    ['an object body is read', jsonResponse({ balanceUsd: 3 }), { ok: true, status: 200, body: { balanceUsd: 3 } }],
    [
      'a refusal is an answer, not an error',
      jsonResponse({ error: 'No' }, 402),
      { ok: false, status: 402, body: { error: 'No' } },
    ],
    ['a list reads as an empty object', jsonResponse([1, 2]), { ok: true, status: 200, body: {} }],
    ['no JSON reads as an empty object', new Response('<html>', { status: 502 }), { ok: false, status: 502, body: {} }],
  ])('%s', async (_, res, answer) => {
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(res);
    await expect(api('/x')).resolves.toEqual(answer);
  });

  it('an unreachable marketplace rejects with an ApiError carrying the text', async () => {
    vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('Failed to fetch'));
    const err = await apiGet('/credits', 't').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe('Failed to fetch');
  });
});
