import { useState } from 'react';
import type { GpuInfo } from '../../bridge';
import {
  DAY_KEYS,
  DAY_NAMES,
  cardShared,
  cardsAfter,
  scheduleOf,
  shareableCards,
  weekOf,
  type DayKey,
  type DayRule,
  type SharingRules,
  type WeekRules,
} from './sharingRules';

type DayChoice = DayRule['mode'];

// The span a day gets when the host first picks hours for it.
const FIRST_HOURS = { from: '22:00', to: '08:00' };

function DayRow({
  day,
  rule,
  stored,
  disabled,
  onChange,
}: {
  day: DayKey;
  rule: DayRule;
  /** The spans kept for this day where the panel cannot edit them. */
  stored: string[] | null;
  disabled: boolean;
  onChange: (rule: DayRule) => void;
}) {
  const name = DAY_NAMES[day];
  const choose = (choice: DayChoice) => {
    if (choice === 'none' || choice === 'all') onChange({ mode: choice });
    else if (choice === 'hours') onChange({ mode: 'hours', ...FIRST_HOURS });
    else if (stored) onChange({ mode: 'kept', spans: stored });
  };
  return (
    <div className="hosting-day">
      <label className="hosting-day-name" htmlFor={`hosting-day-${day}`}>
        {name}
      </label>
      <select
        id={`hosting-day-${day}`}
        value={rule.mode}
        disabled={disabled}
        onChange={(e) => choose(e.target.value as DayChoice)}
      >
        <option value="none">Not at all</option>
        <option value="all">All day</option>
        <option value="hours">From – to</option>
        {stored && <option value="kept">As set</option>}
      </select>
      {rule.mode === 'hours' && (
        <span className="hosting-day-hours">
          <input
            type="time"
            aria-label={`${name} from`}
            value={rule.from}
            disabled={disabled}
            onChange={(e) => onChange({ ...rule, from: e.target.value })}
          />
          <span aria-hidden="true">–</span>
          <input
            type="time"
            aria-label={`${name} to`}
            value={rule.to}
            disabled={disabled}
            onChange={(e) => onChange({ ...rule, to: e.target.value })}
          />
        </span>
      )}
      {rule.mode === 'kept' && <span className="note">{rule.spans.map((s) => s.replace('-', '–')).join(', ')}</span>}
    </div>
  );
}

/**
 * The hosting panel's "When to share": the pause on battery, the hours of the week and, on a
 * machine with several cards, which of them strangers' scenes may use. Every change hands the
 * whole rules to `onSave`.
 */
export function WhenToShare({
  rules,
  cards,
  disabled,
  onSave,
}: {
  rules: SharingRules;
  cards: GpuInfo[];
  disabled: boolean;
  onSave: (rules: SharingRules) => void;
}) {
  // The week as edited, kept while "Any time" is chosen so the hours come back with the choice.
  const [week, setWeek] = useState<WeekRules>(() => weekOf(rules.schedule));
  const [stored] = useState(() => weekOf(rules.schedule));
  const [problem, setProblem] = useState<string | null>(null);
  const listed = shareableCards(cards);

  const saveWeek = (next: WeekRules) => {
    setWeek(next);
    const result = scheduleOf(next);
    if (!result.ok) {
      setProblem(result.problem);
      return;
    }
    setProblem(null);
    onSave({ ...rules, schedule: result.schedule });
  };

  const chooseHours = (limited: boolean) => {
    setProblem(null);
    if (!limited) {
      onSave({ ...rules, schedule: null });
      return;
    }
    saveWeek(week);
  };

  const switchCard = (index: number, on: boolean) => {
    const gpus = cardsAfter(rules.gpus, listed.length, index, on);
    if (gpus === null) {
      setProblem('Keep at least one card shared, or switch sharing off.');
      return;
    }
    setProblem(null);
    onSave({ ...rules, gpus });
  };

  const limited = rules.schedule !== null;
  return (
    <div className="hosting-rules" role="group" aria-labelledby="hosting-rules-title">
      <h3 id="hosting-rules-title">When to share</h3>
      <label className="switch-field">
        <input
          type="checkbox"
          role="switch"
          checked={rules.pauseOnBattery}
          disabled={disabled}
          onChange={(e) => onSave({ ...rules, pauseOnBattery: e.target.checked })}
        />
        <span>Pause while on battery</span>
      </label>
      <fieldset className="hosting-hours" disabled={disabled}>
        <legend>Hours</legend>
        <label className="switch-field">
          <input type="radio" name="hosting-hours" checked={!limited} onChange={() => chooseHours(false)} />
          <span>Any time</span>
        </label>
        <label className="switch-field">
          <input type="radio" name="hosting-hours" checked={limited} onChange={() => chooseHours(true)} />
          <span>Only at these hours</span>
        </label>
        {limited && (
          <div className="hosting-week">
            {DAY_KEYS.map((day) => {
              const kept = stored[day];
              return (
                <DayRow
                  key={day}
                  day={day}
                  rule={week[day]}
                  stored={kept.mode === 'kept' ? kept.spans : null}
                  disabled={disabled}
                  onChange={(rule) => saveWeek({ ...week, [day]: rule })}
                />
              );
            })}
            <p className="note">
              Hours are this computer’s local time; hours that end at or before they start run past midnight.
            </p>
          </div>
        )}
      </fieldset>
      {listed.length > 1 && (
        <fieldset className="hosting-cards" disabled={disabled}>
          <legend>Cards to share</legend>
          {listed.map((card, index) => (
            <label key={index} className="switch-field">
              <input
                type="checkbox"
                checked={cardShared(rules.gpus, index)}
                onChange={(e) => switchCard(index, e.target.checked)}
              />
              <span>
                GPU {index} · {card.name}
              </span>
            </label>
          ))}
        </fieldset>
      )}
      {problem && (
        <p className="error" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}
