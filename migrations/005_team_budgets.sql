CREATE TABLE IF NOT EXISTS team_budgets (
    id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id           UUID NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    monthly_budget    DECIMAL(10,2),
    per_member_budget DECIMAL(10,2),
    alert_thresholds  JSONB DEFAULT '[75, 90, 100]',
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (team_id)
);
