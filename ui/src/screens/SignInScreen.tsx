import { useState } from 'react';
import { BusyButton } from '../components/BusyButton';
import { Brand } from '../components/Logo';
import { useAuth } from '../state/auth';

type Mode = 'signin' | 'signup';

export function SignInScreen() {
  const { oauthBusy, oauthError, signInWithGoogle, cancelGoogleSignIn, signInWithEmail, signUpWithEmail } = useAuth();
  const [mode, setMode] = useState<Mode>('signin');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [confirmFor, setConfirmFor] = useState<string | null>(null);

  const switchMode = (next: Mode) => {
    setMode(next);
    setError(null);
  };

  // The submit button's click (also fired by Enter in a field) does the work;
  // the form's own submission is always suppressed.
  const submit = async () => {
    if (password.length < 8) {
      setError('Password must be at least 8 characters.');
      return;
    }
    setError(null);
    setSubmitting(true);
    try {
      if (mode === 'signin') {
        setError(await signInWithEmail(email, password));
        return;
      }
      const outcome = await signUpWithEmail(email, password);
      setError(outcome.error);
      if (!outcome.error && outcome.needsConfirmation) setConfirmFor(email);
    } finally {
      setSubmitting(false);
    }
  };

  if (confirmFor !== null) {
    return (
      <div className="auth-page">
        <div className="auth-card">
          <Brand />
          <p className="eyebrow">Check your email</p>
          <h1>Confirm your account</h1>
          <p className="muted">
            We sent a confirmation link to <strong>{confirmFor}</strong>. Click it, then come back and sign in.
          </p>
          <button
            type="button"
            className="btn"
            onClick={() => {
              setConfirmFor(null);
              switchMode('signin');
            }}
          >
            Back to sign in
          </button>
        </div>
      </div>
    );
  }

  const signin = mode === 'signin';
  return (
    <div className="auth-page">
      <div className="auth-card">
        <Brand />
        <h1>{signin ? 'Welcome back' : 'Create your account'}</h1>
        <p className="muted">
          {signin ? 'Sign in to Velotrix.' : 'Start earning from your GPU, or get one for your work.'}
        </p>
        <button
          type="button"
          className="btn btn-google"
          disabled={oauthBusy || submitting}
          onClick={() => void signInWithGoogle()}
        >
          {oauthBusy ? 'Signing you in…' : 'Continue with Google'}
        </button>
        {oauthBusy && (
          <button type="button" className="btn btn-ghost" onClick={cancelGoogleSignIn}>
            Cancel
          </button>
        )}
        {oauthError && (
          <p className="error" role="alert">
            {oauthError}
          </p>
        )}
        <div className="divider">
          <span>or</span>
        </div>
        <form onSubmit={(e) => e.preventDefault()} noValidate>
          <label className="field">
            <span>Email</span>
            <input
              type="email"
              required
              autoComplete="email"
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
          <label className="field">
            <span>Password</span>
            <input
              type="password"
              required
              minLength={8}
              placeholder="at least 8 characters"
              autoComplete={signin ? 'current-password' : 'new-password'}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          <BusyButton
            type="submit"
            className="btn btn-primary btn-wide"
            onClick={(e) => {
              e.preventDefault();
              return submit();
            }}
          >
            {signin ? 'Sign in' : 'Create account'}
          </BusyButton>
          {error && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
        </form>
        <p className="switch">
          {signin ? 'New to Velotrix?' : 'Already have an account?'}{' '}
          <button type="button" className="link" onClick={() => switchMode(signin ? 'signup' : 'signin')}>
            {signin ? 'Create one' : 'Sign in'}
          </button>
        </p>
      </div>
    </div>
  );
}
