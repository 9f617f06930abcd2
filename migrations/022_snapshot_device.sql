-- A member may push from several machines, each with its own cumulative
-- figures, so the team views read one series per (member, device). With the
-- device in the key, a member's devices are found by skipping through the
-- index, each device's day is one index range, and each device's newest
-- snapshot is the range's last entry. Snapshots stored before devices had
-- ids carry the empty id and form one series of their own.
CREATE INDEX IF NOT EXISTS idx_metrics_user_device_created_cost
    ON metrics_snapshots (user_id, device_id, created_at, estimated_cost_usd);
