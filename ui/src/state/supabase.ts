import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { SUPABASE_ANON_KEY, SUPABASE_URL } from '../config';

export type AuthClient = Pick<
  SupabaseClient['auth'],
  | 'getSession'
  | 'onAuthStateChange'
  | 'signInWithOAuth'
  | 'exchangeCodeForSession'
  | 'setSession'
  | 'signInWithPassword'
  | 'signUp'
  | 'updateUser'
  | 'signOut'
>;

let client: SupabaseClient | null = null;

/** One sign-in client per page. */
export function supabase(): SupabaseClient {
  if (client) return client;
  client = createClient(SUPABASE_URL, SUPABASE_ANON_KEY, {
    auth: {
      flowType: 'pkce',
      persistSession: true,
      storage: window.localStorage,
      autoRefreshToken: true,
      // Return links are handled by hand: the desktop shell delivers them as
      // deep links, and the start route exchanges a browser return's code.
      detectSessionInUrl: false,
    },
  });
  return client;
}
