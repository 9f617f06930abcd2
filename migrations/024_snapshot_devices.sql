-- One row per member and device: the device's newest snapshot (of one
-- instant's, the one the (user, device, time, cost) index puts last: the
-- highest cost, a cost that is no number counting highest). The push writes
-- it in the same statement as the snapshot, so the views list a member's
-- devices and find their newest documents without searching the snapshots;
-- a member without any row here is read from the snapshots.
CREATE TABLE IF NOT EXISTS metrics_snapshot_devices (
    user_id     UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_id   VARCHAR(64) NOT NULL,
    newest_at   TIMESTAMPTZ NOT NULL,
    newest_cost DOUBLE PRECISION,
    newest_id   UUID NOT NULL,
    PRIMARY KEY (user_id, device_id)
);

INSERT INTO metrics_snapshot_devices
SELECT DISTINCT ON (user_id, device_id) user_id, device_id, created_at, estimated_cost_usd, id
FROM metrics_snapshots
ORDER BY user_id, device_id, created_at DESC, estimated_cost_usd DESC NULLS FIRST
ON CONFLICT DO NOTHING;

-- Every push rewrites its device's row and its day's row: room on their
-- pages lets the new versions stay there without touching the indexes.
ALTER TABLE metrics_snapshot_devices SET (fillfactor = 50);
ALTER TABLE metrics_snapshot_days SET (fillfactor = 70);
