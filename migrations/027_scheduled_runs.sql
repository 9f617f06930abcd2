-- When a task that one copy of the service runs for the whole fleet last
-- ran: every copy looks now and then, and the copy that holds the task's
-- advisory lock runs it once the last run by any copy is old enough. The
-- snapshot clean-up starts its 24 hours from the migration, as one copy's
-- clean-up started them from its own start.
CREATE TABLE IF NOT EXISTS scheduled_runs (
    task        TEXT PRIMARY KEY,
    last_run_at TIMESTAMPTZ NOT NULL
);

INSERT INTO scheduled_runs (task, last_run_at) VALUES ('snapshot-cleanup', now())
ON CONFLICT (task) DO NOTHING;
