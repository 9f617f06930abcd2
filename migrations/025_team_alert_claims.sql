-- What lets several copies of the service share one budget check per team.
--
-- A claim per delivery: a copy inserts its row before it delivers, and the
-- unique key lets one insert win however many copies check at once. A
-- delivery that fails deletes its claim, so a later check tries again.
-- month_start is the local month the spend was read from.
CREATE TABLE IF NOT EXISTS team_alert_claims (
    team_id       UUID NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    alert_id      UUID NOT NULL REFERENCES team_alerts(id) ON DELETE CASCADE,
    alert_type    TEXT NOT NULL,
    threshold_pct INT NOT NULL,
    month_start   TIMESTAMPTZ NOT NULL,
    claimed_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (team_id, alert_id, alert_type, threshold_pct, month_start)
);

-- The start of each team's latest budget check: a check starts only when
-- the last one, by any copy, began at least the gap before.
CREATE TABLE IF NOT EXISTS team_alert_checks (
    team_id    UUID PRIMARY KEY REFERENCES teams(id) ON DELETE CASCADE,
    checked_at TIMESTAMPTZ NOT NULL
);
