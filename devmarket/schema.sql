-- The stand-in's tables. Run at every start: each statement must be safe to repeat.
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}', provider TEXT NOT NULL DEFAULT 'email',
  balance_usd REAL NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_sign_in_at INTEGER);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
  revoked_at INTEGER, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS flow_states (
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), challenge TEXT NOT NULL,
  method TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, reason TEXT NOT NULL, session_id TEXT,
  at INTEGER NOT NULL, delta_usd REAL NOT NULL, frames INTEGER);
CREATE TABLE IF NOT EXISTS orders (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, cents INTEGER NOT NULL, token_hash TEXT NOT NULL,
  status TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sellers (
  id TEXT PRIMARY KEY, user_id TEXT, machine_id TEXT NOT NULL, gpu_name TEXT NOT NULL, vendor TEXT NOT NULL,
  benchmark INTEGER NOT NULL, vram_mb INTEGER NOT NULL, max_chunks INTEGER NOT NULL, reputation REAL NOT NULL,
  demo INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'online', last_heartbeat INTEGER,
  registered_at INTEGER NOT NULL, UNIQUE(user_id, machine_id));
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, kind TEXT NOT NULL, engine TEXT NOT NULL,
  frame_start INTEGER NOT NULL, frame_end INTEGER NOT NULL, scene_name TEXT NOT NULL, state TEXT NOT NULL,
  plan_saved INTEGER NOT NULL DEFAULT 0, quote_total REAL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS chunks (
  job_id TEXT NOT NULL REFERENCES jobs(id), chunk_sk TEXT NOT NULL, chunk_id TEXT NOT NULL, seller_id TEXT,
  assigned_seller TEXT, unit_start INTEGER NOT NULL, unit_end INTEGER NOT NULL, buyer_cost REAL,
  seller_earnings REAL, est_seconds REAL, scene_name TEXT, state TEXT NOT NULL, dispatch_hash TEXT,
  attempts INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, lease_until INTEGER,
  leases_lost INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(job_id, chunk_sk));
CREATE TABLE IF NOT EXISTS stored_objects (
  key TEXT PRIMARY KEY, etag TEXT NOT NULL, size INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, mode TEXT NOT NULL, app TEXT, game TEXT, gpu TEXT NOT NULL,
  offer_id TEXT, rate REAL NOT NULL, storage_rate REAL NOT NULL, status TEXT NOT NULL, outcome TEXT NOT NULL,
  error TEXT, disk_gb REAL, resolution TEXT, ready_at INTEGER NOT NULL, billed_until INTEGER NOT NULL,
  spent REAL NOT NULL DEFAULT 0, end_reason TEXT, capsule_id TEXT, capsule_name TEXT, restored_snapshot_id TEXT,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY, session_id TEXT NOT NULL, user_id TEXT NOT NULL, capsule_id TEXT, part_size INTEGER NOT NULL,
  parts INTEGER NOT NULL, max_bytes INTEGER NOT NULL, state TEXT NOT NULL, size INTEGER, sha256 TEXT,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS catalog (
  kind TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL, blurb TEXT NOT NULL, position INTEGER NOT NULL,
  PRIMARY KEY(kind, id));
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, user_id TEXT, body TEXT NOT NULL, at INTEGER NOT NULL);
