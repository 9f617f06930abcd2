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

-- The stored history, by the days of the session's time zone.
INSERT INTO metrics_snapshot_days
SELECT user_id, device_id, day, day + interval '1 day', min(created_at),
       (array_agg(estimated_cost_usd ORDER BY created_at, estimated_cost_usd))[1], max(created_at),
       (array_agg(estimated_cost_usd ORDER BY created_at DESC, estimated_cost_usd DESC))[1],
       max(estimated_cost_usd), count(*)
FROM (SELECT user_id, device_id, date_trunc('day', created_at) AS day, created_at, estimated_cost_usd
      FROM metrics_snapshots WHERE estimated_cost_usd >= 0) s
GROUP BY user_id, device_id, day
ON CONFLICT DO NOTHING;
