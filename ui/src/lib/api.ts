import { apiUrl } from '../config';

/** Reads a body as a JSON object; anything else counts as an empty object. */
export async function readJson(res: Response): Promise<Record<string, unknown>> {
  try {
    const body: unknown = await res.json();
    return body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function bearer(token: string | null | undefined): Record<string, string> {
  return { authorization: `Bearer ${token ?? ''}` };
}

export function apiFetch(path: string, init: RequestInit = {}): Promise<Response> {
  return fetch(apiUrl(path), init);
}

export function errorMember(body: Record<string, unknown>): string | null {
  return typeof body.error === 'string' && body.error !== '' ? body.error : null;
}
