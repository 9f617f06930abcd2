/*
 * Tests the address and URL rules by table, and Slack, webhook and mail delivery against local
 * servers and a recording mail fake. A test queues answers with Push, delivers, and compares the
 * whole error text, where an empty string stands for success; Requests then shows what reached the
 * server. Answers are used up in order, so a case has to queue exactly as many as its requests
 * will take, or the rest would answer the next case. URLs contain SECRETPATH so that a leak into
 * an error can be found by searching for it.
 */
#include "notify/webhook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/log.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "common/url.h"
#include "http/testing/test_server.h"
#include "notify/digest.h"

namespace pellomar::notify {
namespace {

using http::testing::Answer;
using http::testing::ServerOptions;
using http::testing::TlsServer;

// Null when the server did not start, with the reason already recorded. ASSERT macros cannot be
// used in a function that returns a value, so each caller checks for null itself.
std::unique_ptr<TlsServer> start(ServerOptions o = {}) {
  auto s = TlsServer::Start(std::move(o));
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

TEST(IsPublicIPTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"2606:4700::1111", true},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"169.254.10.20", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"100::1", false},
      {"100:0:0:1::1", true},
      {"2001::1", false},
      {"2001:db8::1", false},
      {"64:ff9b:1::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"::8.8.8.8", true},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:0a00:0001::", false},
      {"2002:0808:0808::", true},
  };
  for (const auto& [text, want] : cases) {
    auto ip = ParseIP(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(isPublicIP(ip), want) << text;
  }
  // Nullopt is what a failed parse hands over, so a host name in place of an address ends up
  // refused.
  EXPECT_FALSE(isPublicIP(std::nullopt));
  EXPECT_FALSE(ParseIP("example.com"));
}

TEST(ValidateWebhookURLTest, Table) {
  // The rows follow the order of the checks: form, scheme, host. A URL without a scheme is well
  // formed and fails for not being https, while "1https" cannot be a scheme and fails as a whole.
  // An incomplete percent escape, a control character, a port with a letter or an unclosed bracket
  // is malformed too.
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example.com/x", ""},
      {"HTTPS://hooks.example.com/x", ""},
      {"https://[2606:4700::1]:8443/x", ""},
      {"http://hooks.example.com/x", "webhook URL must use https"},
      {"hooks.example.com/x", "webhook URL must use https"},
      {"https:///x", "webhook URL missing host"},
      {"https://:443/x", "webhook URL missing host"},
      {"https://user@:443", "webhook URL missing host"},
      {"https://hooks.example.com/%zz", "invalid webhook URL"},
      {"https://hooks.example.com/%4", "invalid webhook URL"},
      {"https://hooks.example.com/a\r\nb", "invalid webhook URL"},
      {"https://hooks.example.com/\x7f", "invalid webhook URL"},
      {"https://hooks.example.com:8x/", "invalid webhook URL"},
      {"1https://hooks.example.com/", "invalid webhook URL"},
      {"://hooks.example.com/", "invalid webhook URL"},
      {"https://[::1/", "invalid webhook URL"},
  };
  for (const auto& [url, want] : cases) {
    Status st = ValidateWebhookURL(url);
    EXPECT_EQ(st ? "" : st.error().Message(), want) << url;
  }
  // Pins what the validator relies on in SplitURL: the host comes without its brackets and without
  // the user part, and the port is kept apart.
  auto parts = SplitURL("https://u:p@[::1]:8443/a?b#c");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->Host, "::1");
  EXPECT_EQ(parts->Port, "8443");
  EXPECT_EQ(parts->Path + "?" + parts->Query + "#" + parts->Fragment, "/a?b#c");
}

// --- Slack delivery ---

