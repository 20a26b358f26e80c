import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke, isDesktop } from '../bridge';
import { BusyButton } from '../components/BusyButton';
import { apiGet, apiPost, errorMember } from '../lib/api';
import { money } from '../lib/money';
import { AppIcon } from '../components/AppIcon';
import { SessionPanel, type Offer, type ShownPhase } from '../panels/SessionPanel';
import { WorkstationPanel } from '../panels/WorkstationPanel';
import { draftLimit, LimitInputs, NO_LIMIT, ONLY_WHILE_RUNNING, type LimitDraft } from '../panels/session/RentalLimit';
import { useRentalGuard } from '../state/rentals/RentalsGuard';
import '../panels/session/session.css';
import { useTokenRef } from '../state/auth';
import { useBalance } from '../state/balance';
import { useSessions } from '../state/sessions';
import { AiServiceProvider } from './ai/aiService';
import {
  archTag,
  countryName,
  CPU_CHOICES,
  gpuNameFor,
  localeCountry,
  memoryText,
  nearestStep,
  offeredGroups,
  PRICE_CHOICES,
  RAM_CHOICES,
  REGION_CHOICES,
  regionText,
  RELIABILITY_CHOICES,
  STORAGE_PRESETS,
  STORAGE_STEPS,
  storagePerHr,
  storageText,
  trialAllows,
  VRAM_CHOICES,
  type Choice,
} from './ai/catalogue';

interface AppChoice {
  id: string;
  name: string;
  installed: boolean;
}

