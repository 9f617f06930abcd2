/*
 * Delivers a team alert over its rule's channel, as one mail per recipient or one JSON POST, and
 * decides which addresses a webhook may reach. Dispatch picks the channel. The webhook path checks
 * the URL, builds body and headers, and posts through a client that hands each address it is about
 * to use to ParseIP and then to the allow predicate, isPublicIP by default. The URL check looks at
 * form only, since a host name says nothing about where it resolves. Faults in the URL or headers
 * are reported before any request is made.
 */
#include "notify/webhook.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/url.h"

namespace pellomar::notify {

Status ValidateWebhookURL(std::string_view url) {
  auto parts = SplitURL(url);
  // The parser's reason could quote the URL, a secret.
  if (!parts) return Fail(InvalidInputError("invalid webhook URL"));
  if (parts->Scheme != "https") return Fail(InvalidInputError("webhook URL must use https"));
  if (parts->Host.empty()) return Fail(InvalidInputError("webhook URL missing host"));
  return {};
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  IPAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

namespace {

struct Range {
  std::array<std::uint8_t, 16> prefix;
  int bits;
};

bool inRange(const std::uint8_t* addr, const std::uint8_t* prefix, int bits) {
  for (int i = 0; i < bits / 8; ++i) {
    if (addr[i] != prefix[i]) return false;
  }
  // Must come before the masked read: with 128 bits, index 16 would lie past the end of the
  // address.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (addr[bits / 8] & mask) == (prefix[bits / 8] & mask);
}

// Three bytes are enough because no listed IPv4 prefix is longer than 24 bits; closed4 supplies a
// zero as the fourth.
struct Range4 {
  std::uint8_t a, b, c;
  int bits;
};

// Not public: this machine, private networks, shared address space,
// documentation and benchmarking blocks, multicast and the reserved rest.
constexpr Range4 kClosed4[] = {
    {0, 0, 0, 8},       {10, 0, 0, 8},     {100, 64, 0, 10}, {127, 0, 0, 8},    {169, 254, 0, 16},
    {172, 16, 0, 12},   {192, 0, 0, 24},   {192, 0, 2, 24},  {192, 168, 0, 16}, {198, 18, 0, 15},
    {198, 51, 100, 24}, {203, 0, 113, 24}, {224, 0, 0, 4},   {240, 0, 0, 4},
};

// Consulted last, after the forms that isPublicIP judges by their IPv4 address. Prefix bytes left
// out are zero.
const Range kClosed6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0xfe, 0x80}, 10},                                       // link-local
    {{0xfe, 0xc0}, 10},                                       // old site-local
    {{0xff}, 8},                                              // multicast
    {{0xfc}, 7},                                              // unique local
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64},                     // discard-only
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                           // documentation
    {{0x20, 0x01, 0x00, 0x00}, 32},                           // Teredo
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},               // local-use translation
};

bool closed4(const std::uint8_t* a) {
  for (const Range4& r : kClosed4) {
    const std::uint8_t prefix[4] = {r.a, r.b, r.c, 0};
    if (inRange(a, prefix, r.bits)) return true;
  }
  return false;
}

}  // namespace

// The order matters: plain IPv4 first, then IPv6 forms judged by the IPv4 address inside them,
// then the IPv6 ranges. An embedded form is settled by its IPv4 address alone and does not reach
// kClosed6.
bool isPublicIP(const std::optional<IPAddress>& ip) {
  // An address that could not be parsed is refused, not let through.
  if (!ip) return false;
  const std::uint8_t* b = ip->b.data();
  if (ip->v4) return !closed4(b + 12);
  // Forms that carry an IPv4 address reach that address: mapped, the old
  // compatible form (which holds :: and ::1 too), NAT64 and 6to4.
  static const Range kEmbedding[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},
      {{}, 96},
      {{0x00, 0x64, 0xff, 0x9b}, 96},
  };
  for (const Range& r : kEmbedding) {
    if (inRange(b, r.prefix.data(), r.bits)) return !closed4(b + 12);
  }
  // 6to4 carries the IPv4 address right after its two-byte prefix: 2002:0a00:0001:: holds
  // 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return !closed4(b + 2);
  for (const Range& r : kClosed6) {
    if (inRange(b, r.prefix.data(), r.bits)) return false;
  }
  return true;
}

SafeWebhookClient::SafeWebhookClient(WebhookClientOptions options) : opts_(std::move(options)) {
  // Calling an empty std::function throws, so from here on allow can be called without a check.
  if (!opts_.allow) opts_.allow = [](const std::optional<IPAddress>& ip) { return isPublicIP(ip); };
}

std::shared_ptr<http::Client> SafeWebhookClient::NewClient() const {
  http::GuardedOptions g;
  // The predicate is copied into the hook, so the client may outlive this object. Hosts pinned
  // through resolve go through the hook too.
  g.allow_address = [allow = opts_.allow](std::string_view address) { return allow(ParseIP(address)); };
  g.refusal = std::string(kNotPublic);
  g.ca_file = opts_.ca_file;
  g.resolve = opts_.resolve;
  g.connect_timeout = opts_.connect_timeout;
  g.total_timeout = opts_.total_timeout;
  g.max_redirects = 10;
  return http::NewGuardedClient(std::move(g));
}

Result<http::Response> SafeWebhookClient::Post(const Context& ctx, const std::string& url,
                                               std::vector<http::Header> headers, std::string body) const {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  // The time-out and redirect limit are also set in NewClient; change both places together.
  req.timeout = opts_.total_timeout;
  req.max_redirects = 10;
  req.discard_body = true;
  return NewClient()->Do(ctx, req);
}

