// Saving a capsule's /workspace as a snapshot before its GPU is released: measure it on the GPU,
// have the marketplace sign a size-bounded multipart upload, stream it there, then have the
// marketplace verify it. Any failure leaves the GPU attached so the user can retry.
import { errorText, invoke } from '../../bridge';
import { apiPost, errorMember } from '../../lib/api';
import { num, sessionPath, str } from './market';

export interface CapsuleSsh {
  hostname: string;
  user: string;
  privateKey: string;
}

export interface SnapshotRequest {
  sessionId: string;
  ssh: CapsuleSsh;
  maxSnapshotBytes: number;
  token: () => string;
  /** Each step's status line as it begins. */
  onStatus: (text: string) => void;
}

export type SnapshotOutcome = { saved: true } | { saved: false; error: string };

const VERIFY_ATTEMPTS = 3;
const VERIFY_PAUSE_MS = 1000;

export async function saveCapsuleSnapshot(r: SnapshotRequest): Promise<SnapshotOutcome> {
  const sshArgs = {
    sessionId: r.sessionId,
    sshHostname: r.ssh.hostname,
    sshUser: r.ssh.user,
    privateKey: r.ssh.privateKey,
  };
  try {
    r.onStatus('Checking /workspace before streaming the snapshot…');
    const prepared = await invoke<Record<string, unknown>>('prepare_capsule_snapshot', {
      ...sshArgs,
      maxBytes: r.maxSnapshotBytes,
    });
    const sourceSizeBytes = num(prepared?.sourceSizeBytes);
    if (!prepared?.ok || sourceSizeBytes === null) {
      return { saved: false, error: str(prepared?.error) ?? 'Could not prepare the workspace snapshot.' };
    }

    r.onStatus('Authorizing a size-bounded multipart snapshot…');
    const auth = await apiPost(sessionPath(r.sessionId, '/snapshot'), r.token(), { sourceSizeBytes });
    if (!auth.ok) return { saved: false, error: errorMember(auth.body) ?? 'Could not authorize snapshot upload.' };
    const a = auth.body;
    const snapshotId = str(a.snapshotId);
    const partSizeBytes = num(a.partSizeBytes);
    const maxBytes = num(a.maxSnapshotBytes);
    if (!snapshotId || partSizeBytes === null || maxBytes === null || !Array.isArray(a.parts) || a.parts.length === 0) {
      return { saved: false, error: 'Snapshot upload metadata is incomplete.' };
    }

    r.onStatus('Streaming /workspace from the GPU to encrypted object storage…');
    const uploaded = await invoke<Record<string, unknown>>('upload_capsule_snapshot', {
      ...sshArgs,
      parts: a.parts,
      partSizeBytes,
      maxBytes,
    });
    const sizeBytes = num(uploaded?.sizeBytes);
    const sha256 = str(uploaded?.sha256);
    const parts = uploaded?.parts;
    if (!uploaded?.ok || sizeBytes === null || !sha256 || !Array.isArray(parts) || parts.length === 0) {
      return { saved: false, error: str(uploaded?.error) ?? 'Snapshot upload failed.' };
    }

    r.onStatus('Verifying snapshot before releasing the GPU…');
    let lastError: string | null = null;
    for (let attempt = 0; attempt < VERIFY_ATTEMPTS; attempt++) {
      if (attempt > 0) await new Promise((resolve) => setTimeout(resolve, VERIFY_PAUSE_MS));
      try {
        const done = await apiPost(sessionPath(r.sessionId, '/snapshot-complete'), r.token(), {
          snapshotId,
          sizeBytes,
          sha256,
          parts,
        });
        if (done.ok) return { saved: true };
        lastError = errorMember(done.body);
      } catch (err) {
        lastError = errorText(err);
      }
    }
    return { saved: false, error: lastError ?? 'Snapshot verification failed.' };
  } catch (err) {
    return { saved: false, error: errorText(err) };
  }
}
