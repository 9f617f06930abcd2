-- Login role for an outside monitoring agent. Its name and password are
-- deployment settings (pellomar.monitor_role, pellomar.monitor_password), set
-- for this transaction by the migration runner; without both nothing is made.
-- format() quotes them, so neither is ever spliced into SQL text unquoted.
DO $$
DECLARE
    role_name     text := NULLIF(current_setting('pellomar.monitor_role', true), '');
    role_password text := NULLIF(current_setting('pellomar.monitor_password', true), '');
BEGIN
    IF role_name IS NULL OR role_password IS NULL THEN
        RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = role_name) THEN
        EXECUTE format('CREATE ROLE %I WITH LOGIN PASSWORD %L', role_name, role_password);
    END IF;
    EXECUTE format('GRANT pg_monitor TO %I', role_name);
    EXECUTE format('GRANT SELECT ON pg_stat_database TO %I', role_name);
END
$$;