TEST(SendSlackDigestTest, Answers) {
  // Plain HTTP will do, since the Slack sender is handed its client and does not insist on https.
  auto server = start({.tls = false});
  ASSERT_NE(server, nullptr);
  auto client = http::NewCurlClient();
  SlackMessage msg = FormatSlackDigest(DigestData{});
  const std::string url = server->BaseURL() + "/services/T0/SECRETPATH";
  struct Case {
    Answer answer;
    std::string want;
  };
  // The limit lies between 399 and 400, and the text of the answer plays no part in the error.
  const Case cases[] = {
      {{200, {}, "ok"}, ""},
      {{399, {}, "whatever"}, ""},
      {{404, {}, "no_service"}, "slack webhook returned status 404"},
      {{500, {}, ""}, "slack webhook returned status 500"},
      {{302, {{"Location", "/moved"}}, ""}, ""},  // followed; the next answer is 200
  };
  for (const Case& c : cases) {
    server->Push(c.answer);
    // The followed redirect makes a second request, which needs an answer of its own.
    if (c.answer.status == 302) server->Push({200, {}, "ok"});
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    Status st = SendSlackDigest(ctx, *client, url, msg);
    cancel();
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.answer.status;
  }
  auto seen = server->Requests();
  // Five cases and one followed redirect make six requests, so index 5 is the redirected one.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/services/T0/SECRETPATH");
  EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "application/json");
  // curl can add "Expect: 100-continue" to a POST and hold the body back until the server agrees.
  // An empty value here means that the header was not sent.
  EXPECT_EQ(seen[0].HeaderValue("Expect"), "");
  EXPECT_EQ(seen[0].body, EncodeJson(msg).value());
  EXPECT_EQ(seen[5].target, "/moved");
}

TEST(SendSlackDigestTest, SlowOrMissingServerEndsWithTheDeadline) {
  auto server = start({.tls = false});
  ASSERT_NE(server, nullptr);
  auto client = http::NewCurlClient();
  SlackMessage msg = FormatSlackDigest(DigestData{});
  // The server takes the request and does not answer, so only the 300 ms deadline can end the
  // call.
  server->Push({.never = true});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Status st = SendSlackDigest(ctx, *client, server->BaseURL() + "/SECRETPATH", msg);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sending slack digest: context deadline exceeded");

  // A port nobody listens on: the first server's, once it is gone.
  const std::string gone = server->BaseURL() + "/SECRETPATH";
  // The address was copied just before, because the server object is needed to build it.
  server.reset();
  st = SendSlackDigest(Context::Background(), *client, gone, msg);
  ASSERT_FALSE(st);
  // The rest of the text comes from the transport and may vary, so only the prefix is fixed, along
  // with the absence of the secret path.
  EXPECT_TRUE(st.error().Message().starts_with("sending slack digest: ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("SECRETPATH"), std::string::npos);
}

// --- Webhook delivery ---

db::TeamAlert webhookRule(const std::string& url, nlohmann::json headers = nullptr) {
  db::TeamAlert r;
  r.Channel = "webhook";
  r.Config.emplace();
  (*r.Config)["url"] = url;
  // A null default means no "headers" key at all, which is not the same as a key holding null.
  if (!headers.is_null()) (*r.Config)["headers"] = std::move(headers);
  return r;
}

// Tests may reach exactly 127.0.0.1.
SafeWebhookClient loopbackClient(const TlsServer& s, std::vector<std::string> resolve = {},
                                 Duration total = std::chrono::seconds(10)) {
  WebhookClientOptions o;
  o.allow = [](const std::optional<IPAddress>& ip) { return ip == ParseIP("127.0.0.1"); };
  // Lets the client accept the test server's certificate.
  o.ca_file = s.CaFile();
  o.resolve = std::move(resolve);
  o.total_timeout = total;
  return SafeWebhookClient(o);
}

TEST(DispatchWebhookTest, PostsThePayloadWithCanonicalHeaders) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  TeamAlertDispatcher d(nullptr, loopbackClient(*server));
  server->Push({200, {}, ""});
  // Each entry meets a different rule: a name to be put in canonical form, a replacement for the
  // default content type, a value that is no string, two headers that would change the framing,
  // and an empty value that must still be sent.
  db::TeamAlert rule = webhookRule(server->BaseURL() + "/hook", {{"x-api-key", "k1"},
                                                                 {"content-type", "text/plain"},
                                                                 {"x-number", 7},
                                                                 {"HOST", "evil.example"},
                                                                 {"transfer-encoding", "chunked"},
                                                                 {"x-empty", ""}});
  Status st = d.Dispatch(Context::Background(), "Subject not sent", "Budget <80%>", rule);
  ASSERT_OK(st);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The angle brackets travel as JSON escapes. In a raw string literal the backslashes are part of
  // the expected bytes.
  EXPECT_EQ(seen[0].body,
            R"({"text":"Budget \u003c80%\u003e","username":"Pellomar","icon_emoji":":chart_with_upwards_trend:"})");
  EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].HeaderValue("X-Number"), "");
  EXPECT_EQ(seen[0].HeaderValue("Host"), "127.0.0.1:" + std::to_string(server->Port()));
  EXPECT_EQ(seen[0].HeaderValue("Transfer-Encoding"), "");
  // HeaderValue gives "" for a missing header as well as for an empty one, so X-Empty has to be
  // looked for in the list itself. Comparing the stored names also checks their spelling.
  bool key = false, empty = false;
  for (const auto& h : seen[0].headers) {
    key = key || (h.name == "X-Api-Key" && h.value == "k1");
    empty = empty || (h.name == "X-Empty" && h.value.empty());
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(empty);
}

