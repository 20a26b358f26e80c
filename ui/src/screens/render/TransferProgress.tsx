import { useEffect, useRef, useState } from 'react';
import { listen } from '../../bridge';
import { duration } from './format';

/** What the backend reports while a scene goes up or frames come home. */
export interface ProgressEvent {
  jobId: string;
  /** 'pack' comes first while the scene's files are packed into the copy that goes up. */
  phase: 'pack' | 'upload' | 'download';
  done: number;
  total: number;
  bytes: number;
}

export const PROGRESS_EVENT = 'render-progress';

export interface TransferView extends ProgressEvent {
  /** Bytes per second since the phase began, or null before there is a rate. */
  rate: number | null;
  /** Seconds until done at the pace so far, or null when unknown. */
  secondsLeft: number | null;
}

function isProgressEvent(p: unknown): p is ProgressEvent {
  if (!p || typeof p !== 'object') return false;
  const e = p as Record<string, unknown>;
  return (
    (e.phase === 'pack' || e.phase === 'upload' || e.phase === 'download') &&
    typeof e.jobId === 'string' &&
    [e.done, e.total, e.bytes].every((n) => typeof n === 'number' && Number.isFinite(n) && n >= 0)
  );
}

export interface TransferViews {
  /** The scene upload heard last (the page follows one submission at a time). */
  upload: TransferView | null;
  /** Frames coming home, by job. */
  download: Record<string, TransferView>;
}

const NONE: TransferViews = { upload: null, download: {} };

/** Follows the backend's transfer progress; a new phase or job starts the pace afresh. */
export function useTransferProgress(): [TransferViews, () => void] {
  const [views, setViews] = useState<TransferViews>(NONE);
  const began = useRef(new Map<string, number>());
  useEffect(
    () =>
      listen<unknown>(PROGRESS_EVENT, (payload) => {
        if (!isProgressEvent(payload)) return;
        const key = `${payload.jobId}/${payload.phase}`;
        const now = Date.now();
        if (!began.current.has(key)) began.current.set(key, now);
        const seconds = (now - began.current.get(key)!) / 1000;
        const rate = seconds > 0 && payload.bytes > 0 ? payload.bytes / seconds : null;
        const pace = seconds > 0 && payload.done > 0 ? payload.done / seconds : null;
        const secondsLeft = pace ? Math.max(0, payload.total - payload.done) / pace : null;
        const view = { ...payload, rate, secondsLeft };
        setViews((old) =>
          payload.phase !== 'download'
            ? { ...old, upload: view }
            : { ...old, download: { ...old.download, [payload.jobId]: view } },
        );
      }),
    [],
  );
  return [
    views,
    () => {
      began.current.clear();
      setViews(NONE);
    },
  ];
}

export function sizeText(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let n = bytes;
  let unit = 0;
  while (n >= 1000 && unit < units.length - 1) {
    n /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(n)} B` : `${n.toFixed(1)} ${units[unit]}`;
}

export function TransferProgress({ view }: { view: TransferView }) {
  const pct = view.total > 0 ? Math.min(100, Math.floor((view.done / view.total) * 100)) : 0;
  const what =
    view.phase === 'pack'
      ? 'Packing the scene’s files'
      : view.phase === 'upload'
        ? `Uploading scene · ${sizeText(view.done)} of ${sizeText(view.total)}`
        : `Bringing frames home · ${view.done}/${view.total} frames · ${sizeText(view.bytes)}`;
  return (
    <div className="transfer-progress">
      <div
        className="transfer-bar"
        role="progressbar"
        aria-label={view.phase === 'download' ? 'Frame download' : 'Scene upload'}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct}
      >
        <div className="transfer-bar-fill" style={{ width: `${pct}%` }} />
      </div>
      <span className="note">
        {what} · {pct}%{view.rate != null && ` · ${sizeText(view.rate)}/s`}
        {view.secondsLeft != null && view.done < view.total && ` · ${duration(view.secondsLeft)} left`}
      </span>
    </div>
  );
}
