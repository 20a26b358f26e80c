// The connect wizard's state: the filters, the search and its offers, the app to attach, and
// whether a rental is under way. The reducer is pure; the hook runs the effects (the app list,
// the trial check, the search). Each search is a run: an answer of any other run is dropped.
import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import { invoke, isDesktop } from '../../bridge';
import { apiGet, apiPost, errorMember } from '../../lib/api';
import type { Offer, ShownPhase } from '../../panels/SessionPanel';
import { type LimitDraft, NO_LIMIT } from '../../panels/session/RentalLimit';
import { useTokenRef } from '../../state/auth';
import { useBalance } from '../../state/balance';
import { gpuNameFor, localeCountry, trialAllows } from './catalogue';

export interface AppChoice {
  id: string;
  name: string;
  installed: boolean;
}

export interface SearchOffer extends Offer {
  numGpus?: number;
  vramMb?: number;
  cpuCores?: number;
  cpuName?: string;
  ramMb?: number;
  region?: string;
  reliability?: number;
  dlperf?: number;
  cudaMax?: number;
  netDownMbps?: number;
  netUpMbps?: number;
}

export const DEFAULT_WORKSTATION_APPS = [{ id: 'blender', name: 'Blender', blurb: '3D creation suite.' }];
export const JUPYTER: AppChoice = { id: 'jupyter', name: 'JupyterLab', installed: true };
export const SEARCH_FAILED = 'Search failed. Try again.';

export interface Filters {
  gpuChoice: string;
  /** 'any', a region name, or `cc:` and a country code. */
  region: string;
  minVramMb: number;
  minCpuCores: number;
  minRamMb: number;
  /** 99 means no limit. */
  maxPrice: number;
  minReliability: number;
  diskGb: number;
}

export interface WizardState {
  filters: Filters;
  trialOnly: boolean;
  limitDraft: LimitDraft;
  instanceName: string;
  /** The search under way or last answered. */
  run: number;
  searching: boolean;
  /** A search has been answered (refused or not). */
  searched: boolean;
  searchError: string | null;
  results: SearchOffer[];
  regionAlternatives: SearchOffer[];
  matches: number;
  capped: boolean;
  selected: SearchOffer | null;
  apps: AppChoice[];
  workstationApps: Set<string>;
  app: string;
  /** The user chose the app: a list that arrives later keeps that choice where it can. */
  appChosen: boolean;
  connecting: boolean;
  rentalPhase: ShownPhase;
}

export type WizardEvent =
  | { type: 'filters'; change: Partial<Filters> }
  | { type: 'trial' }
  | { type: 'limit'; draft: LimitDraft }
  | { type: 'name'; text: string }
  | { type: 'search'; run: number }
  | { type: 'found'; run: number; body: Record<string, unknown> }
  | { type: 'refused'; run: number; text: string }
  /** No answer came: nothing of the previous search is left. */
  | { type: 'unanswered'; run: number }
  | { type: 'pick'; offer: SearchOffer }
  /** An offer from another region replaces the (empty) results. */
  | { type: 'pick-alternative'; offer: SearchOffer }
  | { type: 'apps'; apps: AppChoice[]; workstation: string[]; app?: string }
  | { type: 'app'; id: string }
  | { type: 'connect' }
  | { type: 'leave' }
  | { type: 'phase'; phase: ShownPhase };

export function initialWizard(country: string | null): WizardState {
  return {
    filters: {
      gpuChoice: 'any',
      region: country ? `cc:${country}` : 'any',
      minVramMb: 0,
      minCpuCores: 0,
      minRamMb: 0,
      maxPrice: 99,
      minReliability: 0,
      diskGb: 50,
    },
    trialOnly: false,
    limitDraft: NO_LIMIT,
    instanceName: '',
    run: 0,
    searching: false,
    searched: false,
    searchError: null,
    results: [],
    regionAlternatives: [],
    matches: 0,
    capped: false,
    selected: null,
    apps: [JUPYTER, ...DEFAULT_WORKSTATION_APPS.map((a) => ({ id: a.id, name: a.name, installed: true }))],
    workstationApps: new Set(['blender']),
    app: 'jupyter',
    appChosen: false,
    connecting: false,
    rentalPhase: 'connecting',
  };
}

/** What the search answer offers: its candidates, or the one instance an older answer names. */
export function offersOf(body: Record<string, unknown>): SearchOffer[] {
  if (Array.isArray(body.candidates) && body.candidates.length > 0) return body.candidates as SearchOffer[];
  if (body.available && body.instance) return [body.instance as SearchOffer];
  return [];
}

