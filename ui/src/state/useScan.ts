import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, scanSystem, type SystemReport } from '../bridge';

export type ScanStatus = 'scanning' | 'ready' | 'error';

export interface ScanState {
  status: ScanStatus;
  report: SystemReport | null;
  error: string | null;
  rescan(): void;
}

/** Scans once when the screen mounts; `rescan` scans again. */
export function useScan(): ScanState {
  const [status, setStatus] = useState<ScanStatus>('scanning');
  const [report, setReport] = useState<SystemReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);

  const rescan = useCallback(() => {
    const id = ++latest.current;
    setStatus('scanning');
    setError(null);
    scanSystem().then(
      (next) => {
        if (id !== latest.current) return;
        setReport(next);
        setStatus('ready');
      },
      (err: unknown) => {
        if (id !== latest.current) return;
        setError(errorText(err));
        setStatus('error');
      },
    );
  }, []);

  useEffect(() => {
    rescan();
    return () => {
      latest.current++;
    };
  }, [rescan]);

  return { status, report, error, rescan };
}
