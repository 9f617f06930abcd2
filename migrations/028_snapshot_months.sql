-- One row per member, device and local month, kept like the day rows: the
-- month's first and last cost (of one instant's snapshots, the lowest first
-- and the highest last), its largest cost and its snapshot count. The budget
-- check and the budget view read the month to date of a team of thousands
-- from one row per device instead of a row per device and day. The push
-- writes its month's row in the same statement as its day's; a row whose
-- snapshots do not all lie in one local month of the reader's (another
-- zone, a day row that named no day) names no month (month_end =
-- month_start), which sends the reader to the day rows.
CREATE TABLE IF NOT EXISTS metrics_snapshot_months (
    user_id     UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id   VARCHAR(64) NOT NULL,
    month_start TIMESTAMPTZ NOT NULL,
    month_end   TIMESTAMPTZ NOT NULL,
    first_at    TIMESTAMPTZ NOT NULL,
    first_cost  DOUBLE PRECISION NOT NULL,
    last_at     TIMESTAMPTZ NOT NULL,
    last_cost   DOUBLE PRECISION NOT NULL,
    max_cost    DOUBLE PRECISION NOT NULL,
    snapshots   BIGINT NOT NULL,
    PRIMARY KEY (user_id, device_id, month_start)
);

-- From the day rows, by the application's local months when the migration
-- runner names them (pellomar.local_months): a month any of whose day rows
-- names no day, or a day not within the month, names no month.
INSERT INTO metrics_snapshot_months
SELECT user_id, device_id, lo, CASE WHEN bool_and(whole) THEN hi ELSE lo END,
       min(first_at), (array_agg(first_cost ORDER BY first_at, first_cost))[1],
       max(last_at), (array_agg(last_cost ORDER BY last_at DESC, last_cost DESC))[1],
       max(max_cost), sum(snapshots)::bigint
FROM (SELECT d.*, x.b[w.k] AS lo, x.b[w.k + 1] AS hi,
             d.day_end > d.day_start AND d.day_start >= x.b[w.k] AND d.day_end <= x.b[w.k + 1] AS whole
      FROM metrics_snapshot_days d
      CROSS JOIN (SELECT coalesce(nullif(current_setting('pellomar.local_months', true), ''), '{}')::timestamptz[] AS b) x
      CROSS JOIN LATERAL (SELECT width_bucket(d.day_start, x.b) AS k) w
      WHERE w.k BETWEEN 1 AND cardinality(x.b) - 1) t
GROUP BY user_id, device_id, lo, hi
ON CONFLICT DO NOTHING;

-- Every push rewrites its month's row: room on its page keeps the new
-- version there without touching the index.
ALTER TABLE metrics_snapshot_months SET (fillfactor = 50);