TEST(DispatchWebhookTest, RefusalsAndAnswers) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const std::string port = std::to_string(server->Port());
  const std::string base = server->BaseURL();
  // The prefix shows that the refusal came from the client during delivery and not from the URL
  // check, whose errors carry no prefix.
  const std::string notPublic = "sending webhook: webhook target is not a public address";
  struct Case {
    const char* name;
    db::TeamAlert rule;
    std::vector<Answer> answers;
    std::string want;
  };
  // Rows refused before any request queue no answer. The two redirect rows queue one, because the
  // first hop is allowed and only the second is refused. "inside.test" looks harmless in the URL
  // and is caught only when its mapped address is judged. The text for the http redirect is
  // libcurl's own wording, so it depends on the library. In the letter-case rows, substr(5) cuts
  // "https" from the base URL to put another spelling in its place.
  const Case cases[] = {
      {"399 is success", webhookRule(base + "/SECRETPATH"), {{399, {}, ""}}, ""},
      {"400", webhookRule(base + "/SECRETPATH"), {{400, {}, ""}}, "webhook returned status 400"},
      {"500", webhookRule(base + "/SECRETPATH"), {{500, {}, ""}}, "webhook returned status 500"},
      {"127.0.0.2", webhookRule("https://127.0.0.2:" + port + "/SECRETPATH"), {}, notPublic},
      {"::1", webhookRule("https://[::1]:" + port + "/SECRETPATH"), {}, notPublic},
      {"name mapped to 127.0.0.2", webhookRule("https://inside.test:" + port + "/SECRETPATH"), {}, notPublic},
      {"redirect to 127.0.0.2",
       webhookRule(base + "/SECRETPATH"),
       {{302, {{"Location", "https://127.0.0.2:" + port + "/SECRETPATH"}}, ""}},
       notPublic},
      {"redirect to http",
       webhookRule(base + "/SECRETPATH"),
       {{307, {{"Location", "http://127.0.0.1:" + port + "/SECRETPATH"}}, ""}},
       "sending webhook: Protocol \"http\" not supported or disabled in libcurl"},
      {"http", webhookRule("http://127.0.0.1:" + port + "/SECRETPATH"), {}, "webhook URL must use https"},
      // The scheme in any letter case is delivered.
      {"HTTPS", webhookRule("HTTPS" + base.substr(5) + "/SECRETPATH"), {{204, {}, ""}}, ""},
      {"HtTpS", webhookRule("HtTpS" + base.substr(5) + "/SECRETPATH"), {{204, {}, ""}}, ""},
      {"HTTP", webhookRule("HTTP://127.0.0.1:" + port + "/SECRETPATH"), {}, "webhook URL must use https"},
      {"bad escape", webhookRule(base + "/%zz"), {}, "invalid webhook URL"},
      {"no url",
       [] {
         // Has no config at all, the other way besides a missing key for configValue to return
         // null.
         db::TeamAlert r;
         r.Channel = "webhook";
         return r;
       }(),
       {},
       "webhook URL not configured"},
      {"url a number",
       [] {
         // Starts from an empty URL and then stores a number, so the type check decides and not
         // the check for emptiness.
         auto r = webhookRule("");
         (*r.Config)["url"] = 5;
         return r;
       }(),
       {},
       "webhook URL not configured"},
      {"empty url", webhookRule(""), {}, "webhook URL not configured"},
      {"CR LF in a value",
       webhookRule(base + "/SECRETPATH", {{"X-Sig", "a\r\nX-Evil: 1"}}),
       {},
       "sending webhook: invalid header field value for X-Sig"},
      {"name not a token",
       webhookRule(base + "/SECRETPATH", {{"X Sig", "v"}}),
       {},
       "sending webhook: invalid header field name"},
      {"headers as an array",
       webhookRule(base + "/SECRETPATH", nlohmann::json::array({"X-A", "b"})),
       {{204, {}, ""}},
       ""},
      {"Email channel",
       [] {
         // A capital letter is enough to make the channel unknown, and the config is not looked
         // at.
         db::TeamAlert r;
         r.Channel = "Webhook";
         return r;
       }(),
       {},
       "unknown alert channel: Webhook"},
  };
  // The resolve entry maps the name without DNS, and the mapped address still goes through the
  // allow check.
  TeamAlertDispatcher d(nullptr, loopbackClient(*server, {"inside.test:" + port + ":127.0.0.2"}));
  for (const Case& c : cases) {
    for (const Answer& a : c.answers) server->Push(a);
    Status st = d.Dispatch(Context::Background(), "S", "M", c.rule);
    const std::string got = st ? "" : st.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
    // Checked for successes as well, where the text is empty and the search finds nothing.
    EXPECT_EQ(got.find("SECRETPATH"), std::string::npos) << c.name;
  }
}

