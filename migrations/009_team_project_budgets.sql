CREATE TABLE IF NOT EXISTS team_project_budgets (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id          UUID NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    project_name     TEXT NOT NULL,
    monthly_cap      DECIMAL(10,2),
    daily_cap        DECIMAL(10,2),
    pellomar_cap     DECIMAL(10,2), -- cap on hourly spend
    alert_thresholds JSONB DEFAULT '[75, 90, 100]',
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (team_id, project_name)
);
