// The one way the UI talks to the marketplace. Every call comes back as an answer, refusals
// included (the status and the body say why); only a call that never got an answer (the network,
// an aborted request) rejects, and always with an ApiError carrying the underlying text.
import { apiUrl } from '../config';

export interface Answer {
  ok: boolean;
  status: number;
  /** The body as a JSON object; anything else reads as an empty object. */
  body: Record<string, unknown>;
}

/** The marketplace could not be reached or did not answer. */
export class ApiError extends Error {
  constructor(cause: unknown) {
    super(causeText(cause));
    this.name = 'ApiError';
  }
}

export interface CallOptions {
  method?: 'GET' | 'POST';
  /**
   * Sent as a bearer token, an empty one for null (the marketplace answers that as signed out);
   * public calls leave it undefined and send no authorization at all.
   */
  token?: string | null;
  /** Sent as JSON. */
  body?: object;
}

export async function api(path: string, options: CallOptions = {}): Promise<Answer> {
  const headers: Record<string, string> = {};
  if (options.token !== undefined) headers.authorization = `Bearer ${options.token ?? ''}`;
  // A plain GET without a token goes out bare, with nothing a proxy could mistake for credentials.
  const init: RequestInit = {};
  if (options.method && options.method !== 'GET') init.method = options.method;
  if (options.body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  if (Object.keys(headers).length > 0) init.headers = headers;
  let res: Response;
  try {
    res = await fetch(apiUrl(path), init);
  } catch (err) {
    throw new ApiError(err);
  }
  return { ok: res.ok, status: res.status, body: await readJson(res) };
}

export function apiGet(path: string, token?: string | null): Promise<Answer> {
  return api(path, { token });
}

export function apiPost(path: string, token: string | null | undefined, body: object = {}): Promise<Answer> {
  return api(path, { method: 'POST', token, body });
}

/** The marketplace's own reason in a refusal, if it gave one. */
export function errorMember(body: Record<string, unknown>): string | null {
  return typeof body.error === 'string' && body.error !== '' ? body.error : null;
}

/** Reads a body as a JSON object; anything else counts as an empty object. */
async function readJson(res: Response): Promise<Record<string, unknown>> {
  try {
    const body: unknown = await res.json();
    return body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function causeText(cause: unknown): string {
  if (typeof cause === 'string') return cause;
  if (cause instanceof Error) return cause.message;
  if (cause && typeof cause === 'object' && 'message' in cause && typeof cause.message === 'string')
    return cause.message;
  return String(cause);
}
