export type ReturnLink =
  | { kind: 'code'; code: string }
  | { kind: 'tokens'; accessToken: string; refreshToken: string }
  | { kind: 'failed'; errorDescription: string | null };

/**
 * Reads a "velotrix://" sign-in return link. Links of other schemes give null:
 * they are not ours to act on.
 */
export function parseReturnLink(link: string): ReturnLink | null {
  if (!link.startsWith('velotrix://')) return null;
  const q = link.indexOf('?');
  const h = link.indexOf('#');
  const query = new URLSearchParams(q >= 0 ? link.slice(q + 1, h > q ? h : undefined) : '');
  const fragment = new URLSearchParams(h >= 0 ? link.slice(h + 1) : '');
  const code = query.get('code');
  if (code) return { kind: 'code', code };
  const accessToken = fragment.get('access_token') ?? query.get('access_token');
  const refreshToken = fragment.get('refresh_token') ?? query.get('refresh_token');
  if (accessToken && refreshToken) return { kind: 'tokens', accessToken, refreshToken };
  return { kind: 'failed', errorDescription: fragment.get('error_description') ?? query.get('error_description') };
}
