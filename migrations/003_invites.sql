CREATE TABLE IF NOT EXISTS team_invites (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id    UUID NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    code       VARCHAR(32) NOT NULL UNIQUE,
    -- Checked at commit, so that deleting a user whose team goes with the
    -- invite in the same statement is not refused half-way through.
    created_by UUID NOT NULL REFERENCES users(id) DEFERRABLE INITIALLY DEFERRED,
    email      VARCHAR(255),
    max_uses   INT NOT NULL DEFAULT 0,
    uses       INT NOT NULL DEFAULT 0,
    expires_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_team_invites_code ON team_invites (code);