Result<std::string> EncodeJson(const WebhookPayload& p) {
  JsonWriter w;
  // The text is written even when empty, unlike the two optional fields.
  w.BeginObject().Field("text", p.Text);
  if (!p.Username.empty()) w.Field("username", p.Username);
  if (!p.IconEmoji.empty()) w.Field("icon_emoji", p.IconEmoji);
  w.EndObject();
  return w.Finish();
}

TeamAlertDispatcher::TeamAlertDispatcher(std::shared_ptr<EmailSender> email, SafeWebhookClient webhooks)
    : email_(std::move(email)), webhooks_(std::move(webhooks)) {}

Status TeamAlertDispatcher::Dispatch(const Context& ctx, const std::string& subject, const std::string& message,
                                     const db::TeamAlert& rule) const {
  if (rule.Channel == "email") return DispatchEmail(ctx, subject, message, rule);
  if (rule.Channel == "webhook") return DispatchWebhook(ctx, message, rule);
  return Fail(InvalidInputError(sprintf("unknown alert channel: %s", rule.Channel)));
}

namespace {

// Null for a rule without config as well as for a missing key. A key holding JSON null gives a
// valid pointer, so callers still check the type. The pointer refers into the rule and lasts only
// as long as its config stays unchanged.
const nlohmann::json* configValue(const db::TeamAlert& rule, const std::string& key) {
  if (!rule.Config) return nullptr;
  auto it = rule.Config->find(key);
  return it == rule.Config->end() ? nullptr : &it->second;
}

// The characters HTTP allows in a header name. The unsigned parameter matters, as isalnum is
// undefined for negative values.
bool tokenChar(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "content-type" -> "Content-Type".
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Each hyphen makes the next letter a capital: "x-api-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

// Headers that would reroute or reframe the request.
bool framingHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

// The rule's "headers", checked: curl would send a CR LF inside a value as
// further header lines.
Result<std::vector<http::Header>> webhookHeaders(const db::TeamAlert& rule) {
  // Keyed by canonical name, so a rule's "content-type" replaces the default instead of adding a
  // second header, and names differing only in case collapse to the last one read.
  std::map<std::string, std::string> set{{"Content-Type", "application/json"}};
  const nlohmann::json* h = configValue(rule, "headers");
  if (h != nullptr && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      // Skipped before the name is checked, so an odd name with a number as its value is no error.
      if (!value.is_string()) continue;
      // all_of is true for an empty range, hence the separate test for an empty name.
      if (name.empty() ||
          !std::all_of(name.begin(), name.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); })) {
        return Fail(InvalidInputError("invalid header field name"));
      }
      const std::string canonical = canonicalName(name);
      const auto& text = value.get_ref<const std::string&>();
      for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
          // Names the header but not its value, which may be a secret.
          return Fail(InvalidInputError(sprintf("invalid header field value for %s", canonical)));
        }
      }
      // Dropped silently, but only after the value check: a line break in a "host" value still
      // fails the delivery.
      if (framingHeader(canonical)) continue;
      set[canonical] = text;
    }
  }
  std::vector<http::Header> out;
  out.reserve(set.size());
  for (auto& [name, value] : set) out.push_back({name, std::move(value)});
  return out;
}

}  // namespace

Status TeamAlertDispatcher::DispatchEmail(const Context& ctx, const std::string& subject, const std::string& message,
                                          const db::TeamAlert& rule) const {
  if (!email_) return Fail(Error("email not configured", ErrorKind::kUnavailable));
  const nlohmann::json* list = configValue(rule, "recipients");
  if (list == nullptr || !list->is_array() || list->empty()) {
    return Fail(InvalidInputError("no email recipients configured"));
  }
  // Entries that are not strings count as neither tried nor sent. With "a@x", 5 and "b@x", where
  // "a@x" fails, tried is 2 and sent is 1, which is a success.
  int tried = 0;
  int sent = 0;
  for (const nlohmann::json& to : *list) {
    if (!to.is_string()) continue;
    ++tried;
    const auto& addr = to.get_ref<const std::string&>();
    if (auto st = email_->SendAlert(ctx, addr, subject, message); !st) {
      log::Warn("failed to send alert email", {{"to", addr}, {"error", st.error()}});
      // One bad mailbox does not stop the others. Partial success is reported as success, so the
      // caller has no cause to retry and mail the same people twice.
      continue;
    }
    ++sent;
  }
  // Success with nothing sent would mark the alert delivered for the month.
  if (tried == 0) return Fail(InvalidInputError("no email recipients configured"));
  if (sent == 0) return Fail(Error("failed to send alert email to any recipient", ErrorKind::kUnavailable));
  return {};
}

Status TeamAlertDispatcher::DispatchWebhook(const Context& ctx, const std::string& message,
                                            const db::TeamAlert& rule) const {
  const nlohmann::json* url = configValue(rule, "url");
  if (url == nullptr || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    return Fail(InvalidInputError("webhook URL not configured"));
  }
  const auto& target = url->get_ref<const std::string&>();
  // Passed on without the "sending webhook" prefix that later failures get, since nothing has been
  // sent yet.
  if (auto st = ValidateWebhookURL(target); !st) return st;
  auto body = EncodeJson(WebhookPayload{message, "Pellomar", ":chart_with_upwards_trend:"});
  if (!body) return Fail(Wrap("marshaling webhook payload", body.error()));
  auto headers = webhookHeaders(rule);
  if (!headers) return Fail(Wrap("sending webhook", headers.error()));
  auto resp = webhooks_.Post(ctx, target, std::move(*headers), std::move(*body));
  if (!resp) return Fail(Wrap("sending webhook", resp.error()));
  // A final status below 400 counts as delivered, even 399.
  if (resp->status >= 400) return Fail(sprintf("webhook returned status %d", resp->status));
  return {};
}

}  // namespace pellomar::notify
