import { apiFetch } from './api';

/** Fire-and-forget product analytics; failures never reach the user. */
export async function sendAnalytics(
  token: string | null,
  kind: string,
  page: string,
  extra: Record<string, unknown> = {},
): Promise<void> {
  try {
    const headers: Record<string, string> = { 'content-type': 'application/json' };
    if (token) headers.authorization = `Bearer ${token}`;
    await apiFetch('/analytics/event', {
      method: 'POST',
      headers,
      body: JSON.stringify({ kind, page, ...extra }),
    });
  } catch {
    // ignored
  }
}
