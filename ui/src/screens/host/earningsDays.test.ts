import { afterAll, describe, expect, it, vi } from 'vitest';
import { CHART_DAYS, earningsByDay } from './earningsDays';

// A zone with clock changes: 2026-03-29 has 23 hours, 2026-10-25 has 25.
// Set before the cases below build their dates.
vi.stubEnv('TZ', 'Europe/Berlin');
afterAll(() => {
  vi.unstubAllEnvs();
});

const key = (d: Date) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
const paid = (at: string, deltaUsd: number, frames?: unknown) => ({
  reason: 'render-earnings',
  sessionId: 'job_1',
  at,
  deltaUsd,
  ...(frames === undefined ? {} : { frames }),
});

type Want = Record<string, { frames: number; chunks: number; earned: number }>;

describe('earnings by local day', () => {
  it('runs in a zone with clock changes', () => {
    expect(new Date(2026, 2, 29).getTimezoneOffset()).toBe(-60);
    expect(new Date(2026, 2, 30).getTimezoneOffset()).toBe(-120);
  });

  it.each<[string, Date, unknown, string, Want]>([
    ['no ledger', new Date(2026, 5, 15, 12), undefined, '2026-05-17', {}],
    ['no earnings: every day a zero', new Date(2026, 5, 15, 12), [], '2026-05-17', {}],
    [
      'across a month end, by the local day, the day before the span left out',
      new Date(2026, 2, 1, 10),
      [
        paid('2026-03-01T00:10:00+01:00', 0.5, 4),
        paid('2026-02-28T23:30:00+01:00', 0.25, 2),
        // 23:30 UTC on Feb 28 is already March 1 here.
        paid('2026-02-28T23:30:00Z', 0.25, 2),
        paid('2026-01-31T00:00:00+01:00', 1, 10),
        paid('2026-01-30T23:59:59+01:00', 99, 99),
      ],
      '2026-01-31',
      {
        '2026-01-31': { frames: 10, chunks: 1, earned: 1 },
        '2026-02-28': { frames: 2, chunks: 1, earned: 0.25 },
        '2026-03-01': { frames: 6, chunks: 2, earned: 0.75 },
      },
    ],
    [
      'the short day of spring forward is one day',
      new Date(2026, 2, 30, 12),
      [
        paid('2026-03-29T00:30:00+01:00', 0.1, 1),
        paid('2026-03-29T23:30:00+02:00', 0.2, 1),
        paid('2026-03-30T00:30:00+02:00', 0.3, 3),
      ],
      '2026-03-01',
      {
        '2026-03-29': { frames: 2, chunks: 2, earned: 0.3 },
        '2026-03-30': { frames: 3, chunks: 1, earned: 0.3 },
      },
    ],
    [
      'the long day of fall back is one day',
      new Date(2026, 9, 26, 0, 30),
      [
        paid('2026-10-25T02:30:00+02:00', 0.0001, 1),
        paid('2026-10-25T02:30:00+01:00', 0.0001, 1),
        paid('2026-10-25T23:59:00+01:00', 0.0001, 1),
        paid('2026-10-26T00:00:00+01:00', 0.0042, 2),
      ],
      '2026-09-27',
      {
        '2026-10-25': { frames: 3, chunks: 3, earned: 0.0003 },
        '2026-10-26': { frames: 2, chunks: 1, earned: 0.0042 },
      },
    ],
    [
      'only chunk earnings count; what cannot be read is left out',
      new Date(2026, 5, 15, 12),
      [
        { reason: 'render-job', sessionId: 'job_1', at: '2026-06-15T09:00:00+02:00', deltaUsd: -3 },
        { reason: 'session-usage', at: '2026-06-15T09:00:00+02:00', deltaUsd: -1 },
        paid('not a date', 5, 5),
        { reason: 'render-earnings', at: 1_781_000_000, deltaUsd: 5 },
        { reason: 'render-earnings', at: '2026-06-15T09:00:00+02:00', deltaUsd: '5' },
        null,
        // Later than today: a clock ahead of this one.
        paid('2026-06-16T09:00:00+02:00', 7, 7),
        // A ledger that does not say how many frames still pays; odd frame counts add none.
        paid('2026-06-15T09:00:00+02:00', 0.1),
        paid('2026-06-15T10:00:00+02:00', 0.2, -4),
        paid('2026-06-15T11:00:00+02:00', 0.3, 2.5),
        paid('2026-06-14T11:00:00+02:00', 0.7, 3),
      ],
      '2026-05-17',
      {
        '2026-06-14': { frames: 3, chunks: 1, earned: 0.7 },
        '2026-06-15': { frames: 0, chunks: 3, earned: 0.6 },
      },
    ],
  ])('%s', (_name, now, entries, first, want) => {
    const days = earningsByDay(entries, now);
    expect(days).toHaveLength(CHART_DAYS);
    expect(key(days[0].start)).toBe(first);
    expect(key(days[CHART_DAYS - 1].start)).toBe(key(now));
    // One entry per calendar day, each starting at local midnight, whatever the clock did.
    expect(new Set(days.map((d) => key(d.start))).size).toBe(CHART_DAYS);
    for (const d of days) expect([d.start.getHours(), d.start.getMinutes()]).toEqual([0, 0]);
    const got = Object.fromEntries(
      days
        .filter((d) => d.chunks > 0)
        .map((d) => [key(d.start), { frames: d.frames, chunks: d.chunks, earned: d.earned }]),
    );
    expect(got).toEqual(want);
    for (const d of days.filter((d) => d.chunks === 0)) expect([d.frames, d.earned]).toEqual([0, 0]);
  });

  it('a shorter span ends today too', () => {
    const days = earningsByDay([paid('2026-06-10T12:00:00+02:00', 1, 1)], new Date(2026, 5, 15, 12), 7);
    expect(days.map((d) => key(d.start))).toEqual([
      '2026-06-09',
      '2026-06-10',
      '2026-06-11',
      '2026-06-12',
      '2026-06-13',
      '2026-06-14',
      '2026-06-15',
    ]);
    expect(days[1].earned).toBe(1);
  });
});
