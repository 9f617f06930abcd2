-- One row per member and device: the device's newest snapshot (of one
-- instant's, the one the (user, device, time, cost) index puts last: the
-- highest cost, a cost that is no number counting highest) with the team
-- dashboard's figures of it. The push writes it in the same statement as the
-- snapshot, so the views list a member's devices and find their newest
-- documents without searching the snapshots; a member without any row here
-- is read from the snapshots.
CREATE TABLE IF NOT EXISTS metrics_snapshot_devices (
    user_id       UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id     VARCHAR(64) NOT NULL,
    newest_at     TIMESTAMPTZ NOT NULL,
    newest_cost   DOUBLE PRECISION,
    newest_id     UUID NOT NULL,
    -- The dashboard counts an odd figure (no number, a fraction of a
    -- session, beyond its column, a cost too small for a double) as 0.
    dash_cost     DOUBLE PRECISION NOT NULL,
    dash_sessions NUMERIC NOT NULL,
    PRIMARY KEY (user_id, device_id)
);

INSERT INTO metrics_snapshot_devices
SELECT user_id, device_id, created_at, estimated_cost_usd, id,
       CASE WHEN jsonb_typeof(c) IS DISTINCT FROM 'number' THEN 0
            WHEN c::numeric BETWEEN 0 AND 2.4703282292062328e-324 THEN 0
            WHEN c::numeric BETWEEN 0 AND 1e15 THEN c::numeric::float8 ELSE 0 END,
       CASE WHEN jsonb_typeof(n) IS DISTINCT FROM 'number' THEN 0
            WHEN n::numeric BETWEEN 0 AND 9223372036854775807 AND n::numeric = trunc(n::numeric) THEN n::numeric
            ELSE 0 END
FROM (SELECT DISTINCT ON (user_id, device_id) user_id, device_id, created_at, estimated_cost_usd, id,
             snapshot->'estimatedCostUsd' AS c, snapshot->'totalSessions' AS n
      FROM metrics_snapshots
      ORDER BY user_id, device_id, created_at DESC, estimated_cost_usd DESC NULLS FIRST) newest
ON CONFLICT DO NOTHING;

-- Every push rewrites its device's row and its day's row: room on their
-- pages lets the new versions stay there without touching the indexes.
ALTER TABLE metrics_snapshot_devices SET (fillfactor = 50);
ALTER TABLE metrics_snapshot_days SET (fillfactor = 70);

-- No read goes by member and time alone any more (the day reads go by
-- device), so the push need not keep this index.
DROP INDEX IF EXISTS idx_metrics_user_created_cost_key;
