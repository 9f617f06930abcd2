-- The spend figures read only each snapshot's total cost: kept beside the
-- document and covered by the per-user time index, so that the team views
-- aggregate in the index instead of reading 4 KB documents. A cost that is
-- not a JSON number, or lies past a double's range, is NULL: such a document
-- does not decode. One too small for a double is 0, as decoding reads it.
ALTER TABLE metrics_snapshots ADD COLUMN IF NOT EXISTS estimated_cost_usd DOUBLE PRECISION
    GENERATED ALWAYS AS (
        CASE WHEN jsonb_typeof(snapshot -> 'estimatedCostUsd') <> 'number' THEN NULL
             WHEN abs((snapshot -> 'estimatedCostUsd')::numeric) >= 1.7976931348623158079e308 THEN NULL
             WHEN abs((snapshot -> 'estimatedCostUsd')::numeric) <= 2.4703282292062328e-324 THEN 0
             ELSE (snapshot -> 'estimatedCostUsd')::numeric::double precision END
    ) STORED;

CREATE INDEX IF NOT EXISTS idx_metrics_user_created_cost
    ON metrics_snapshots (user_id, created_at) INCLUDE (estimated_cost_usd);
