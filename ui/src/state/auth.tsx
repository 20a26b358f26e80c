import type { Session, User } from '@supabase/supabase-js';
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, isDesktop, listen, shell } from '../bridge';
import { SITE } from '../config';
import { parseReturnLink } from './returnLink';
import { supabase, type AuthClient } from './supabase';

export const RETURN_LINK = 'velotrix://auth-callback';
const RETURN_FAILED = "Sign-in didn't complete. Please try Continue with Google again.";
const ADDRESS_TAKEN = 'An account with this email already exists. Sign in instead.';
/** How long a Google sign-in in the system browser is waited for. */
export const SIGN_IN_WAIT_MS = 5 * 60 * 1000;

export interface SignUpOutcome {
  error: string | null;
  needsConfirmation: boolean;
}

export interface AuthState {
  user: User | null;
  session: Session | null;
  loading: boolean;
  oauthBusy: boolean;
  oauthError: string | null;
  signInWithGoogle(): Promise<void>;
  signInWithEmail(email: string, password: string): Promise<string | null>;
  signUpWithEmail(email: string, password: string): Promise<SignUpOutcome>;
  signOut(): Promise<void>;
  /** Stops waiting for a Google sign-in left unfinished in the browser. */
  cancelGoogleSignIn(): void;
  handleReturnLink(link: string): Promise<void>;
  /** The sign-in client, for the few calls screens make directly. */
  client: AuthClient;
}

const AuthContext = createContext<AuthState | null>(null);

export function AuthProvider({ children, client }: { children: ReactNode; client?: AuthClient }) {
  const auth = useMemo<AuthClient>(() => client ?? supabase().auth, [client]);
  const [session, setSessionState] = useState<Session | null>(null);
  const [user, setUser] = useState<User | null>(null);
  const [loading, setLoading] = useState(true);
  const [oauthBusy, setOauthBusy] = useState(false);
  const [oauthError, setOauthError] = useState<string | null>(null);
  const startLinksAsked = useRef(false);
  // The Google sign-in started in this program and not yet returned. A return link is honoured
  // only then, and only once: any page or local program can send a link, and one carrying
  // somebody else's tokens would put this program on their account.
  const waiting = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopWaiting = useCallback(() => {
    if (waiting.current === null) return false;
    clearTimeout(waiting.current);
    waiting.current = null;
    return true;
  }, []);

  const cancelGoogleSignIn = useCallback(() => {
    stopWaiting();
    setOauthBusy(false);
  }, [stopWaiting]);

  useEffect(
    () => () => {
      stopWaiting();
    },
    [stopWaiting],
  );

  const handleReturnLink = useCallback(
    async (link: string) => {
      const parsed = parseReturnLink(link);
      if (!parsed) return;
      if (!stopWaiting()) {
        console.warn('sign-in return link ignored: no sign-in started here is waiting for it');
        return;
      }
      setOauthBusy(true);
      setOauthError(null);
      let failed = false;
      try {
        if (parsed.kind === 'code') {
          const { error } = await auth.exchangeCodeForSession(parsed.code);
          failed = error != null;
        } else {
          if (parsed.errorDescription) console.warn('sign-in return:', parsed.errorDescription);
          failed = true;
        }
      } catch {
        failed = true;
      }
      setOauthBusy(false);
      if (failed) setOauthError(RETURN_FAILED);
    },
    [auth, stopWaiting],
  );

  useEffect(() => {
    let alive = true;
    auth
      .getSession()
      .then(({ data }) => {
        if (!alive) return;
        setSessionState(data.session);
        setUser(data.session?.user ?? null);
      })
      .catch(() => {})
      .finally(() => {
        if (alive) setLoading(false);
      });
    const { data } = auth.onAuthStateChange((_event, next) => {
      setSessionState(next);
      setUser(next?.user ?? null);
    });
    return () => {
      alive = false;
      data.subscription.unsubscribe();
    };
  }, [auth]);

  useEffect(() => {
    if (!isDesktop()) return;
    const stop = listen<unknown>('deep-link', (payload) => {
      if (typeof payload === 'string') void handleReturnLink(payload);
    });
    // The links that started the program are handled once per page, even
    // when development mode runs this effect twice: a code is single-use.
    if (startLinksAsked.current) return stop;
    startLinksAsked.current = true;
    shell<string[] | null>('deeplink.current')
      .then((links) => {
        const first = Array.isArray(links) ? links.find((l) => typeof l === 'string') : undefined;
        if (first) void handleReturnLink(first);
      })
      .catch(() => {});
    return stop;
  }, [handleReturnLink]);

  const signInWithGoogle = useCallback(async () => {
    setOauthError(null);
    setOauthBusy(true);
    const desktop = isDesktop();
    try {
      const { data, error } = await auth.signInWithOAuth({
        provider: 'google',
        options: desktop
          ? { redirectTo: RETURN_LINK, skipBrowserRedirect: true }
          : { redirectTo: window.location.origin },
      });
      if (error) throw error;
      if (!desktop || !data.url) return;
      // The return link finishes the sign-in; until then it stays busy, for a while.
      stopWaiting();
      waiting.current = setTimeout(() => {
        waiting.current = null;
        setOauthBusy(false);
        setOauthError(RETURN_FAILED);
      }, SIGN_IN_WAIT_MS);
      await shell('opener.open', { url: data.url });
    } catch (err) {
      stopWaiting();
      setOauthBusy(false);
      setOauthError(errorText(err));
    }
  }, [auth, stopWaiting]);

  const signInWithEmail = useCallback(
    async (email: string, password: string) => {
      try {
        const { error } = await auth.signInWithPassword({ email, password });
        return error ? error.message : null;
      } catch (err) {
        return errorText(err);
      }
    },
    [auth],
  );

  const signUpWithEmail = useCallback(
    async (email: string, password: string): Promise<SignUpOutcome> => {
      try {
        const { data, error } = await auth.signUp({
          email,
          password,
          options: { emailRedirectTo: `${SITE}/auth/confirmed.html` },
        });
        if (error) return { error: error.message, needsConfirmation: false };
        if (data.user && Array.isArray(data.user.identities) && data.user.identities.length === 0) {
          return { error: ADDRESS_TAKEN, needsConfirmation: false };
        }
        return { error: null, needsConfirmation: !data.session };
      } catch (err) {
        return { error: errorText(err), needsConfirmation: false };
      }
    },
    [auth],
  );

  const signOut = useCallback(async () => {
    try {
      await auth.signOut();
    } catch {
      // The local session is gone either way.
    }
    setSessionState(null);
    setUser(null);
  }, [auth]);

  const value = useMemo<AuthState>(
    () => ({
      user,
      session,
      loading,
      oauthBusy,
      oauthError,
      signInWithGoogle,
      signInWithEmail,
      signUpWithEmail,
      signOut,
      cancelGoogleSignIn,
      handleReturnLink,
      client: auth,
    }),
    [
      user,
      session,
      loading,
      oauthBusy,
      oauthError,
      signInWithGoogle,
      signInWithEmail,
      signUpWithEmail,
      signOut,
      cancelGoogleSignIn,
      handleReturnLink,
      auth,
    ],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth outside AuthProvider');
  return value;
}

/** The current access token for the marketplace API, if signed in. */
export function useAccessToken(): string | null {
  return useAuth().session?.access_token ?? null;
}

/** Keeps the latest token in a ref, for timers that outlive a render. */
export function useTokenRef() {
  const token = useAccessToken();
  const ref = useRef(token);
  ref.current = token;
  return ref;
}
