-- A team's check turn as a lease in its gate row: a copy takes it in the
-- statement that opens the gate and holds no connection for it, and gives
-- it back when its check ends. A copy stopped mid-check leaves a lease that
-- runs out by itself.
ALTER TABLE team_alert_checks ADD COLUMN IF NOT EXISTS turn_until TIMESTAMPTZ;