export function wizardReducer(s: WizardState, e: WizardEvent): WizardState {
  switch (e.type) {
    case 'filters':
      return { ...s, filters: { ...s.filters, ...e.change } };
    case 'trial':
      // A choice trial credits cannot rent falls back to any.
      return {
        ...s,
        trialOnly: true,
        filters: trialAllows(s.filters.gpuChoice) ? s.filters : { ...s.filters, gpuChoice: 'any' },
      };
    case 'limit':
      return { ...s, limitDraft: e.draft };
    case 'name':
      return { ...s, instanceName: e.text.slice(0, 60) };
    case 'search':
      return {
        ...s,
        run: e.run,
        searching: true,
        searchError: null,
        connecting: false,
        selected: null,
        results: [],
        regionAlternatives: [],
        matches: 0,
        capped: false,
      };
    case 'found': {
      if (e.run !== s.run) return s;
      const found = offersOf(e.body);
      const b = e.body;
      return {
        ...s,
        searching: false,
        searched: true,
        matches: typeof b.matches === 'number' ? b.matches : 0,
        capped: b.matchesCapped === true,
        results: found,
        selected: found[0] ?? null,
        regionAlternatives: Array.isArray(b.regionAlternatives) ? (b.regionAlternatives as SearchOffer[]) : [],
      };
    }
    case 'refused':
      if (e.run !== s.run) return s;
      return { ...s, searching: false, searched: true, searchError: e.text };
    case 'unanswered':
      if (e.run !== s.run) return s;
      return { ...s, searching: false };
    case 'pick':
      return { ...s, selected: e.offer };
    case 'pick-alternative':
      return { ...s, selected: e.offer, results: [e.offer] };
    case 'apps': {
      const kept = s.appChosen && e.apps.some((a) => a.id === s.app);
      return { ...s, apps: e.apps, workstationApps: new Set(e.workstation), app: kept ? s.app : (e.app ?? s.app) };
    }
    case 'app':
      return { ...s, app: e.id, appChosen: true };
    case 'connect':
      return s.selected ? { ...s, connecting: true, rentalPhase: 'connecting' } : s;
    case 'leave':
      return { ...s, connecting: false };
    case 'phase':
      return { ...s, rentalPhase: e.phase };
  }
  return s;
}

/** The search request's members: only the filters that narrow anything. */
export function searchBody(f: Filters, trialOnly: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = { gpuName: gpuNameFor(f.gpuChoice, trialOnly) };
  if (f.region !== 'any') body.region = f.region.startsWith('cc:') ? f.region.slice(3) : f.region;
  if (f.minVramMb) body.minVramMb = f.minVramMb;
  if (f.minCpuCores) body.minCpuCores = f.minCpuCores;
  if (f.minRamMb) body.minRamMb = f.minRamMb;
  if (f.maxPrice < 99) body.maxPrice = f.maxPrice;
  if (f.minReliability) body.minReliability = f.minReliability;
  if (f.diskGb) body.minDiskGb = f.diskGb;
  return body;
}

function browserCountry(): string | null {
  try {
    return localeCountry(navigator.language);
  } catch {
    return null;
  }
}

export interface ConnectWizard {
  state: WizardState;
  country: string | null;
  dispatch: (e: WizardEvent) => void;
  search: () => Promise<void>;
}

export function useConnectWizard(): ConnectWizard {
  const tokenRef = useTokenRef();
  const country = useMemo(browserCountry, []);
  const [state, dispatch] = useReducer(wizardReducer, country, initialWizard);
  const runs = useRef(0);

  // The apps a workstation streams come from the marketplace; the program adds the editors it finds.
  useEffect(() => {
    let alive = true;
    void (async () => {
      let list = DEFAULT_WORKSTATION_APPS;
      try {
        const { ok, body } = await apiGet('/workstation/apps');
        if (ok && Array.isArray(body.apps) && body.apps.length > 0) list = body.apps as typeof list;
      } catch {
        // The built-in list stays.
      }
      if (!alive) return;
      const entries = list.map((a) => ({ id: String(a.id), name: String(a.name), installed: true }));
      const workstation = entries.map((e) => e.id);
      if (!isDesktop()) {
        dispatch({ type: 'apps', apps: [JUPYTER, ...entries], workstation });
        return;
      }
      try {
        const editors = await invoke<AppChoice[]>('detect_editors');
        if (!alive) return;
        if (!Array.isArray(editors)) throw new Error('no editor list');
        const first = editors.find((e) => e.installed && e.id !== 'ssh') ?? editors.find((e) => e.installed);
        dispatch({ type: 'apps', apps: [...editors, ...entries], workstation, app: first?.id });
      } catch {
        if (alive) dispatch({ type: 'apps', apps: [JUPYTER, ...entries], workstation });
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  const { trialOnly } = useBalance();
  useEffect(() => {
    if (trialOnly) dispatch({ type: 'trial' });
  }, [trialOnly]);

  const filters = state.filters;
  const trial = state.trialOnly;
  const search = useCallback(async () => {
    const run = ++runs.current;
    dispatch({ type: 'search', run });
    try {
      const answer = await apiPost('/gpu/search', tokenRef.current ?? '', searchBody(filters, trial));
      if (!answer.ok) dispatch({ type: 'refused', run, text: errorMember(answer.body) ?? SEARCH_FAILED });
      else dispatch({ type: 'found', run, body: answer.body });
    } catch {
      // Nothing to show; the user can search again.
      dispatch({ type: 'unanswered', run });
    }
  }, [filters, trial, tokenRef]);

  return { state, country, dispatch, search };
}