interface SearchOffer extends Offer {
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

const DEFAULT_WORKSTATION_APPS = [{ id: 'blender', name: 'Blender', blurb: '3D creation suite.' }];
const JUPYTER: AppChoice = { id: 'jupyter', name: 'JupyterLab', installed: true };

function browserCountry(): string | null {
  try {
    return localeCountry(navigator.language);
  } catch {
    return null;
  }
}

function offerName(o: SearchOffer): string {
  return (o.numGpus ?? 1) > 1 ? `${o.numGpus}× ${o.gpu}` : o.gpu;
}

/** The screen's header says what the rental below it does now. */
export function rentalHead(phase: ShownPhase, gpu: string, appName: string): { eyebrow: string; lead: string } {
  switch (phase) {
    case 'live':
      return { eyebrow: 'Live', lead: `A ${gpu} attached to ${appName}.` };
    case 'unattached':
      return { eyebrow: 'Not attached', lead: `A ${gpu} is running, but ${appName} could not attach.` };
    case 'paused':
      return { eyebrow: 'Paused', lead: `The ${gpu} is paused.` };
    case 'ended':
      return { eyebrow: 'Ended', lead: `The ${gpu} has been released.` };
    case 'failed':
      return { eyebrow: "Couldn't connect", lead: `The ${gpu} did not start.` };
    default:
      return { eyebrow: 'Connecting', lead: `Booting a ${gpu} and attaching it to ${appName}.` };
  }
}

export function AiScreen() {
  return (
    <AiServiceProvider>
      <ConnectWizard />
    </AiServiceProvider>
  );
}

function Pills<T>({
  label,
  choices,
  value,
  onChange,
}: {
  label: string;
  choices: Choice<T>[];
  value: T;
  onChange(v: T): void;
}) {
  return (
    <div role="group" aria-label={label} className="pill-field">
      <div className="field-row muted">{label}</div>
      <div className="pills">
        {choices.map((c) => (
          <button
            key={c.label}
            type="button"
            className="pill"
            aria-pressed={c.value === value}
            onClick={() => onChange(c.value)}
          >
            {c.label}
          </button>
        ))}
      </div>
    </div>
  );
}

function ConnectWizard() {
  const tokenRef = useTokenRef();
  const { registerLocal } = useSessions();
  const country = useMemo(browserCountry, []);
  const [gpuChoice, setGpuChoice] = useState('any');
  const gpuChoiceRef = useRef('any');
  const [trialOnly, setTrialOnly] = useState(false);
  const [region, setRegion] = useState(country ? `cc:${country}` : 'any');
  const [minVramMb, setMinVramMb] = useState(0);
  const [minCpuCores, setMinCpuCores] = useState(0);
  const [minRamMb, setMinRamMb] = useState(0);
  const [maxPrice, setMaxPrice] = useState(99);
  const [minReliability, setMinReliability] = useState(0);
  const [diskGb, setDiskGb] = useState(50);
  const { setLimit } = useRentalGuard();
  const [limitDraft, setLimitDraft] = useState<LimitDraft>(NO_LIMIT);
  const [instanceName, setInstanceName] = useState('');
  const [results, setResults] = useState<SearchOffer[]>([]);
  const [regionAlternatives, setRegionAlternatives] = useState<SearchOffer[]>([]);
  const [selected, setSelected] = useState<SearchOffer | null>(null);
  const [matches, setMatches] = useState(0);
  const [capped, setCapped] = useState(false);
  const [searching, setSearching] = useState(false);
  const [searched, setSearched] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [apps, setApps] = useState<AppChoice[]>([
    JUPYTER,
    ...DEFAULT_WORKSTATION_APPS.map((a) => ({ id: a.id, name: a.name, installed: true })),
  ]);
  const [workstationApps, setWorkstationApps] = useState<Set<string>>(new Set(['blender']));
  const [app, setApp] = useState('jupyter');
  const [connecting, setConnecting] = useState(false);
  const [rentalPhase, setRentalPhase] = useState<ShownPhase>('connecting');

  const chooseGpu = (value: string) => {
    gpuChoiceRef.current = value;
    setGpuChoice(value);
  };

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
      setWorkstationApps(new Set(entries.map((e) => e.id)));
      if (!isDesktop()) {
        setApps([JUPYTER, ...entries]);
        return;
      }
      try {
        const editors = await invoke<AppChoice[]>('detect_editors');
        if (!alive) return;
        if (!Array.isArray(editors)) throw new Error('no editor list');
        setApps([...editors, ...entries]);
        const first = editors.find((e) => e.installed && e.id !== 'ssh') ?? editors.find((e) => e.installed);
        if (first) setApp(first.id);
      } catch {
        if (alive) setApps([JUPYTER, ...entries]);
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  // Trial credits narrow the GPUs on offer; a choice outside them falls back to any.
  const { trialOnly: trialCredits } = useBalance();
  useEffect(() => {
    if (!trialCredits) return;
    setTrialOnly(true);
    if (!trialAllows(gpuChoiceRef.current)) chooseGpu('any');
  }, [trialCredits]);

  const groups = offeredGroups(trialOnly);
  const regionChoices: Choice<string>[] = [
    ...(country ? [{ label: `${countryName(country)} (your location)`, value: `cc:${country}` }] : []),
    ...REGION_CHOICES,
  ];
  const regionLabel = (() => {
    if (region.startsWith('cc:')) return countryName(region.slice(3));
    const found = regionChoices.find((c) => c.value === region);
    return found ? found.label.replace(' (your location)', '') : 'this region';
  })();

  const search = async () => {
    setSearchError(null);
    setConnecting(false);
    setSelected(null);
    setResults([]);
    // A search that throws leaves nothing of the previous one behind.
    setRegionAlternatives([]);
    setMatches(0);
    setCapped(false);
    setSearching(true);
    const body: Record<string, unknown> = { gpuName: gpuNameFor(gpuChoice, trialOnly) };
    if (region !== 'any') body.region = region.startsWith('cc:') ? region.slice(3) : region;
    if (minVramMb) body.minVramMb = minVramMb;
    if (minCpuCores) body.minCpuCores = minCpuCores;
    if (minRamMb) body.minRamMb = minRamMb;
    if (maxPrice < 99) body.maxPrice = maxPrice;
    if (minReliability) body.minReliability = minReliability;
    if (diskGb) body.minDiskGb = diskGb;
    try {
      const res = await apiPost('/gpu/search', tokenRef.current ?? '', body);
      const answer = res.body;
      setSearched(true);
      if (!res.ok) {
        setSearchError(errorMember(answer) ?? 'Search failed. Try again.');
        return;
      }
      setMatches(typeof answer.matches === 'number' ? answer.matches : 0);
      setCapped(answer.matchesCapped === true);
      let found: SearchOffer[] = [];
      if (Array.isArray(answer.candidates) && answer.candidates.length > 0) found = answer.candidates as SearchOffer[];
      else if (answer.available && answer.instance) found = [answer.instance as SearchOffer];
      setResults(found);
      setSelected(found[0] ?? null);
      setRegionAlternatives(
        Array.isArray(answer.regionAlternatives) ? (answer.regionAlternatives as SearchOffer[]) : [],
      );
    } catch {
      // Nothing to show; the user can search again.
    } finally {
      setSearching(false);
    }
  };

  const appEntry = apps.find((a) => a.id === app);
  const appName = appEntry?.name ?? app;
  const isWorkstation = workstationApps.has(app);

  if (connecting && selected) {
    const head = rentalHead(rentalPhase, selected.gpu, appName);
    const register = (sessionId: string) => {
      registerLocal({
        sessionId,
        app,
        appName,
        mode: isWorkstation ? 'workstation' : 'remote',
        gpu: selected.gpu,
        ratePerHrUsd: selected.buyerPerHrUsd,
        diskGb,
        kind: isWorkstation ? 'workstation' : 'connect',
        startedAt: Date.now(),
      });
      const limit = draftLimit(limitDraft);
      if (limit) setLimit(sessionId, limit.kind, limit.amount);
    };
    return (
      <div className="screen">
        <div className="topbar">
          <span className="topbar-title">Connect</span>
          <span className="chip">Preview build v0.1</span>
        </div>
        <header className="screen-header">
          <p className="eyebrow">{isWorkstation ? 'GPU Workstation' : head.eyebrow}</p>
          <h1>Connect {isWorkstation && <span className="chip chip-accent">Streaming</span>}</h1>
          <p className="muted">
            {isWorkstation ? `Booting ${appName} on a ${selected.gpu} and streaming it to your browser.` : head.lead}
          </p>
        </header>
        {isWorkstation ? (
          <WorkstationPanel
            instance={selected}
            app={app}
            appName={appName}
            diskGb={diskGb}
            resolution="3840x2160"
            onRegister={register}
            onDone={() => setConnecting(false)}
          />
        ) : (
          <SessionPanel
            instance={selected}
            app={app}
            mode="remote"
            diskGb={diskGb}
            onRegister={register}
            onDone={() => setConnecting(false)}
            onPhase={setRentalPhase}
          />
        )}
      </div>
    );
  }

  const noneLabel = gpuChoice.startsWith('series:')
    ? gpuChoice.slice(7)
    : gpuChoice === 'any'
      ? 'GPU'
      : gpuChoice.replace(/_/g, ' ');
  const offerCard = (o: SearchOffer, onPick: () => void) => {
    const isSelected = selected?.offerId === o.offerId;
    return (
      <button key={o.offerId} type="button" className="card" aria-pressed={isSelected} onClick={onPick}>
        <strong>{offerName(o)}</strong>
        <span className="muted">
          {isSelected ? '✓ ' : ''}
          {regionText(o.region)}
        </span>
        <span className="chip">{archTag(o.gpu)}</span>
        <span>{money(o.buyerPerHrUsd)}/hr</span>
        <span className="muted">{memoryText(o.vramMb ?? 0)}</span>
      </button>
    );
  };
  const compute = selected?.buyerPerHrUsd ?? 0;
  const storage = storagePerHr(diskGb);

  return (
    <div className="screen">
      <div className="topbar">
        <span className="topbar-title">Connect</span>
        <span className="chip">Preview build v0.1</span>
      </div>
      <header className="screen-header">
        <p className="eyebrow">Connect a GPU</p>
        <h1>Connect</h1>
        <p className="muted">
          Attach a real GPU to the tool you already use — JupyterLab, VS{'\u00a0'}Code, Cursor, or stream{' '}
          <strong>Blender</strong>, <strong>3D Slicer</strong>, or <strong>Unreal Engine</strong> in your browser. Pick
          a device and region, size your disk, then connect.
        </p>
      </header>
      <div className="wizard">
        <div>
          <section className="panel step">
            <h2>Pick GPU</h2>
            <p className="step-hint">Select a device and region</p>
            {trialOnly && (
              <p className="note">Your credits are trial credits — limited to consumer RTX 40/50 series GPUs.</p>
            )}
            <label className="field">
              GPU
              <select value={gpuChoice} onChange={(e) => chooseGpu(e.target.value)}>
                <option value="any">
                  {trialOnly ? 'Any consumer RTX 40/50 series GPU' : 'Any compatible NVIDIA GPU'}
                </option>
                {groups.map((g) => (
                  <optgroup key={g.name} label={g.name}>
                    <option value={`series:${g.name}`}>All {g.name}</option>
                    {g.models.map((m) => (
                      <option key={m.value} value={m.value}>
                        {m.label}
                      </option>
                    ))}
                  </optgroup>
                ))}
              </select>
            </label>
            <label className="field">
              Region
              <select value={region} onChange={(e) => setRegion(e.target.value)}>
                {regionChoices.map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </label>
            <Pills label="Min VRAM" choices={VRAM_CHOICES} value={minVramMb} onChange={setMinVramMb} />
            <Pills label="Min CPU cores" choices={CPU_CHOICES} value={minCpuCores} onChange={setMinCpuCores} />
            <Pills label="Min system RAM" choices={RAM_CHOICES} value={minRamMb} onChange={setMinRamMb} />
            <Pills label="Max price / hr" choices={PRICE_CHOICES} value={maxPrice} onChange={setMaxPrice} />
            <Pills
              label="Min reliability"
              choices={RELIABILITY_CHOICES}
              value={minReliability}
              onChange={setMinReliability}
            />
            <div className="field">
              <div className="field-row">
                <span>Base storage</span>
                <strong data-testid="storage-value">{storageText(diskGb)}</strong>
              </div>
              <input
                type="range"
                aria-label="Base storage size"
                min={0}
                max={STORAGE_STEPS.length - 1}
                step={1}
                value={nearestStep(diskGb)}
                onChange={(e) => setDiskGb(STORAGE_STEPS[Number(e.target.value)])}
              />
              <div className="pills" role="group" aria-label="Base storage">
                {STORAGE_PRESETS.map((gb) => (
                  <button
                    key={gb}
                    type="button"
                    className="pill"
                    aria-pressed={gb === diskGb}
                    onClick={() => setDiskGb(gb)}
                  >
                    {storageText(gb)}
                  </button>
                ))}
              </div>
            </div>
            <BusyButton className="btn btn-primary" onClick={search} disabled={searching}>
              Search GPUs
            </BusyButton>
            {searched && !searching && (
              <>
                {searchError && (
                  <p className="error" role="alert">
                    {searchError}
                  </p>
                )}
                {!searchError && results.length === 0 && regionAlternatives.length > 0 && (
                  <>
                    <p className="muted">
                      No {noneLabel} in {regionLabel}. Available GPUs in {regionLabel}:
                    </p>
                    <div className="cards">
                      {regionAlternatives.map((o) =>
                        offerCard(o, () => {
                          setSelected(o);
                          setResults([o]);
                        }),
                      )}
                    </div>
                  </>
                )}
                {!searchError && results.length === 0 && regionAlternatives.length === 0 && (
                  <p className="muted">
                    No GPU matched those filters{region !== 'any' ? ` in ${regionLabel}` : ''}. Loosen them and search
                    again.
                  </p>
                )}
              </>
            )}
            {results.length > 0 && (
              <>
                <div className="cards">{results.map((o) => offerCard(o, () => setSelected(o)))}</div>
                <p className="note">
                  {matches}
                  {capped ? '+' : ''} matching offers · cheapest per model shown
                </p>
              </>
            )}
          </section>
          {selected && (
            <>
              <section className="panel step">
                <h2>Configure</h2>
                <p className="step-hint">Review the exact machine</p>
                <div className="figures">
                  <Fig label="GPUs" value={`${selected.numGpus ?? 1}×`} sub={selected.gpu} />
                  <Fig label="VRAM" value={memoryText(selected.vramMb ?? 0)} />
                  <Fig label="CPU" value={`${selected.cpuCores ?? 0} cores`} sub={selected.cpuName} />
                  <Fig label="System RAM" value={memoryText(selected.ramMb ?? 0)} />
                  <Fig
                    label="Network"
                    value={`${selected.netDownMbps ?? 0}↓ / ${selected.netUpMbps ?? 0}↑`}
                    sub="Mbps"
                  />
                  <Fig
                    label="Reliability"
                    value={
                      typeof selected.reliability === 'number' ? `${(selected.reliability * 100).toFixed(1)}%` : '—'
                    }
                  />
                  <Fig label="Perf score" value={selected.dlperf != null ? String(selected.dlperf) : '—'} />
                  <Fig label="CUDA" value={selected.cudaMax != null ? `≤ ${selected.cudaMax}` : '—'} />
                </div>
                <LimitInputs draft={limitDraft} onChange={setLimitDraft} />
                <p className="step-hint">{ONLY_WHILE_RUNNING}</p>
              </section>
              <section className="panel step">
                <h2>Pricing</h2>
                <p className="step-hint">Billed by the second, no commitment</p>
                <div className="cards">
                  <button type="button" className="card" aria-pressed="true">
                    <strong>On-Demand</strong>
                    <span>{money(compute)}/hr</span>
                    <span className="muted">Pay as you go</span>
                  </button>
                  <button type="button" className="card" aria-pressed="false" disabled>
                    <strong>Spot / committed</strong>
                    <span>—</span>
                    <span className="muted">Coming soon</span>
                  </button>
                </div>
              </section>
              <section className="panel step">
                <h2>Connect</h2>
                <p className="step-hint">App to run on the GPU</p>
                <div className="muted">Attach to</div>
                <div className="cards">
                  {apps.map((a) => (
                    <button
                      key={a.id}
                      type="button"
                      className="card"
                      aria-pressed={a.id === app}
                      disabled={!a.installed}
                      title={a.installed ? undefined : `${a.name} — not installed`}
                      onClick={() => setApp(a.id)}
                    >
                      <span className="app-logo" aria-hidden="true">
                        <AppIcon app={a.id} />
                      </span>
                      <strong>{a.name}</strong>
                      {!a.installed && <span className="muted">not installed</span>}
                    </button>
                  ))}
                </div>
              </section>
            </>
          )}
        </div>
        <aside className="panel summary" aria-label="Summary">
          {!selected ? (
            <p className="muted">
              Set your filters, then <code>Search GPUs</code> and pick a device.
            </p>
          ) : (
            <>
              <label className="field">
                Instance name
                <input
                  value={instanceName}
                  maxLength={60}
                  placeholder="Enter instance name"
                  onChange={(e) => setInstanceName(e.target.value.slice(0, 60))}
                />
              </label>
              <strong>Specification</strong>
              <div className="kv">
                <span>GPU</span>
                <span>
                  {selected.numGpus ?? 1}× {selected.gpu} <span className="chip">{archTag(selected.gpu)}</span>
                </span>
              </div>
              <div className="kv">
                <span>Region</span>
                <span>{regionText(selected.region)}</span>
              </div>
              <div className="kv">
                <span>vCPU</span>
                <span>{selected.cpuCores ?? 0} vCPU</span>
              </div>
              <div className="kv">
                <span>RAM</span>
                <span>{memoryText(selected.ramMb ?? 0)}</span>
              </div>
              <div className="kv">
                <span>VRAM</span>
                <span>{memoryText(selected.vramMb ?? 0)}</span>
              </div>
              <div className="kv">
                <span>Disk</span>
                <span>{storageText(diskGb)}</span>
              </div>
              <strong>Cost breakdown</strong>
              <div className="kv">
                <span>Compute</span>
                <span>{money(compute)}/hr</span>
              </div>
              <div className="kv">
                <span>Storage</span>
                <span data-testid="storage-cost">{money(storage, 4)}/hr</span>
              </div>
              <div className="kv">
                <strong>Total</strong>
                <strong>{money(compute + storage)}/hr</strong>
              </div>
              <button
                type="button"
                className="btn btn-primary"
                onClick={() => {
                  setRentalPhase('connecting');
                  setConnecting(true);
                }}
              >
                {isWorkstation ? `Launch ${appName}` : `Connect → ${appName}`}
              </button>
              <p className="note">billed by the second · {money(compute)}/hr compute</p>
            </>
          )}
        </aside>
      </div>
    </div>
  );
}

function Fig({ label, value, sub }: { label: string; value: string; sub?: string }) {
  return (
    <div className="figure">
      <div className="figure-label">{label}</div>
      <div className="figure-value">{value}</div>
      {sub && <div className="figure-label">{sub}</div>}
    </div>
  );
}
