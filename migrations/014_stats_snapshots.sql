CREATE TABLE IF NOT EXISTS stats_snapshots (
    id                      UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    captured_at             DATE NOT NULL DEFAULT CURRENT_DATE,
    github_downloads        INT NOT NULL DEFAULT 0,
    github_stars            INT NOT NULL DEFAULT 0,
    github_forks            INT NOT NULL DEFAULT 0,
    total_users             INT NOT NULL DEFAULT 0,
    total_teams             INT NOT NULL DEFAULT 0,
    total_sync_keys         INT NOT NULL DEFAULT 0,
    cloudfront_requests_30d INT NOT NULL DEFAULT 0,
    extra                   JSONB NOT NULL DEFAULT '{}',
    created_at              TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (captured_at)
);
