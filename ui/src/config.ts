// Build-time settings. Development and tests talk to the local marketplace
// stand-in, which serves the API at its root and the sign-in service at the
// same address.
const LOCAL_STAND_IN = 'http://127.0.0.1:8787';

function setting(value: string | undefined, fallback: string): string {
  return value && value.trim() !== '' ? value.trim() : fallback;
}

export const API_BASE = setting(import.meta.env.VITE_API_BASE, LOCAL_STAND_IN).replace(/\/+$/, '');
export const SUPABASE_URL = setting(import.meta.env.VITE_SUPABASE_URL, LOCAL_STAND_IN).replace(/\/+$/, '');
export const SUPABASE_ANON_KEY = setting(import.meta.env.VITE_SUPABASE_ANON_KEY, 'devmarket-anon-key');
export const SITE = setting(import.meta.env.VITE_SITE, LOCAL_STAND_IN).replace(/\/+$/, '');

export function apiUrl(path: string): string {
  return API_BASE + path;
}
