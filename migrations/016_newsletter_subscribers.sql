CREATE TABLE newsletter_subscribers (
    id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    email             VARCHAR(255) NOT NULL UNIQUE,
    source            VARCHAR(50) NOT NULL DEFAULT 'landing',
    status            VARCHAR(20) NOT NULL DEFAULT 'active',
    confirmed         BOOLEAN NOT NULL DEFAULT false,
    confirm_token     VARCHAR(64),
    unsubscribe_token VARCHAR(64) NOT NULL DEFAULT encode(gen_random_bytes(32), 'hex'),
    ip_address        VARCHAR(45),
    user_agent        TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_newsletter_email ON newsletter_subscribers (email);
CREATE INDEX idx_newsletter_status ON newsletter_subscribers (status);
CREATE INDEX idx_newsletter_confirm_token ON newsletter_subscribers (confirm_token)
    WHERE confirm_token IS NOT NULL;
CREATE INDEX idx_newsletter_unsub_token ON newsletter_subscribers (unsubscribe_token);
