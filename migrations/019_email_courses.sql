CREATE TABLE IF NOT EXISTS email_course_enrollments (
    id           SERIAL PRIMARY KEY,
    email        TEXT NOT NULL,
    course       TEXT NOT NULL DEFAULT 'cost-cutting',
    current_day  INT NOT NULL DEFAULT 0,
    enrolled_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_sent_at TIMESTAMPTZ,
    completed    BOOLEAN NOT NULL DEFAULT false,
    unsubscribed BOOLEAN NOT NULL DEFAULT false,
    UNIQUE (email, course)
);

CREATE INDEX idx_course_enrollments_pending ON email_course_enrollments (completed, unsubscribed, current_day)
    WHERE completed = false AND unsubscribed = false;
