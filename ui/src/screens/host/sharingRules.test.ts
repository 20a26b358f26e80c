import { describe, expect, it } from 'vitest';
import { cardsAfter, rulesOf, scheduleOf, weekOf, type Schedule, type WeekRules } from './sharingRules';

const NONE = { mode: 'none' } as const;
const ALL = { mode: 'all' } as const;
const hours = (from: string, to: string) => ({ mode: 'hours', from, to }) as const;
const kept = (...spans: string[]) => ({ mode: 'kept', spans }) as const;

function week(days: Partial<WeekRules>, rest: WeekRules['mon'] = NONE): WeekRules {
  return { mon: rest, tue: rest, wed: rest, thu: rest, fri: rest, sat: rest, sun: rest, ...days };
}

describe('the weekly hours, stored and as the panel edits them', () => {
  // stored → per day → stored again (`back` where the stored text comes back in another spelling).
  const cases: Array<{ name: string; stored: Schedule | null; days: WeekRules; back?: Schedule }> = [
    { name: 'every hour: every day all day', stored: null, days: week({}, ALL), back: everyDayAllDay() },
    { name: 'no day named: never', stored: {}, days: week({}) },
    {
      name: 'overnight weekdays, whole weekend, days left out',
      stored: { mon: ['22:00-08:00'], wed: ['22:00-08:00'], sat: ['00:00-24:00'], sun: ['00:00-24:00'] },
      days: week({ mon: hours('22:00', '08:00'), wed: hours('22:00', '08:00'), sat: ALL, sun: ALL }),
    },
    {
      name: 'a span to midnight edits as one to 00:00',
      stored: { fri: ['18:00-24:00'] },
      days: week({ fri: hours('18:00', '00:00') }),
      back: { fri: ['18:00-00:00'] },
    },
    {
      name: 'several spans a day are kept as they are',
      stored: { tue: ['06:00-08:00', '18:00-23:00'], thu: ['09:00-17:00'] },
      days: week({ tue: kept('06:00-08:00', '18:00-23:00'), thu: hours('09:00', '17:00') }),
    },
    { name: 'a span the panel cannot edit is kept', stored: { sun: ['bogus'] }, days: week({ sun: kept('bogus') }) },
  ];
  it.each(cases)('$name', ({ stored, days, back }) => {
    expect(weekOf(stored)).toEqual(days);
    expect(scheduleOf(days)).toEqual({ ok: true, schedule: back ?? stored });
  });

  it.each([
    ['from and to the same', week({ wed: hours('09:00', '09:00') }), 'Wednesday: the hours start and end'],
    ['a time half typed', week({ mon: hours('', '08:00') }), 'Monday: give both times as HH:MM.'],
    ['24:00 as a start', week({ sat: hours('24:00', '08:00') }), 'Saturday: give both times as HH:MM.'],
    ['seconds', week({ sun: hours('09:00:30', '10:00') }), 'Sunday: give both times as HH:MM.'],
  ])('refuses %s before sending', (_name, days, problem) => {
    const result = scheduleOf(days);
    expect(result.ok).toBe(false);
    if (!result.ok) expect(result.problem).toContain(problem);
  });
});

function everyDayAllDay(): Schedule {
  const all = ['00:00-24:00'];
  return { mon: all, tue: all, wed: all, thu: all, fri: all, sat: all, sun: all };
}

describe('the cards shared', () => {
  it.each([
    ['all shared, one switched off', [], 3, 1, false, [0, 2]],
    ['the last one switched back on is every card', [0, 2], 3, 1, true, []],
    ['one of two off', [], 2, 0, false, [1]],
    ['none left', [1], 2, 1, false, null],
    ['a card the scan no longer lists drops out', [0, 5], 2, 1, true, []],
  ])('%s', (_name, gpus, count, index, on, want) => {
    expect(cardsAfter(gpus, count, index, on)).toEqual(want);
  });

  it('an answer without rules has the native defaults', () => {
    expect(rulesOf({})).toEqual({ schedule: null, pauseOnBattery: true, gpus: [] });
    expect(rulesOf({ schedule: { mon: ['00:00-24:00'] }, pauseOnBattery: false, gpus: [1] })).toEqual({
      schedule: { mon: ['00:00-24:00'] },
      pauseOnBattery: false,
      gpus: [1],
    });
  });
});
