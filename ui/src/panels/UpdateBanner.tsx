import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, isDesktop, listen, shell, type UpdateInfo, type UpdaterProgress } from '../bridge';

type BannerState =
  | { kind: 'idle' }
  | { kind: 'available'; version: string | null }
  | { kind: 'downloading'; percent: number }
  | { kind: 'ready' }
  | { kind: 'error'; message: string };

/** Offers an update found by the window's updater and installs it. */
export function UpdateBanner() {
  const [state, setState] = useState<BannerState>({ kind: 'idle' });
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    if (!isDesktop()) return;
    shell<UpdateInfo | null>('updater.check')
      .then((update) => {
        if (!alive.current || !update) return;
        setState({ kind: 'available', version: update.version ? String(update.version) : null });
      })
      .catch((err: unknown) => console.warn('update check failed:', errorText(err)));
    return () => {
      alive.current = false;
    };
  }, []);

  const install = useCallback(async () => {
    setState({ kind: 'downloading', percent: 0 });
    let total: number | null = null;
    let downloaded = 0;
    const stop = listen<UpdaterProgress>('updater-progress', (p) => {
      if (!p || typeof p !== 'object') return;
      if (p.event === 'Started') {
        total = typeof p.contentLength === 'number' ? p.contentLength : null;
      } else if (p.event === 'Progress') {
        downloaded += typeof p.chunkLength === 'number' ? p.chunkLength : 0;
        if (total !== null && total > 0) {
          const percent = Math.min(100, Math.round((downloaded / total) * 100));
          setState({ kind: 'downloading', percent });
        }
      } else if (p.event === 'Finished') {
        setState({ kind: 'downloading', percent: 100 });
      }
    });
    try {
      await shell('updater.downloadAndInstall');
      setState({ kind: 'ready' });
      await shell('process.restart');
    } catch (err) {
      const message = err == null ? '' : errorText(err);
      setState({ kind: 'error', message });
    } finally {
      stop();
    }
  }, []);

  if (state.kind === 'idle') return null;
  return (
    <div className={`update-banner ${state.kind}`} role="status">
      {state.kind === 'available' && (
        <>
          <span className="pulse-dot" aria-hidden="true" />
          <span>A new version of Velotrix{state.version ? ` (${state.version})` : ''} is available.</span>
          <button type="button" className="btn btn-primary btn-small" onClick={() => void install()}>
            Update now
          </button>
        </>
      )}
      {state.kind === 'downloading' && (
        <>
          <span>Downloading update… {state.percent}%</span>
          <div className="progress" aria-hidden="true">
            <div className="progress-bar" style={{ width: `${state.percent}%` }} />
          </div>
        </>
      )}
      {state.kind === 'ready' && <span>Update installed — restarting…</span>}
      {state.kind === 'error' && (
        <>
          <span>Update failed{state.message ? `: ${state.message}` : ''}.</span>
          <button type="button" className="btn btn-small" onClick={() => void install()}>
            Retry
          </button>
        </>
      )}
    </div>
  );
}
