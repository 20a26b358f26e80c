import { BusyButton } from '../components/BusyButton';
import { money } from '../lib/money';
import { AppIcon } from '../components/AppIcon';
import { SessionPanel, type ShownPhase } from '../panels/SessionPanel';
import { WorkstationPanel } from '../panels/WorkstationPanel';
import { draftLimit, LimitInputs, ONLY_WHILE_RUNNING } from '../panels/session/RentalLimit';
import { useRentalGuard } from '../state/rentals/RentalsGuard';
import '../panels/session/session.css';
import { useSessions } from '../state/sessions';
import { AiServiceProvider } from './ai/aiService';
import {
  archTag,
  countryName,
  CPU_CHOICES,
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
  VRAM_CHOICES,
  type Choice,
} from './ai/catalogue';
import { type Filters, type SearchOffer, useConnectWizard } from './ai/useConnectWizard';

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
  const { registerLocal } = useSessions();
  const { setLimit } = useRentalGuard();
  const { state, country, dispatch, search } = useConnectWizard();
  const { filters, trialOnly, limitDraft, instanceName, selected, apps, app } = state;
  const { gpuChoice, region, diskGb } = filters;
  const { results, regionAlternatives, matches, capped, searching, searched, searchError } = state;
  const setFilter = (change: Partial<Filters>) => dispatch({ type: 'filters', change });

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

  const appEntry = apps.find((a) => a.id === app);
  const appName = appEntry?.name ?? app;
  const isWorkstation = state.workstationApps.has(app);

  if (state.connecting && selected) {
    const head = rentalHead(state.rentalPhase, selected.gpu, appName);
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
            onDone={() => dispatch({ type: 'leave' })}
          />
        ) : (
          <SessionPanel
            instance={selected}
            app={app}
            mode="remote"
            diskGb={diskGb}
            onRegister={register}
            onDone={() => dispatch({ type: 'leave' })}
            onPhase={(phase) => dispatch({ type: 'phase', phase })}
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
              <select value={gpuChoice} onChange={(e) => setFilter({ gpuChoice: e.target.value })}>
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
              <select value={region} onChange={(e) => setFilter({ region: e.target.value })}>
                {regionChoices.map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </label>
            <Pills
              label="Min VRAM"
              choices={VRAM_CHOICES}
              value={filters.minVramMb}
              onChange={(v) => setFilter({ minVramMb: v })}
            />
            <Pills
              label="Min CPU cores"
              choices={CPU_CHOICES}
              value={filters.minCpuCores}
              onChange={(v) => setFilter({ minCpuCores: v })}
            />
            <Pills
              label="Min system RAM"
              choices={RAM_CHOICES}
              value={filters.minRamMb}
              onChange={(v) => setFilter({ minRamMb: v })}
            />
            <Pills
              label="Max price / hr"
              choices={PRICE_CHOICES}
              value={filters.maxPrice}
              onChange={(v) => setFilter({ maxPrice: v })}
            />
            <Pills
              label="Min reliability"
              choices={RELIABILITY_CHOICES}
              value={filters.minReliability}
              onChange={(v) => setFilter({ minReliability: v })}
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
                onChange={(e) => setFilter({ diskGb: STORAGE_STEPS[Number(e.target.value)] })}
              />
              <div className="pills" role="group" aria-label="Base storage">
                {STORAGE_PRESETS.map((gb) => (
                  <button
                    key={gb}
                    type="button"
                    className="pill"
                    aria-pressed={gb === diskGb}
                    onClick={() => setFilter({ diskGb: gb })}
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
                        offerCard(o, () => dispatch({ type: 'pick-alternative', offer: o })),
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
                <div className="cards">
                  {results.map((o) => offerCard(o, () => dispatch({ type: 'pick', offer: o })))}
                </div>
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
                <LimitInputs draft={limitDraft} onChange={(draft) => dispatch({ type: 'limit', draft })} />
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
                      onClick={() => dispatch({ type: 'app', id: a.id })}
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
                  onChange={(e) => dispatch({ type: 'name', text: e.target.value })}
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
              <button type="button" className="btn btn-primary" onClick={() => dispatch({ type: 'connect' })}>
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
