// When and with which cards this machine shares, as the native side keeps them, and the weekly
// hours in the form the panel edits them: one row a day.
import type { GpuInfo } from '../../bridge';

export const DAY_KEYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'] as const;
export type DayKey = (typeof DAY_KEYS)[number];
export const DAY_NAMES: Record<DayKey, string> = {
  mon: 'Monday',
  tue: 'Tuesday',
  wed: 'Wednesday',
  thu: 'Thursday',
  fri: 'Friday',
  sat: 'Saturday',
  sun: 'Sunday',
};

/** The stored form: spans "HH:MM-HH:MM" by day, days without spans left out. */
export type Schedule = Partial<Record<DayKey, string[]>>;

export interface SharingRules {
  /** null: every hour of the week. */
  schedule: Schedule | null;
  pauseOnBattery: boolean;
  /** nvidia-smi's card indices; empty: every card. */
  gpus: number[];
}

export const DEFAULT_RULES: SharingRules = { schedule: null, pauseOnBattery: true, gpus: [] };

export const ALL_DAY = '00:00-24:00';

/**
 * One day as the panel edits it: not at all, all day, one span from–to (a "to" at or before "from"
 * runs past midnight), or the spans stored for it kept as they are (several a day, which the
 * panel shows but does not edit).
 */
export type DayRule =
  { mode: 'none' } | { mode: 'all' } | { mode: 'hours'; from: string; to: string } | { mode: 'kept'; spans: string[] };

export type WeekRules = Record<DayKey, DayRule>;

const CLOCK = /^(?:[01]\d|2[0-3]):[0-5]\d$/;

/** "HH:MM" from 00:00 to 23:59: what a time field gives and a span may start at. */
export function validClock(text: string): boolean {
  return CLOCK.test(text);
}

function dayOf(spans: string[] | undefined): DayRule {
  if (!spans || spans.length === 0) return { mode: 'none' };
  if (spans.length > 1) return { mode: 'kept', spans: [...spans] };
  const [span] = spans;
  if (span === ALL_DAY) return { mode: 'all' };
  const m = /^(\d\d:\d\d)-(\d\d:\d\d)$/.exec(span);
  // A span ending at 24:00 ends where one ending at 00:00 of the next day does; a time field
  // cannot show 24:00.
  const to = m?.[2] === '24:00' ? '00:00' : m?.[2];
  if (!m || !to || !validClock(m[1]) || !validClock(to) || m[1] === to) return { mode: 'kept', spans: [span] };
  return { mode: 'hours', from: m[1], to };
}

/** The week as the panel edits it; every day all day where the stored rules share every hour. */
export function weekOf(schedule: Schedule | null): WeekRules {
  const week = {} as WeekRules;
  for (const day of DAY_KEYS) week[day] = schedule === null ? { mode: 'all' } : dayOf(schedule[day]);
  return week;
}

export type ScheduleResult = { ok: true; schedule: Schedule } | { ok: false; problem: string };

/** The stored form of the edited week, or what is wrong with a day's hours. */
export function scheduleOf(week: WeekRules): ScheduleResult {
  const schedule: Schedule = {};
  for (const day of DAY_KEYS) {
    const rule = week[day];
    switch (rule.mode) {
      case 'none':
        break;
      case 'all':
        schedule[day] = [ALL_DAY];
        break;
      case 'kept':
        if (rule.spans.length > 0) schedule[day] = [...rule.spans];
        break;
      case 'hours':
        if (!validClock(rule.from) || !validClock(rule.to))
          return { ok: false, problem: `${DAY_NAMES[day]}: give both times as HH:MM.` };
        if (rule.from === rule.to)
          return {
            ok: false,
            problem: `${DAY_NAMES[day]}: the hours start and end at the same time; choose “All day” for the whole day.`,
          };
        schedule[day] = [`${rule.from}-${rule.to}`];
        break;
    }
  }
  return { ok: true, schedule };
}

/** The cards the rules can name: nvidia-smi's list, whose order gives each card its index. */
export function shareableCards(gpus: GpuInfo[]): GpuInfo[] {
  return gpus.filter((g) => g.source === 'nvidia-smi');
}

/** Whether card `index` is shared under `gpus` (empty: every card). */
export function cardShared(gpus: number[], index: number): boolean {
  return gpus.length === 0 || gpus.includes(index);
}

/**
 * The stored list after card `index` is switched on or off among `count` cards: every card named
 * is the empty list; null where no card would be left.
 */
export function cardsAfter(gpus: number[], count: number, index: number, on: boolean): number[] | null {
  const chosen = new Set<number>();
  for (let i = 0; i < count; i++) if (cardShared(gpus, i)) chosen.add(i);
  if (on) chosen.add(index);
  else chosen.delete(index);
  if (chosen.size === 0) return null;
  if (chosen.size === count) return [];
  return [...chosen].sort((a, b) => a - b);
}

/** The rules of a status answer; an older answer without them has the native defaults. */
export function rulesOf(answer: Partial<SharingRules>): SharingRules {
  return {
    schedule: answer.schedule ?? null,
    pauseOnBattery: answer.pauseOnBattery ?? DEFAULT_RULES.pauseOnBattery,
    gpus: Array.isArray(answer.gpus) ? answer.gpus : [],
  };
}
