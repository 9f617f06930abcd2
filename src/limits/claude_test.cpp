#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "http/testing/test_server.h"
#include "limits/limits.h"

namespace pellomar::limits {
namespace {

using http::testing::Answer;
using http::testing::TlsServer;

const Instant kNow = Instant::FromCivil(2026, 5, 4, 10, 30, 0, 0, 0);

// Hands out "sk-ant-oat-secret-1", "-2", ... and counts the reads.
struct TokenSource {
  std::atomic<int> reads{0};
  bool fail = false;
  TokenReader Reader() {
    return [this]() -> Result<std::string> {
      int n = ++reads;
      if (fail) return Fail("automatic token reading only supported on macOS; set token manually");
      return "sk-ant-oat-secret-" + std::to_string(n);
    };
  }
};

Answer json(int status, std::string body) { return {status, {{"Content-Type", "application/json"}}, std::move(body)}; }

const char* kTwoWindows =
    R"({"five_hour":{"utilization":12.5,"resets_at":"2026-05-04T12:00:00Z"},)"
    R"("seven_day":{"utilization":40,"resets_at":"2026-05-08T00:00:00+02:00"},"seven_day_opus":null,"other":1})";

struct ClaudeFixture {
  std::unique_ptr<TlsServer> server;
  std::unique_ptr<TlsServer> other;  // the host a redirect points at
  TokenSource tokens;
  std::shared_ptr<ClaudeChecker> checker;

  ClaudeFixture() {
    auto s = TlsServer::Start();
    auto o = TlsServer::Start();
    if (!s || !o) return;
    server = std::move(*s);
    other = std::move(*o);
    checker =
        std::make_shared<ClaudeChecker>("max", tokens.Reader(), server->BaseURL() + "/",
                                        http::NewCurlClient({server->CaFile()}), std::make_shared<FakeClock>(kNow));
  }
};

std::vector<std::string> windowNames(const ProviderLimits& p) {
  std::vector<std::string> out;
  out.reserve(p.Windows.size());
  for (const auto& w : p.Windows) out.push_back(w.Name);
  return out;
}

// Each row is a sequence of answers for one check; then a second check
// shows whether the token was kept.
TEST(ClaudeCheckerTest, AnswerSequences) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    bool reader_fails;
    bool ends_while_silent;  // the context ends once the server holds the request
    std::string want_error;  // "" for success
    std::vector<std::string> want_windows;
    std::vector<std::string> want_tokens;  // the token of each request, in order
    bool token_kept;                       // the next check sends the last token without reading
  };
  Answer never;
  never.never = true;
  const std::string big =
      std::string(R"({"five_hour":{"utilization":1},"pad":")") + std::string(http::kMaxBodyBytes, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"200 with two windows",
       {json(200, kTwoWindows)},
       false,
       false,
       "",
       {"5-hour", "7-day"},
       {"sk-ant-oat-secret-1"},
       true},
      {"401 then 200",
       {json(401, "{}"), json(200, kTwoWindows)},
       false,
       false,
       "",
       {"5-hour", "7-day"},
       {"sk-ant-oat-secret-1", "sk-ant-oat-secret-2"},
       true},
      {"429 twice",
       {json(429, "{}"), json(429, "{}")},
       false,
       false,
       kClaudeTemporarilyUnavailable,
       {},
       {"sk-ant-oat-secret-1", "sk-ant-oat-secret-2"},
       false},
      {"failing token reader", {}, true, false, kClaudeUnavailable, {}, {}, false},
      {"500 twice",
       {json(500, "oops"), json(500, "oops")},
       false,
       false,
       kClaudeTemporarilyUnavailable,
       {},
       {"sk-ant-oat-secret-1", "sk-ant-oat-secret-2"},
       false},
      {"invalid JSON twice",
       {json(200, "{\"five_hour\":"), json(200, "nope")},
       false,
       false,
       kClaudeTemporarilyUnavailable,
       {},
       {"sk-ant-oat-secret-1", "sk-ant-oat-secret-2"},
       false},
      {"wrongly typed utilization",
       {json(200, R"({"five_hour":{"utilization":"12"}})"), json(200, R"({"five_hour":{"utilization":true}})")},
       false,
       false,
       kClaudeTemporarilyUnavailable,
       {},
       {"sk-ant-oat-secret-1", "sk-ant-oat-secret-2"},
       false},
      {"body over 1 MiB",
       {json(200, big), json(200, big)},
       false,
       false,
       kClaudeTemporarilyUnavailable,
       {},
       {"sk-ant-oat-secret-1", "sk-ant-oat-secret-2"},
       false},
      {"server never answers", {never}, false, true, kClaudeTemporarilyUnavailable, {}, {"sk-ant-oat-secret-1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeFixture f;
    ASSERT_NE(f.checker, nullptr);
    f.tokens.fail = c.reader_fails;
    for (const Answer& a : c.answers) f.server->Push(a);
    log::ScopedCapture capture;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    // Ended on the server's word rather than after a fixed time, which a slow
    // handshake on a busy machine could outlast before the request is sent.
    std::thread ender;
    if (c.ends_while_silent) {
      ender = std::thread([&server = *f.server, &cancel = cancel] {
        (void)server.WaitForRequests(1, std::chrono::seconds(60));
        cancel();
      });
    }
    auto got = f.checker->Check(ctx);
    if (ender.joinable()) ender.join();
    cancel();
    if (c.want_error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(windowNames(*got), c.want_windows);
      EXPECT_TRUE(got->Available);
      EXPECT_EQ(got->Provider, "claude");
      EXPECT_EQ(got->Plan, "max");
      EXPECT_FALSE(got->ExtraUsage);
      EXPECT_FALSE(got->Activity);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    auto seen = f.server->Requests();
    ASSERT_EQ(seen.size(), c.want_tokens.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].target, "/api/oauth/usage");
      EXPECT_EQ(seen[i].HeaderValue("Authorization"), "Bearer " + c.want_tokens[i]);
      EXPECT_EQ(seen[i].HeaderValue("anthropic-beta"), "oauth-2025-04-20");
      EXPECT_EQ(seen[i].HeaderValue("Content-Type"), "application/json");
      for (const auto& h : seen[i].headers) {
        if (h.name != "Authorization") {
          EXPECT_EQ(h.value.find("secret"), std::string::npos) << h.name;
        }
      }
    }
    // Nothing the check logged or returned carries a token.
    for (const auto& e : capture.Handler().Entries()) {
      EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
      for (const auto& a : e.attrs) EXPECT_EQ(log::ValueText(a.value).find("secret"), std::string::npos) << e.message;
    }

    if (c.reader_fails) continue;
    const int reads = f.tokens.reads;
    f.server->Push(json(200, kTwoWindows));
    ASSERT_TRUE(f.checker->Check(Context::Background()));
    auto after = f.server->Requests();
    ASSERT_EQ(after.size(), seen.size() + 1);
    if (c.token_kept) {
      EXPECT_EQ(f.tokens.reads, reads);
      EXPECT_EQ(after.back().HeaderValue("Authorization"), "Bearer " + c.want_tokens.back());
    } else {
      EXPECT_EQ(f.tokens.reads, reads + 1);
    }
  }
}

