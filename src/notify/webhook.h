// Team alert delivery: one alert text over a rule's channel, as mail through
// a mail port or as a JSON post to an HTTPS webhook on a public address.
// Webhook URLs and header values are secrets: they never appear in an error
// or a log line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "db/records.h"
#include "http/client.h"

namespace pellomar::notify {

// "invalid webhook URL", "webhook URL must use https", "webhook URL missing host".
[[nodiscard]] Status ValidateWebhookURL(std::string_view url);

struct IPAddress {
  bool v4 = false;                   // bytes 12..15 hold the IPv4 address
  std::array<std::uint8_t, 16> b{};  // network order
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};
std::optional<IPAddress> ParseIP(std::string_view text);

// False for absent addresses and for every range that reaches the machine
// itself, a private network, or a documentation, benchmarking, transition
// or reserved block; IPv4 embedded in IPv6 is judged as IPv4.
bool isPublicIP(const std::optional<IPAddress>& ip);

inline constexpr std::string_view kNotPublic = "webhook target is not a public address";

struct WebhookClientOptions {
  // Which addresses may be dialled; isPublicIP unless a test sets it.
  std::function<bool(const std::optional<IPAddress>&)> allow;
  std::string ca_file;               // trusted authorities for tests
  std::vector<std::string> resolve;  // curl "host:port:address" entries
  Duration connect_timeout = std::chrono::seconds(10);
  Duration total_timeout = std::chrono::seconds(10);
};

// The guarded client of every webhook post: https only, no proxy, each
// connection's address judged as it is made, a new client per delivery.
class SafeWebhookClient {
 public:
  explicit SafeWebhookClient(WebhookClientOptions options = {});
  // A client of its own for one delivery.
  std::shared_ptr<http::Client> NewClient() const;
  // One POST under ctx and the total time-out; the body is dropped unread.
  [[nodiscard]] Result<http::Response> Post(const Context& ctx, const std::string& url,
                                            std::vector<http::Header> headers, std::string body) const;

 private:
  WebhookClientOptions opts_;
};

// The mail port: one mail to one recipient. Implementations accept
// concurrent calls.
class EmailSender {
 public:
  virtual ~EmailSender() = default;
  [[nodiscard]] virtual Status SendAlert(const Context& ctx, const std::string& to, const std::string& subject,
                                         const std::string& body) = 0;
};

struct WebhookPayload {
  std::string Text;
  std::string Username;   // omitted when empty
  std::string IconEmoji;  // omitted when empty
};
Result<std::string> EncodeJson(const WebhookPayload& p);

// Read-only after construction; any number of tasks may deliver at once.
class TeamAlertDispatcher {
 public:
  // A null mail port makes every mail rule fail with "email not configured".
  TeamAlertDispatcher(std::shared_ptr<EmailSender> email, SafeWebhookClient webhooks);

  // "email" or "webhook" (exact case); a webhook carries the message only.
  [[nodiscard]] Status Dispatch(const Context& ctx, const std::string& subject, const std::string& message,
                                const db::TeamAlert& rule) const;
  // Fails unless at least one mail went out, so that the caller retries.
  [[nodiscard]] Status DispatchEmail(const Context& ctx, const std::string& subject, const std::string& message,
                                     const db::TeamAlert& rule) const;
  // Under the caller's context and the client's total time-out: a caller
  // that stops cancels it.
  [[nodiscard]] Status DispatchWebhook(const Context& ctx, const std::string& message,
                                       const db::TeamAlert& rule) const;

 private:
  std::shared_ptr<EmailSender> email_;
  SafeWebhookClient webhooks_;
};

}  // namespace pellomar::notify
