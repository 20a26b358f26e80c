import { useEffect, useState } from 'react';
import { errorText } from '../../bridge';
import { setStartAtLogin, startAtLoginStatus } from './hosting';

/**
 * The hosting panel's "Start Velotrix at login": for the whole user, not one account. The switch
 * shows what the system holds (the login entry exists and starts this copy), read on open and after
 * every change, never what was last asked for.
 */
export function StartAtLogin() {
  const [on, setOn] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    startAtLoginStatus().then(
      (a) => live && setOn(a.startAtLogin),
      (err: unknown) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, []);

  const change = async (next: boolean) => {
    setBusy(true);
    setError(null);
    try {
      setOn((await setStartAtLogin(next)).startAtLogin);
    } catch (err) {
      setError(errorText(err));
      // A change that failed halfway may still have changed something.
      await startAtLoginStatus().then(
        (a) => setOn(a.startAtLogin),
        () => undefined,
      );
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="hosting-login">
      <label className="switch-field">
        <input
          type="checkbox"
          role="switch"
          checked={on === true}
          disabled={busy || on === null}
          onChange={(e) => void change(e.target.checked)}
        />
        <span>Start Velotrix at login</span>
      </label>
      <p className="note">It starts in the status icon and shares as you left it.</p>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