TEST(ClaudeCheckerTest, RedirectToAnotherHostIsNotFollowed) {
  ClaudeFixture f;
  ASSERT_NE(f.checker, nullptr);
  const std::string elsewhere = "https://localhost:" + std::to_string(f.other->Port()) + "/api/oauth/usage";
  for (int i = 0; i < 2; ++i) f.server->Push({302, {{"Location", elsewhere}}, ""});
  auto got = f.checker->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kClaudeTemporarilyUnavailable);
  EXPECT_EQ(f.server->Requests().size(), 2u);
  EXPECT_TRUE(f.other->Requests().empty());
}

TEST(ClaudeCheckerTest, UntrustedCertificateFails) {
  auto server = TlsServer::Start();
  ASSERT_TRUE(server);
  TokenSource tokens;
  ClaudeChecker checker("max", tokens.Reader(), (*server)->BaseURL(), http::NewCurlClient({}),
                        std::make_shared<FakeClock>(kNow));
  (*server)->Push(json(200, kTwoWindows));
  auto got = checker.Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kClaudeTemporarilyUnavailable);
  EXPECT_TRUE((*server)->Requests().empty());
}

TEST(ClaudeCheckerTest, ReadsWindowsAndExtraUsage) {
  ClaudeFixture f;
  ASSERT_NE(f.checker, nullptr);
  f.server->Push(json(200, R"({"five_hour":{"utilization":80,"resets_at":"soon"},)"
                           R"("seven_day":{"utilization":12.5,"resets_at":null},)"
                           R"("seven_day_opus":{"utilization":3,"resets_at":"2026-05-10T08:00:00.5Z"},)"
                           R"("seven_day_sonnet":{"utilization":0},)"
                           R"("extra_usage":{"is_enabled":true,"monthly_limit":50,"used_credits":null}})"));
  auto got = f.checker->Check(Context::Background());
  ASSERT_OK(got);
  got->FetchedAt = kNow;  // the local offset of the machine running the test
  JsonWriter w;
  WriteJson(w, *got);
  EXPECT_EQ(*w.Finish(), R"({"provider":"claude","plan":"max","available":true,"windows":[)"
                         R"({"name":"5-hour","utilization":80,"resetsAt":null},)"
                         R"({"name":"7-day","utilization":12.5,"resetsAt":null},)"
                         R"({"name":"7-day-opus","utilization":3,"resetsAt":"2026-05-10T08:00:00.5Z"},)"
                         R"({"name":"7-day-sonnet","utilization":0,"resetsAt":null}],)"
                         R"("extraUsage":{"enabled":true,"monthlyLimit":50,"usedCredits":null,"utilization":null},)"
                         R"("activity":null,"error":"","fetchedAt":"2026-05-04T10:30:00Z"})");
}

// Off macOS the platform reader always fails, so every check ends here.
TEST(ClaudeCheckerTest, PlatformReaderGivesUnavailable) {
  log::ScopedCapture capture;
  auto got = NewClaudeChecker("pro")->Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kClaudeUnavailable);
  auto logged = capture.Handler().Find("could not read Claude OAuth token");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Get("error"), "automatic token reading only supported on macOS; set token manually");
}

}  // namespace
}  // namespace pellomar::limits
