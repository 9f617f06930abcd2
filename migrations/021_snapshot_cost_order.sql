-- The team views read each member's day as three index ranges (the day's
-- aggregate, its first and its last snapshot), so the cost is part of the key:
-- snapshots of one instant are ordered by cost, which settles ties the same
-- way on every read. Only documents whose cost is a number count, so only
-- they are indexed. It replaces the covering index of 020.
CREATE INDEX IF NOT EXISTS idx_metrics_user_created_cost_key
    ON metrics_snapshots (user_id, created_at, estimated_cost_usd) WHERE estimated_cost_usd IS NOT NULL;
DROP INDEX IF EXISTS idx_metrics_user_created_cost;

-- The reads are index-only only on pages the visibility map marks; the
-- default waits for a fifth of the table to be new before vacuuming, which
-- leaves weeks of recent pushes to be read from the 4 KB documents.
ALTER TABLE metrics_snapshots SET (autovacuum_vacuum_insert_scale_factor = 0.01);
