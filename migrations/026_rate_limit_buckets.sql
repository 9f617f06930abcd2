-- The rate limits every copy of the service shares: one token bucket per
-- limiter class and client ("login:203.0.113.7", "push:<user id>"), read and
-- taken from in one statement. A bucket is kept as the instant it is full
-- again: with `rate` tokens a second up to `burst`, a take is allowed while
-- full_at is at most (burst - 1) / rate seconds ahead of now(), and moves
-- full_at 1 / rate seconds past the later of itself and now(); a missing row
-- is a full bucket, so the sweep drops rows long full without changing an
-- answer. The database's clock is the one the copies share.
-- Unlogged: the buckets are worth no write-ahead log or fsync per request,
-- and a crash only leaves them full. No index besides the key's, so that a
-- take updates its row in place (fillfactor leaves the room for it).
CREATE UNLOGGED TABLE IF NOT EXISTS rate_limit_buckets (
    bucket_key TEXT PRIMARY KEY,
    full_at    TIMESTAMPTZ NOT NULL
) WITH (fillfactor = 70);
