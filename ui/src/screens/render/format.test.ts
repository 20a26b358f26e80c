import { describe, expect, it } from 'vitest';
import {
  approvalGate,
  capFromField,
  chunkWord,
  defaultDeadline,
  duration,
  firstSpendCap,
  frameRange,
  missingNote,
  readFailureText,
} from './format';
import type { JobPlan } from './service';

describe('default deadline', () => {
  it.each([
    // frames, pixels, samples, seconds
    ['120 frames at 1080p, 128 samples (E = 160)', 1, 120, 2_073_600, 128, 3600],
    ['1000 frames at 4K, 256 samples', 1, 1000, 8_294_400, 256, 21334],
    ['a reversed range counts one frame', 10, 5, 2_073_600, 128, 3600],
  ])('%s', (_, frameStart, frameEnd, resolutionPx, samples, secs) => {
    expect(defaultDeadline({ frameStart, frameEnd, resolutionPx, samples })).toBe(secs);
  });
});

describe('spend cap', () => {
  it.each([
    [12.34, 13.58],
    [10, 11],
    [0, 0],
    [0.01, 0.02],
  ])('the first quote %f pre-fills %f', (total, cap) => expect(firstSpendCap(total)).toBe(cap));

  it.each([
    ['-5', 0],
    ['', 0],
    ['abc', 0],
    ['7.5', 7.5],
  ])('typed %j is stored as %f', (text, value) => expect(capFromField(text)).toBe(value));
});

describe('texts', () => {
  it.each([
    [0, '0s'],
    [59.4, '59s'],
    [59.6, '1m'],
    [90, '1m 30s'],
    [120, '2m'],
    [3600, '1h'],
    [3660, '1h 1m'],
    [7322, '2h 2m'],
  ])('%f seconds read %s', (secs, text) => expect(duration(secs)).toBe(text));

  it('frame ranges use an en dash and chunk counts their plural', () => {
    expect(frameRange(1, 120)).toBe('1–120');
    expect(`${chunkWord(1)} need a GPU`).toBe('1 chunk need a GPU');
    expect(`${chunkWord(2)} need a GPU`).toBe('2 chunks need a GPU');
    expect(missingNote([7, 9])).toBe(' · 2 frame(s) missing — re-render to fill gaps');
    expect(missingNote([])).toBe('');
  });

  it.each([
    ['blender-not-installed', 'noBlender'],
    ['unsupported-file', 'Unsupported file — drop a .blend (or an Unreal project).'],
    ['blender-parse-failed', "Couldn't read this .blend — it may be from a newer Blender or corrupted."],
    ['Error: blender-parse-failed', "Couldn't read this .blend — it may be from a newer Blender or corrupted."],
    ['input: missing field `budgetTotal`', 'input: missing field `budgetTotal`'],
  ])('read failure %j shows %j', (failure, text) => expect(readFailureText(failure)).toBe(text));
});

describe('approval gate', () => {
  const plan = (buyerTotal: number, withinBudget = true) => ({ buyerTotal, withinBudget }) as JobPlan;
  it.each([
    ['balance equal to the total', plan(12.34), 12.34, true, true],
    ['balance above the total', plan(12.34), 50, true, true],
    ['balance below the total', plan(12.34), 12.33, false, false],
    ['a total of 0', plan(0), 100, false, false],
    ['balance unknown', plan(1), null, false, false],
    ['over budget', plan(1, false), 100, true, false],
    ['no plan', null, 100, false, false],
  ])('%s', (_, p, balance, enough, can) => {
    expect(approvalGate(p, balance)).toMatchObject({ enoughCredit: enough, canRender: can });
  });
});
