-- Development data. The accounts' password hash is a deployment setting
-- (pellomar.seed_password_hash, set for this transaction by the migration
-- runner); without it nothing is inserted. Existing accounts are never
-- changed, so a deployment that already holds these addresses keeps them.
DO $$
DECLARE
    pw bytea := convert_to(NULLIF(current_setting('pellomar.seed_password_hash', true), ''), 'UTF8');
BEGIN
    IF pw IS NULL THEN
        RETURN;
    END IF;

    INSERT INTO users (id, email, password_hash, name)
    VALUES ('a0000000-0000-0000-0000-000000000001', 'dev-a@pellomar.example', pw, 'Dev User A')
    ON CONFLICT DO NOTHING;

    INSERT INTO users (id, email, password_hash, name)
    VALUES ('a0000000-0000-0000-0000-000000000002', 'dev-b@pellomar.example', pw, 'Dev User B')
    ON CONFLICT DO NOTHING;

    -- Each insert below only refers to rows that exist, so an address taken
    -- by another account skips the rows that would point at the missing one.
    INSERT INTO teams (id, name, owner_id)
    SELECT 'b0000000-0000-0000-0000-000000000001', 'Acme Engineering', u.id
    FROM users u WHERE u.id = 'a0000000-0000-0000-0000-000000000002'
    ON CONFLICT DO NOTHING;

    INSERT INTO team_members (team_id, user_id, role)
    SELECT t.id, u.id, 'owner'
    FROM teams t, users u
    WHERE t.id = 'b0000000-0000-0000-0000-000000000001' AND u.id = 'a0000000-0000-0000-0000-000000000002'
    ON CONFLICT DO NOTHING;

    INSERT INTO team_members (team_id, user_id, role)
    SELECT t.id, u.id, 'member'
    FROM teams t, users u
    WHERE t.id = 'b0000000-0000-0000-0000-000000000001' AND u.id = 'a0000000-0000-0000-0000-000000000001'
    ON CONFLICT DO NOTHING;

    INSERT INTO users (email, password_hash, name)
    VALUES ('test@pellomar.example', pw, 'Test User')
    ON CONFLICT DO NOTHING;

    INSERT INTO team_members (team_id, user_id, role)
    SELECT t.id, u.id, 'member'
    FROM teams t, users u
    WHERE t.id = 'b0000000-0000-0000-0000-000000000001' AND u.email = 'test@pellomar.example'
    ON CONFLICT DO NOTHING;
END
$$;
