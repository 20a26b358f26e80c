export type ReturnLink = { kind: 'code'; code: string } | { kind: 'failed'; errorDescription: string | null };

/**
 * Reads a "velotrix://" sign-in return link. Links of other schemes give null:
 * they are not ours to act on. The sign-in is PKCE, so only a code (which needs
 * the verifier this page holds) finishes it; tokens carried in a link were not
 * asked for by us, and any program can open a link.
 */
export function parseReturnLink(link: string): ReturnLink | null {
  if (!link.startsWith('velotrix://')) return null;
  const q = link.indexOf('?');
  const h = link.indexOf('#');
  const query = new URLSearchParams(q >= 0 ? link.slice(q + 1, h > q ? h : undefined) : '');
  const fragment = new URLSearchParams(h >= 0 ? link.slice(h + 1) : '');
  const code = query.get('code');
  if (code) return { kind: 'code', code };
  return { kind: 'failed', errorDescription: fragment.get('error_description') ?? query.get('error_description') };
}
