import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useAuth } from '../state/auth';

/** "/": finishes a browser sign-in return, then forwards to the host screen. */
export function StartScreen() {
  const { client } = useAuth();
  const navigate = useNavigate();
  const code = new URLSearchParams(window.location.search).get('code');
  const [signingIn] = useState(code !== null);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const go = async () => {
      if (code) {
        try {
          const { error } = await client.exchangeCodeForSession(code);
          if (error) console.warn('sign-in return:', error.message);
        } catch (err) {
          console.warn('sign-in return failed', err);
        }
        window.history.replaceState(null, '', '/');
      }
      navigate('/system', { replace: true });
    };
    void go();
  }, [client, code, navigate]);

  return <div className="centred">{signingIn ? 'Signing you in…' : 'Loading…'}</div>;
}
