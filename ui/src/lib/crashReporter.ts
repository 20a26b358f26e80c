import { apiPost } from './api';

export interface PageCrashReport {
  source: 'react';
  severity: 'error';
  message: string;
  stack?: string;
  context: {
    appVersion: 'desktop';
    errorType: string | null;
    pathname: string;
    userAgent: string;
  };
}

function context(errorType: string | null): PageCrashReport['context'] {
  return {
    appVersion: 'desktop',
    errorType,
    pathname: window.location.pathname,
    userAgent: navigator.userAgent,
  };
}

function withStack(message: string, stack: unknown, errorType: string | null): PageCrashReport {
  const report: PageCrashReport = { source: 'react', severity: 'error', message, context: context(errorType) };
  if (typeof stack === 'string' && stack !== '') {
    // Keep the member order of the report: stack comes before context.
    return { source: 'react', severity: 'error', message, stack, context: report.context };
  }
  return report;
}

export function reportFromError(event: ErrorEvent): PageCrashReport {
  const error: unknown = event.error;
  const err = error instanceof Error ? error : null;
  const message = err?.message || event.message || 'window.onerror';
  return withStack(message, err?.stack, err?.name ?? null);
}

export function reportFromRejection(reason: unknown): PageCrashReport {
  if (reason instanceof Error) return withStack(reason.message, reason.stack, reason.name);
  return withStack(String(reason), undefined, 'UnhandledRejection');
}

export async function sendCrashReport(report: PageCrashReport, token: () => Promise<string | null>) {
  try {
    let access: string | null = null;
    try {
      access = await token();
    } catch {
      access = null;
    }
    await apiPost('/crashes/report', access || undefined, report);
  } catch {
    // A report that cannot be sent is dropped: reporting must never fail the page.
  }
}

/** Reports every uncaught page error and unhandled rejection once. */
export function mountCrashReporter(token: () => Promise<string | null>): () => void {
  const onError = (event: ErrorEvent) => void sendCrashReport(reportFromError(event), token);
  const onRejection = (event: PromiseRejectionEvent) => void sendCrashReport(reportFromRejection(event.reason), token);
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  return () => {
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
  };
}
