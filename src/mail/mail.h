// Mail over SMTP: one message to one recipient, a plain-text body and
// optionally a PDF attached. We build the message; libcurl carries it, with
// STARTTLS required (implicit TLS on port 465) unless the server is this
// machine, so credentials never travel in clear.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace pellomar::mail {

struct EmailConfig {
  std::string Host;
  std::string Port = "587";
  std::string User;
  std::string Password;  // a secret: never logged, never in a message
  std::string From;
};

// From SMTP_HOST, SMTP_PORT (587 when unset or empty), SMTP_USER, SMTP_PASS
// and SMTP_FROM, read through `lookup` (main passes the environment).
EmailConfig EmailConfigFromEnv(const std::function<std::string(std::string_view)>& lookup);

// Test seams; the defaults are the real thing.
struct TransportOptions {
  std::string ca_file;     // empty: OpenSSL's default trust (SSL_CERT_FILE honoured)
  std::string connect_to;  // curl "host:port:addr:port" to dial elsewhere
  Duration timeout = std::chrono::seconds(30);
};

// Without CR and LF, so each header stays one line.
std::string sanitizeHeader(std::string_view s);

// RFC 2047 Q-encoded words ("utf-8"), each at most 75 characters, when the
// text holds a control character (tab excepted) or a byte above "~";
// otherwise the text unchanged.
std::string QEncodeWords(std::string_view s);

// The whole message, CRLF line ends. The boundary is the attachment's
// length unless the body holds it; then a random suffix is added.
std::string BuildMessageWithAttachment(std::string_view from, std::string_view to, std::string_view subject,
                                       std::string_view body, std::string_view filename, std::string_view content);
std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body);

// Shared by any number of tasks: each call builds its message and opens
// its own connection.
class EmailSender {
 public:
  explicit EmailSender(EmailConfig cfg, TransportOptions transport = {});

  [[nodiscard]] Status SendAlertWithAttachment(const Context& ctx, const std::string& to, const std::string& subject,
                                               const std::string& body, const std::string& filename,
                                               std::string_view content) const;
  // A plain-text mail; the team alert delivery's mail port.
  [[nodiscard]] Status SendAlert(const Context& ctx, const std::string& to, const std::string& subject,
                                 const std::string& body) const;

 private:
  Status deliver(const Context& ctx, const std::string& to, const std::string& message) const;

  EmailConfig cfg_;
  TransportOptions transport_;
};

}  // namespace pellomar::mail
