import type { Renderer } from './hosting';

/** What sharing runs on this machine, said once before hosting first starts. */
export function HostingConsent({
  renderer,
  onAgree,
  onDecline,
}: {
  renderer: Renderer | null;
  onAgree: () => void;
  onDecline: () => void;
}) {
  const uses = renderer?.description ?? 'the renderer this machine found';
  return (
    <div className="hosting-consent" role="group" aria-label="Before you share this GPU">
      <h3>Before you share this GPU</h3>
      <ul>
        <li>
          Strangers&apos; render jobs run on this machine. Their scenes render in a sandbox with no network and no
          access to your files.
        </li>
        <li>
          Strangers&apos; notebooks run their code here too. They get the internet, but not your home network or this
          computer&apos;s own services.
        </li>
        <li>This machine renders with {uses}.</li>
        <li>You can switch sharing off at any time; we ask only this once.</li>
      </ul>
      <div className="hosting-consent-actions">
        <button type="button" className="btn btn-primary" onClick={onAgree}>
          Agree and share
        </button>
        <button type="button" className="btn" onClick={onDecline}>
          Not now
        </button>
      </div>
    </div>
  );
}
