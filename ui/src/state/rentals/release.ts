// Releasing a running rental from outside its panel (the close question, a limit): through the
// rental's own lifecycle when its panel is open, so the panel shows it at once, otherwise with
// the same marketplace calls the panel makes. A capsule saves its snapshot first when asked.
import { errorText, invoke, isDesktop } from '../../bridge';
import { saveCapsuleSnapshot } from '../../panels/session/capsuleSnapshot';
import { apiGet } from '../../lib/api';
import { endSession, obj, sessionPath, str } from '../../panels/session/market';
import type { RunningRental } from './running';

export interface ReleaseOutcome {
  released: boolean;
  error: string | null;
}

export const RELEASE_UNCONFIRMED = 'The GPU release was not confirmed. Retry to avoid continued billing.';
const SNAPSHOT_NEEDS_DESKTOP = 'Capsule snapshots require the Velotrix desktop app.';
const CAPSULE_UNREACHABLE = 'The secure capsule connection is not available. Keep this session open and retry.';
const DEFAULT_MAX_SNAPSHOT_BYTES = 53687091200;

type Releaser = () => Promise<{ ended: boolean; error: string | null }>;
const open = new Map<string, Releaser>();

/** An open panel's own release for its rental; answers the function that takes it back. */
export function registerReleaser(sessionId: string, release: Releaser): () => void {
  open.set(sessionId, release);
  return () => {
    if (open.get(sessionId) === release) open.delete(sessionId);
  };
}

export interface ReleaseOptions {
  token: string;
  /** A capsule streams its workspace to a snapshot before its GPU goes. */
  snapshot: boolean;
  onStatus?: (text: string) => void;
}

async function snapshotCapsule(r: RunningRental, o: ReleaseOptions): Promise<string | null> {
  if (!isDesktop()) return SNAPSHOT_NEEDS_DESKTOP;
  const status = await apiGet(sessionPath(r.sessionId), o.token);
  const ssh = obj(status.body.ssh);
  const hostname = ssh ? str(ssh.hostname) : null;
  const privateKey = ssh ? str(ssh.privateKey) : null;
  if (!status.ok || !ssh || !hostname || !privateKey) return CAPSULE_UNREACHABLE;
  const saved = await saveCapsuleSnapshot({
    sessionId: r.sessionId,
    ssh: { hostname, user: str(ssh.user) ?? '', privateKey },
    maxSnapshotBytes: DEFAULT_MAX_SNAPSHOT_BYTES,
    token: () => o.token,
    onStatus: o.onStatus ?? (() => {}),
  });
  return saved.saved ? null : saved.error;
}

export async function releaseRental(r: RunningRental, o: ReleaseOptions): Promise<ReleaseOutcome> {
  try {
    if (r.mode === 'capsule' && o.snapshot) {
      const failed = await snapshotCapsule(r, o);
      if (failed !== null) return { released: false, error: failed };
    }
    const own = open.get(r.sessionId);
    const out = own ? await own() : await endSession(r.sessionId, o.token);
    if (!out.ended) return { released: false, error: out.error ?? RELEASE_UNCONFIRMED };
    // The local container goes with the rental, whichever way it was released.
    if (r.mode === 'virtual-cuda' && isDesktop()) {
      await invoke('stop_virtual_cuda', { sessionId: r.sessionId }).catch(() => {});
    }
    return { released: true, error: null };
  } catch (err) {
    return { released: false, error: errorText(err) };
  }
}
