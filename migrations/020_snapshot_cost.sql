-- The spend figures read only each snapshot's total cost: kept beside the
-- document and covered by the per-user time index, so that the team views
-- aggregate in the index instead of reading 4 KB documents. A cost that is
-- not a JSON number is NULL: such a document does not decode.
ALTER TABLE metrics_snapshots ADD COLUMN IF NOT EXISTS estimated_cost_usd DOUBLE PRECISION
    GENERATED ALWAYS AS (
        CASE WHEN jsonb_typeof(snapshot -> 'estimatedCostUsd') = 'number'
             THEN (snapshot ->> 'estimatedCostUsd')::double precision END
    ) STORED;

CREATE INDEX IF NOT EXISTS idx_metrics_user_created_cost
    ON metrics_snapshots (user_id, created_at) INCLUDE (estimated_cost_usd);
