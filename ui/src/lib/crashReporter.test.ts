import { describe, expect, it, vi } from 'vitest';
import { mountCrashReporter, reportFromError, reportFromRejection } from './crashReporter';

describe('page crash reports', () => {
  it('a rejection with a plain string has no stack and the rejection type', () => {
    const report = reportFromRejection('socket closed');
    expect(report).toEqual({
      source: 'react',
      severity: 'error',
      message: 'socket closed',
      context: {
        appVersion: 'desktop',
        errorType: 'UnhandledRejection',
        pathname: '/',
        userAgent: navigator.userAgent,
      },
    });
    expect('stack' in report).toBe(false);
  });

  it('an error keeps its name, message and stack in member order', () => {
    const err = new TypeError('x is undefined');
    const report = reportFromError(new ErrorEvent('error', { error: err, message: 'Uncaught TypeError' }));
    expect(Object.keys(report)).toEqual(['source', 'severity', 'message', 'stack', 'context']);
    expect(report.message).toBe('x is undefined');
    expect(report.context.errorType).toBe('TypeError');
  });

  it('an error event without an error object', () => {
    const report = reportFromError(new ErrorEvent('error', {}));
    expect(report.message).toBe('window.onerror');
    expect(report.context.errorType).toBeNull();
  });

  it.each([
    ['signed out: no authorization header', async () => null, undefined],
    ['signed in: bearer token', async () => 'tok', 'Bearer tok'],
    ['session read fails: still sent without it', async () => Promise.reject(new Error('storage')), undefined],
  ])('%s', async (_name, token, expected) => {
    const fetchMock = vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('offline'));
    const unmount = mountCrashReporter(token);
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('boom') }));
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(1));
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toMatch(/\/crashes\/report$/);
    expect((init.headers as Record<string, string>).authorization).toBe(expected);
    expect(JSON.parse(init.body as string).message).toBe('boom');
    unmount();
    window.dispatchEvent(new ErrorEvent('error', { message: 'after' }));
    await Promise.resolve();
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});
