-- One entry per delivered alert.
CREATE TABLE IF NOT EXISTS team_alert_log (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id       UUID NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    alert_id      UUID NOT NULL REFERENCES team_alerts(id) ON DELETE CASCADE,
    alert_type    TEXT NOT NULL,
    threshold_pct INT,
    message       TEXT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_team_alert_log_team_month
    ON team_alert_log (team_id, alert_type, threshold_pct, created_at);