TEST(DispatchWebhookTest, PublicPolicyRefusesLoopbackAndSlowAnswersTimeOut) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  WebhookClientOptions o;
  o.ca_file = server->CaFile();
  // No allow predicate is set, so the public-address policy applies and refuses the server's
  // loopback address.
  TeamAlertDispatcher strict(nullptr, SafeWebhookClient(o));
  Status st = strict.DispatchWebhook(Context::Background(), "m", webhookRule(server->BaseURL() + "/x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sending webhook: webhook target is not a public address");
  // The refusal comes before a request is sent, so the server has seen nothing and the answer
  // queued next is still unused.
  EXPECT_TRUE(server->Requests().empty());

  server->Push({.status = 200, .delay = std::chrono::seconds(5)});
  // The context has no deadline here. The client's own limit of 300 ms against a delay of 5 s ends
  // the call, and it is reported in the same words as an expired context.
  TeamAlertDispatcher quick(nullptr, loopbackClient(*server, {}, std::chrono::milliseconds(300)));
  st = quick.DispatchWebhook(Context::Background(), "m", webhookRule(server->BaseURL() + "/x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sending webhook: context deadline exceeded");
}

// The hook would see only the proxy's address, so the proxy settings are ignored.
TEST(DispatchWebhookTest, IgnoresProxySettings) {
  auto server = start();
  // A plain server in the proxy's place: it records whatever is sent to it, so an empty list at
  // the end means that it was not asked.
  auto proxy = start({.tls = false});
  ASSERT_NE(server, nullptr);
  ASSERT_NE(proxy, nullptr);
  ::setenv("HTTPS_PROXY", proxy->BaseURL().c_str(), 1);
  ::setenv("https_proxy", proxy->BaseURL().c_str(), 1);
  server->Push({200, {}, ""});
  TeamAlertDispatcher d(nullptr, loopbackClient(*server));
  Status st = d.DispatchWebhook(Context::Background(), "m", webhookRule(server->BaseURL() + "/x"));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  // Asserted only after both variables are unset: ASSERT returns from the test at once, and the
  // settings would otherwise stay for the tests that follow.
  ASSERT_OK(st);
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_TRUE(proxy->Requests().empty());
}

// --- Mail delivery ---

class FakeMail final : public EmailSender {
 public:
  // Mail to the addresses in failing is refused; to others it succeeds.
  explicit FakeMail(std::set<std::string> failing = {}) : failing_(std::move(failing)) {}
  Status SendAlert(const Context&, const std::string& to, const std::string& subject,
                   const std::string& body) override {
    // The mail port promises to accept concurrent calls, so the fake does too.
    std::lock_guard lock(mu_);
    // Recorded before the outcome is chosen, so sent lists attempts and not deliveries.
    sent.push_back(to + "|" + subject + "|" + body);
    if (failing_.contains(to)) return Fail("mailbox unavailable");
    return {};
  }
  std::vector<std::string> sent;

 private:
  std::mutex mu_;
  std::set<std::string> failing_;
};

db::TeamAlert mailRule(nlohmann::json recipients) {
  db::TeamAlert r;
  r.Channel = "email";
  r.Config.emplace();
  // Null leaves the key out, while the config itself exists.
  if (!recipients.is_null()) (*r.Config)["recipients"] = std::move(recipients);
  return r;
}

TEST(DispatchEmailTest, Recipients) {
  struct Case {
    const char* name;
    nlohmann::json recipients;
    std::set<std::string> failing;
    std::vector<std::string> sent;
    std::string want;
    std::size_t warnings;
  };
  // An entry that is not a string is passed over without a warning, and a list with nothing else
  // in it counts as empty. One failure out of two is still a success but leaves a warning. Both
  // addresses are tried in each failing row, so an early failure does not end the loop.
  const Case cases[] = {
      {"strings and a number", {"a@x", 5, "b@x"}, {}, {"a@x|S|M", "b@x|S|M"}, "", 0},
      {"only a number", {5}, {}, {}, "no email recipients configured", 0},
      {"a single string", "a@x", {}, {}, "no email recipients configured", 0},
      {"missing", nullptr, {}, {}, "no email recipients configured", 0},
      {"empty", nlohmann::json::array(), {}, {}, "no email recipients configured", 0},
      {"one of two fails", {"a@x", "b@x"}, {"a@x"}, {"a@x|S|M", "b@x|S|M"}, "", 1},
      {"both fail",
       {"a@x", "b@x"},
       {"a@x", "b@x"},
       {"a@x|S|M", "b@x|S|M"},
       "failed to send alert email to any recipient",
       2},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that warnings do not add up from row to row.
    log::ScopedCapture capture;
    auto mail = std::make_shared<FakeMail>(c.failing);
    TeamAlertDispatcher d(mail, SafeWebhookClient());
    Status st = d.Dispatch(Context::Background(), "S", "M", mailRule(c.recipients));
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
    EXPECT_EQ(mail->sent, c.sent) << c.name;
    auto warnings = capture.Handler().Find("failed to send alert email");
    ASSERT_EQ(warnings.size(), c.warnings) << c.name;
    for (const auto& w : warnings) EXPECT_EQ(w.Get("error"), "mailbox unavailable");
  }
  TeamAlertDispatcher none(nullptr, SafeWebhookClient());
  // The rule has no recipients either, so the message shows that the missing mail port is noticed
  // first.
  Status st = none.Dispatch(Context::Background(), "S", "M", mailRule(nullptr));
  EXPECT_EQ(st.error().Message(), "email not configured");
  db::TeamAlert upper = mailRule({"a@x"});
  // The channel is compared before the mail port is looked at, so the error is about the channel
  // although no port is set.
  upper.Channel = "Email";
  st = none.Dispatch(Context::Background(), "S", "M", upper);
  EXPECT_EQ(st.error().Message(), "unknown alert channel: Email");
}

}  // namespace
}  // namespace pellomar::notify
