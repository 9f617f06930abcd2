CREATE TABLE IF NOT EXISTS install_pings (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    version       TEXT NOT NULL DEFAULT '',
    os            TEXT NOT NULL DEFAULT '',
    arch          TEXT NOT NULL DEFAULT '',
    build_runtime TEXT NOT NULL DEFAULT '',
    device_hash   TEXT NOT NULL DEFAULT '',
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_install_pings_created_at ON install_pings (created_at);
CREATE UNIQUE INDEX idx_install_pings_device_hash ON install_pings (device_hash);
