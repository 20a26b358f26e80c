import type { Session, User } from '@supabase/supabase-js';
import { act, render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router';
import { vi } from 'vitest';
import type { VelotrixBridge } from '../bridge';
import { AuthProvider, useAuth } from '../state/auth';
import type { AuthClient } from '../state/supabase';

export function fakeUser(overrides: Partial<User> = {}): User {
  return {
    id: 'user-1',
    email: 'ada@example.com',
    app_metadata: {},
    user_metadata: {},
    aud: 'authenticated',
    created_at: '2026-01-01T00:00:00Z',
    identities: [],
    ...overrides,
  } as User;
}

export function fakeSession(user: User = fakeUser(), accessToken = 'access-1'): Session {
  return {
    access_token: accessToken,
    refresh_token: 'refresh-1',
    expires_in: 3600,
    token_type: 'bearer',
    user,
  } as Session;
}

type Listener = (event: string, session: Session | null) => void;

/** An in-memory sign-in client whose operations are spies. */
export function fakeAuthClient(initial: Session | null = null) {
  let current = initial;
  const listeners = new Set<Listener>();
  const emit = (event: string, next: Session | null) => {
    current = next;
    listeners.forEach((l) => l(event, next));
  };
  const client = {
    getSession: vi.fn(async () => ({ data: { session: current }, error: null })),
    onAuthStateChange: vi.fn((listener: Listener) => {
      listeners.add(listener);
      return {
        data: { subscription: { id: 'sub', callback: listener, unsubscribe: () => listeners.delete(listener) } },
      };
    }),
    signInWithOAuth: vi.fn(async () => ({
      data: { provider: 'google', url: 'https://accounts.example/auth' },
      error: null,
    })),
    exchangeCodeForSession: vi.fn(async () => {
      const session = fakeSession();
      emit('SIGNED_IN', session);
      return { data: { session, user: session.user }, error: null };
    }),
    setSession: vi.fn(async () => {
      const session = fakeSession();
      emit('SIGNED_IN', session);
      return { data: { session, user: session.user }, error: null };
    }),
    signInWithPassword: vi.fn(async () => ({ data: { session: null, user: null }, error: null })),
    signUp: vi.fn(async () => ({ data: { session: null, user: null }, error: null })),
    updateUser: vi.fn(async () => ({ data: { user: current?.user ?? null }, error: null })),
    signOut: vi.fn(async () => {
      emit('SIGNED_OUT', null);
      return { error: null };
    }),
  };
  return { client: client as unknown as AuthClient & typeof client, emit };
}

/** Installs a desktop bridge whose commands and services are spies. */
export function installBridge(
  handlers: {
    invoke?: (name: string, args?: object) => Promise<unknown>;
    shell?: (service: string, args?: object) => Promise<unknown>;
  } = {},
) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  // Like the window, keeps a clicked notice until a page takes it.
  let clicked: string | null = null;
  const shellHandler = handlers.shell ?? (async () => null);
  const bridge = {
    isDesktop: true as const,
    invoke: vi.fn(handlers.invoke ?? (async (name: string) => Promise.reject(`Command ${name} not found`))),
    shell: vi.fn(async (service: string, args?: object) => {
      if (service !== 'notice.take') return shellHandler(service, args);
      const target = clicked;
      clicked = null;
      return target;
    }),
    listen: vi.fn((event: string, handler: (payload: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    }),
  };
  window.velotrix = bridge as VelotrixBridge;
  return {
    bridge,
    emit(event: string, payload: unknown) {
      listeners.get(event)?.forEach((h) => h(payload));
    },
    /** A click on a notice the page sent, as the window reports it. */
    clickNotice(target: string) {
      clicked = target;
      listeners.get('notice-clicked')?.forEach((h) => h(target));
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

/** Like the sign-in gate, shows screens only once the stored session is read. */
function AfterLoading({ children }: { children: ReactNode }) {
  return useAuth().loading ? null : <>{children}</>;
}

export async function renderWithAuth(ui: ReactNode, client: AuthClient, path = '/') {
  const result = render(
    <MemoryRouter initialEntries={[path]}>
      <AuthProvider client={client}>
        <AfterLoading>{ui}</AfterLoading>
      </AuthProvider>
    </MemoryRouter>,
  );
  await act(async () => {
    await Promise.resolve();
  });
  return result;
}

export function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
}

/** A deferred promise, to decide from the test when an answer arrives. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
