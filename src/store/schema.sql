-- The tables of the service, written once for SQLite and PostgreSQL. The
-- store substitutes {{blob}} (BLOB or BYTEA) and {{identity}} (the integer
-- key that numbers new rows) for its database, then runs the file in one
-- transaction, split into statements at each semicolon outside a '...' string
-- and a "--" comment; the splitter knows no other quoting or comment form.
-- Every statement runs at each open, so a new table or index needs nothing
-- more. A change to an existing table is also a numbered migration in
-- schema.cpp, since CREATE ... IF NOT EXISTS leaves an existing table as it is.
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS auth_challenges (
  email TEXT PRIMARY KEY,
  code_hash {{blob}} NOT NULL,
  issued_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS auth_rate_limits (
  key TEXT PRIMARY KEY,
  window_start BIGINT NOT NULL,
  attempts BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_tokens (
  token_hash {{blob}} PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  kind TEXT NOT NULL CHECK (kind IN ('access','refresh')),
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS auth_tokens_user ON auth_tokens(user_id);
CREATE TABLE IF NOT EXISTS entitlements (
  user_id TEXT PRIMARY KEY REFERENCES users(id),
  granted_ms BIGINT NOT NULL CHECK (granted_ms >= 0),
  used_ms BIGINT NOT NULL DEFAULT 0 CHECK (used_ms >= 0),
  daily_limit_ms BIGINT CHECK (daily_limit_ms IS NULL OR daily_limit_ms >= 0),
  daily_used_ms BIGINT NOT NULL DEFAULT 0 CHECK (daily_used_ms >= 0),
  daily_day TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS translation_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  started_at BIGINT NOT NULL,
  ended_at BIGINT,
  used_ms BIGINT NOT NULL DEFAULT 0,
  end_reason TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS one_active_session_per_user
  ON translation_sessions(user_id) WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS usage_ledger (
  id {{identity}},
  session_id TEXT NOT NULL REFERENCES translation_sessions(id),
  user_id TEXT NOT NULL REFERENCES users(id),
  delta_ms BIGINT NOT NULL CHECK (delta_ms > 0),
  created_at BIGINT NOT NULL
);
-- Retirement and account deletion find a session's rows, the export and the
-- daily figures read a time window.
CREATE INDEX IF NOT EXISTS usage_ledger_session ON usage_ledger(session_id);
CREATE INDEX IF NOT EXISTS usage_ledger_created ON usage_ledger(created_at);
CREATE INDEX IF NOT EXISTS translation_sessions_ended ON translation_sessions(ended_at);
CREATE TABLE IF NOT EXISTS pilot_audio_budget (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  limit_ms BIGINT NOT NULL CHECK (limit_ms > 0),
  reserved_ms BIGINT NOT NULL CHECK (reserved_ms >= 0)
);
CREATE TABLE IF NOT EXISTS provider_usage_ledger (
  session_id TEXT NOT NULL REFERENCES translation_sessions(id),
  response_id TEXT NOT NULL,
  model TEXT NOT NULL,
  total_tokens BIGINT NOT NULL,
  input_tokens BIGINT NOT NULL,
  output_tokens BIGINT NOT NULL,
  input_audio_tokens BIGINT NOT NULL,
  input_text_tokens BIGINT NOT NULL,
  output_audio_tokens BIGINT NOT NULL,
  output_text_tokens BIGINT NOT NULL,
  details_present INTEGER NOT NULL,
  usage_present INTEGER NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (session_id, response_id)
);
-- The cost walk reads the ledger in pages of this order.
CREATE INDEX IF NOT EXISTS provider_usage_walk
  ON provider_usage_ledger(session_id, model, created_at, response_id);
CREATE INDEX IF NOT EXISTS provider_usage_created ON provider_usage_ledger(created_at);
-- The provider ledger folded as its rows arrive, so that the admin console
-- reads sums in place of the whole ledger. A group is one provider session of
-- one model: the running maxima of its counters, whether a report ever stepped
-- back (uncertain), and its last row in walk order. A stale group's figures
-- are not kept (a row arrived out of walk order); its rows are walked
-- instead. A trigger on provider_usage_ledger folds each new row
-- (store_provider_totals.cpp), set up once as provider_usage_folding records;
-- the retirement of sessions removes their totals with their rows.
CREATE TABLE IF NOT EXISTS provider_usage_groups (
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  last_created_at BIGINT NOT NULL,
  last_response_id TEXT NOT NULL,
  max_total BIGINT NOT NULL,
  max_input BIGINT NOT NULL,
  max_output BIGINT NOT NULL,
  max_input_audio BIGINT NOT NULL,
  max_input_text BIGINT NOT NULL,
  max_output_audio BIGINT NOT NULL,
  max_output_text BIGINT NOT NULL,
  uncertain INTEGER NOT NULL,
  stale INTEGER NOT NULL,
  PRIMARY KEY (session_id, model)
);
CREATE INDEX IF NOT EXISTS provider_usage_groups_stale
  ON provider_usage_groups(session_id, model) WHERE stale=1;
-- A fresh group's rows per service day (days since the epoch in service
-- time): how many, how many without usage, how many trusted (usage present,
-- never stepped back), how many of those fully priced so far, and the growth
-- of the priced counters.
CREATE TABLE IF NOT EXISTS provider_usage_days (
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  day BIGINT NOT NULL,
  responses BIGINT NOT NULL,
  missing BIGINT NOT NULL,
  trusted BIGINT NOT NULL,
  priced BIGINT NOT NULL,
  input_audio_tokens BIGINT NOT NULL,
  output_audio_tokens BIGINT NOT NULL,
  output_text_tokens BIGINT NOT NULL,
  PRIMARY KEY (session_id, model, day)
);
CREATE TABLE IF NOT EXISTS provider_usage_folding (
  id INTEGER PRIMARY KEY CHECK(id=1),
  initialized INTEGER NOT NULL DEFAULT 0
);
INSERT INTO provider_usage_folding(id) VALUES(1) ON CONFLICT(id) DO NOTHING;
CREATE TABLE IF NOT EXISTS service_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  default_grant_ms BIGINT NOT NULL DEFAULT 1800000 CHECK (default_grant_ms >= 0),
  default_daily_limit_ms BIGINT CHECK (default_daily_limit_ms IS NULL OR default_daily_limit_ms >= 0)
);
INSERT INTO service_config(id) VALUES(1) ON CONFLICT(id) DO NOTHING;
CREATE TABLE IF NOT EXISTS entitlement_audit (
  id {{identity}},
  user_id TEXT NOT NULL REFERENCES users(id),
  old_grant_ms BIGINT NOT NULL,
  new_grant_ms BIGINT NOT NULL,
  old_daily_limit_ms BIGINT,
  new_daily_limit_ms BIGINT,
  changed_at BIGINT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'quota'
);
CREATE INDEX IF NOT EXISTS entitlement_audit_user ON entitlement_audit(user_id);
CREATE INDEX IF NOT EXISTS entitlement_audit_changed ON entitlement_audit(changed_at);
CREATE TABLE IF NOT EXISTS admin_auth (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  salt {{blob}} NOT NULL,
  password_hash {{blob}} NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS admin_sessions (
  token_hash {{blob}} PRIMARY KEY,
  expires_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS service_safety (
  id INTEGER PRIMARY KEY CHECK(id=1),
  max_sessions BIGINT NOT NULL CHECK(max_sessions BETWEEN 1 AND 10),
  daily_audio_ms BIGINT NOT NULL CHECK(daily_audio_ms>0),
  monthly_audio_ms BIGINT NOT NULL CHECK(monthly_audio_ms>0),
  warning_fen BIGINT NOT NULL CHECK(warning_fen>0),
  paused INTEGER NOT NULL DEFAULT 0,
  initialized INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS service_audio_days (
  day TEXT PRIMARY KEY,
  reserved_ms BIGINT NOT NULL CHECK(reserved_ms>=0)
);
CREATE TABLE IF NOT EXISTS safety_budget_audit (
  id TEXT PRIMARY KEY,
  changed_at BIGINT NOT NULL,
  old_limit_ms BIGINT NOT NULL,
  new_limit_ms BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS safety_audit (
  id TEXT PRIMARY KEY,
  changed_at BIGINT NOT NULL,
  max_sessions BIGINT NOT NULL,
  daily_audio_ms BIGINT NOT NULL,
  monthly_audio_ms BIGINT NOT NULL,
  warning_fen BIGINT NOT NULL,
  paused INTEGER NOT NULL
);
INSERT INTO service_safety(id,max_sessions,daily_audio_ms,monthly_audio_ms,warning_fen)
  VALUES(1,2,1800000,18000000,100) ON CONFLICT(id) DO NOTHING;
CREATE TABLE IF NOT EXISTS privacy_retired_days (
  day TEXT PRIMARY KEY,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS privacy_deletions (
  user_id TEXT PRIMARY KEY,
  email_hmac TEXT NOT NULL,
  deleted_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS privacy_state (
  id INTEGER PRIMARY KEY CHECK(id=1),
  last_cleanup_at BIGINT NOT NULL DEFAULT 0,
  last_deleted_at BIGINT NOT NULL DEFAULT 0
);
INSERT INTO privacy_state(id) VALUES(1) ON CONFLICT(id) DO NOTHING;
CREATE TABLE IF NOT EXISTS schema_version (
  id INTEGER PRIMARY KEY CHECK(id=1),
  version BIGINT NOT NULL
);
