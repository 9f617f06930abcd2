-- One row per member, device and local day: the day's first and last cost
-- (of one instant's snapshots, the lowest first and the highest last), its
-- largest cost and how many snapshots with a cost of at least 0 it holds, so
-- that the team views read days instead of every snapshot. The push writes
-- its snapshot's row in the same statement, so a reader takes a whole day
-- without a row for an empty one; a row that names no local day of the
-- reader's (another zone, or a snapshot stored far from the application's
-- clock, whose row has day_end = day_start) sends the reader to that
-- device's snapshots.
CREATE TABLE IF NOT EXISTS metrics_snapshot_days (
    user_id    UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id  VARCHAR(64) NOT NULL,
    day_start  TIMESTAMPTZ NOT NULL,
    day_end    TIMESTAMPTZ NOT NULL,
    first_at   TIMESTAMPTZ NOT NULL,
    first_cost DOUBLE PRECISION NOT NULL,
    last_at    TIMESTAMPTZ NOT NULL,
    last_cost  DOUBLE PRECISION NOT NULL,
    max_cost   DOUBLE PRECISION NOT NULL,
    snapshots  BIGINT NOT NULL,
    PRIMARY KEY (user_id, device_id, day_start)
);

-- The stored history, by the application's local days when the migration
-- runner names them (pellomar.local_days), else by the session's.
INSERT INTO metrics_snapshot_days
SELECT user_id, device_id, lo, hi, min(created_at),
       (array_agg(cost ORDER BY created_at, cost))[1], max(created_at),
       (array_agg(cost ORDER BY created_at DESC, cost DESC))[1],
       max(cost), count(*)
FROM (SELECT ms.user_id, ms.device_id, ms.created_at, ms.estimated_cost_usd AS cost,
             CASE WHEN w.k BETWEEN 1 AND cardinality(x.b) - 1 THEN x.b[w.k]
                  ELSE date_trunc('day', ms.created_at) END AS lo,
             CASE WHEN w.k BETWEEN 1 AND cardinality(x.b) - 1 THEN x.b[w.k + 1]
                  ELSE date_trunc('day', ms.created_at) + interval '1 day' END AS hi
      FROM metrics_snapshots ms
      CROSS JOIN (SELECT coalesce(nullif(current_setting('pellomar.local_days', true), ''), '{}')::timestamptz[] AS b) x
      CROSS JOIN LATERAL (SELECT width_bucket(ms.created_at, x.b) AS k) w
      WHERE ms.estimated_cost_usd >= 0) t
GROUP BY user_id, device_id, lo, hi
ON CONFLICT DO NOTHING;
