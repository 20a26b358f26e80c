import { describe, expect, it } from 'vitest';
import {
  initialWizard,
  searchBody,
  type SearchOffer,
  type WizardEvent,
  type WizardState,
  wizardReducer,
} from './useConnectWizard';

const offer = (id: string): SearchOffer => ({ offerId: id, gpu: 'RTX 4090', buyerPerHrUsd: 0.5 });
const A = offer('a');
const B = offer('b');

const VSCODE = { id: 'vscode', name: 'VS Code', installed: true };
const BLENDER = { id: 'blender', name: 'Blender', installed: true };

const base = (over: Partial<WizardState> = {}): WizardState => ({ ...initialWizard('US'), run: 1, ...over });
const withGpu = (gpuChoice: string) => base({ filters: { ...base().filters, gpuChoice } });

describe('the connect wizard, state by event', () => {
  it.each<[string, WizardState, WizardEvent, Partial<WizardState>]>([
    [
      'a search clears what the last one showed',
      base({ results: [A], selected: A, regionAlternatives: [B], matches: 9, capped: true, searchError: 'x' }),
      { type: 'search', run: 2 },
      { run: 2, searching: true, results: [], selected: null, regionAlternatives: [], matches: 0, capped: false },
    ],
    [
      'the candidates are offered, the first one chosen',
      base({ searching: true }),
      { type: 'found', run: 1, body: { candidates: [A, B], matches: 40, matchesCapped: true } },
      { searching: false, searched: true, results: [A, B], selected: A, matches: 40, capped: true },
    ],
    [
      'an older answer names its one instance',
      base({ searching: true }),
      { type: 'found', run: 1, body: { available: true, instance: B } },
      { results: [B], selected: B, matches: 0 },
    ],
    [
      'nothing matched: the other regions are offered',
      base({ searching: true }),
      { type: 'found', run: 1, body: { candidates: [], regionAlternatives: [A] } },
      { results: [], selected: null, regionAlternatives: [A], searched: true },
    ],
    [
      'an answer to an older search is dropped',
      base({ run: 2, searching: true }),
      { type: 'found', run: 1, body: { candidates: [A] } },
      { searching: true, results: [], selected: null },
    ],
    [
      'a refusal shows its text',
      base({ searching: true }),
      { type: 'refused', run: 1, text: 'No' },
      { searching: false, searched: true, searchError: 'No' },
    ],
    [
      'no answer leaves nothing but what was searched before',
      base({ searching: true, searched: false }),
      { type: 'unanswered', run: 1 },
      { searching: false, searched: false, results: [] },
    ],
    [
      'picking an offer selects it',
      base({ results: [A, B], selected: A }),
      { type: 'pick', offer: B },
      { selected: B },
    ],
    [
      'picking from another region makes it the result',
      base({ regionAlternatives: [A, B] }),
      { type: 'pick-alternative', offer: B },
      { selected: B, results: [B] },
    ],
    [
      'trial credits send a choice they cannot rent back to any',
      withGpu('series:RTX 30 Series'),
      { type: 'trial' },
      { trialOnly: true, filters: { ...base().filters, gpuChoice: 'any' } },
    ],
    [
      'trial credits keep a choice they can rent',
      withGpu('series:RTX 40 Series'),
      { type: 'trial' },
      { trialOnly: true, filters: { ...base().filters, gpuChoice: 'series:RTX 40 Series' } },
    ],
    ['the instance name stops at 60', base(), { type: 'name', text: 'x'.repeat(70) }, { instanceName: 'x'.repeat(60) }],
    ['connecting needs a chosen offer', base(), { type: 'connect' }, { connecting: false }],
    [
      'connecting starts from the connecting header',
      base({ selected: A, rentalPhase: 'failed' }),
      { type: 'connect' },
      { connecting: true, rentalPhase: 'connecting' },
    ],
    [
      'the editors found replace the list and choose the first',
      base(),
      {
        type: 'apps',
        apps: [{ id: 'vscode', name: 'VS Code', installed: true }],
        workstation: ['slicer'],
        app: 'vscode',
      },
      { app: 'vscode', workstationApps: new Set(['slicer']) },
    ],
    [
      'an app the user chose before the editors were found stays chosen',
      wizardReducer(base(), { type: 'app', id: 'blender' }),
      { type: 'apps', apps: [VSCODE, BLENDER], workstation: ['blender'], app: 'vscode' },
      { app: 'blender' },
    ],
    [
      'a chosen app the list no longer has gives way to the first editor found',
      wizardReducer(base(), { type: 'app', id: 'jupyter' }),
      { type: 'apps', apps: [VSCODE, BLENDER], workstation: ['blender'], app: 'vscode' },
      { app: 'vscode' },
    ],
  ])('%s', (_, before, event, expected) => {
    expect(wizardReducer(before, event)).toMatchObject(expected);
  });

  it('starts where the browser is', () => {
    expect(initialWizard('DE').filters.region).toBe('cc:DE');
    expect(initialWizard(null).filters.region).toBe('any');
  });
});

describe('the search request', () => {
  it('sends only the filters that narrow anything', () => {
    expect(searchBody(initialWizard(null).filters, false)).toEqual({ gpuName: [], minDiskGb: 50 });
  });

  it('sends every filter set, a country by its code', () => {
    const f = {
      ...initialWizard('US').filters,
      gpuChoice: 'RTX_4090',
      minVramMb: 24576,
      minCpuCores: 8,
      minRamMb: 32768,
      maxPrice: 1,
      minReliability: 0.95,
      diskGb: 0,
    };
    expect(searchBody(f, false)).toEqual({
      gpuName: 'RTX_4090',
      region: 'US',
      minVramMb: 24576,
      minCpuCores: 8,
      minRamMb: 32768,
      maxPrice: 1,
      minReliability: 0.95,
    });
    expect(searchBody({ ...f, region: 'europe' }, false).region).toBe('europe');
  });
});
