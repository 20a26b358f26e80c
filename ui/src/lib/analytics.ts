import { apiPost } from './api';

/** Fire-and-forget product analytics; failures never reach the user. */
export async function sendAnalytics(
  token: string | null,
  kind: string,
  page: string,
  extra: Record<string, unknown> = {},
): Promise<void> {
  try {
    await apiPost('/analytics/event', token || undefined, { kind, page, ...extra });
  } catch {
    // ignored
  }
}
