/*
 * Runs SendInstallPing against a real local server and checks both of its effects, the requests
 * that arrive and the marker file left on disk. Collector bundles the server, a client given its
 * CA file and a scratch directory; each case builds its own, so no marker or request count carries
 * over. Answers are queued with Push before Ping, because Ping blocks until the exchange ends or
 * the deadline passes.
 */
#include "commands/ping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/testing/test_server.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::commands {
namespace {

using http::testing::Answer;
using http::testing::TlsServer;
using platform::testing::ScratchDir;

// A file that cannot be opened reads as "", so a test that expects no marker has to ask exists()
// instead.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Collector {
  std::unique_ptr<TlsServer> server;
  std::shared_ptr<http::Client> client;
  ScratchDir dir;

  explicit Collector(http::testing::ServerOptions options = {}) {
    auto s = TlsServer::Start(options);
    // gtest's ASSERT macros return from the function and cannot be used in a constructor; an
    // exception still fails the test.
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    client = http::NewCurlClient({server->CaFile()});
  }
  std::string Marker() const { return dir.Join(".pellomar/.ping-sent"); }
  void Ping(const Environment& env, Duration deadline = std::chrono::seconds(5)) {
    SendInstallPing(env, *client,
                    {.base_url = server->BaseURL(),
                     .version = "2.0.2",
                     .settings_dir = dir.Join(".pellomar"),
                     .device_id = [] { return std::string(32, 'a'); },
                     .deadline = deadline});
  }
};

TEST(InstallPing, OptOut) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    bool sent;
  };
  // Only the four accepted words opt out, so "0", "2" and "y" still send. In the row with two
  // variables, "false" in the first leaves the decision to "on" in the second.
  const Case cases[] = {
      {{}, true},
      {{{"DO_NOT_TRACK", "1"}}, false},
      {{{"DO_NOT_TRACK", "  yes \t"}}, false},
      {{{"DO_NOT_TRACK", "TRUE"}}, false},
      {{{"DO_NOT_TRACK", "On"}}, false},
      {{{"DO_NOT_TRACK", "0"}}, true},
      {{{"DO_NOT_TRACK", "false"}, {"PELLOMAR_DISABLE_TELEMETRY", "on"}}, false},
      {{{"PELLOMAR_DISABLE_TELEMETRY", "2"}}, true},
      {{{"DO_NOT_TRACK", "y"}}, true},
  };
  for (const Case& c : cases) {
    Environment env{.vars = c.vars};
    EXPECT_EQ(TelemetryDisabled(env), !c.sent);
    Collector col;
    // An opted-out run reads no marker either: this one would stop the ping.
    col.dir.Write(".pellomar/.ping-sent", "older");
    // Queued for opted-out rows too: a ping sent by mistake would then succeed and replace
    // "older", failing both checks below.
    col.server->Push({204, {}, ""});
    col.Ping(env);
    EXPECT_EQ(col.server->Requests().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(readFile(col.Marker()), c.sent ? "2.0.2" : "older");
  }
}

TEST(InstallPing, RequestAndBody) {
  Collector col;
  col.server->Push({200, {}, ""});
  col.Ping({});
  auto seen = col.server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/install-ping");
  EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "application/json");
  // Comparing the whole text pins the field order and the spacing as well as the values. "amd64"
  // is what kArch holds on an x86-64 build.
  EXPECT_EQ(seen[0].body,
            std::string("{\"version\":\"2.0.2\",\"os\":\"linux\",\"arch\":\"amd64\",\"runtimeVersion\":\"g++ ") +
                __VERSION__ + "\",\"deviceId\":\"" + std::string(32, 'a') + "\"}");
  EXPECT_EQ(readFile(col.Marker()), "2.0.2");
  // Equality, not a mask test: any extra group or other permission bit fails here.
  EXPECT_EQ(std::filesystem::status(col.Marker()).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(col.dir.Join(".pellomar")).permissions(), std::filesystem::perms(0700));
}

// A base URL that says http is pinged over plain http.
TEST(InstallPing, PlainHttpBaseURL) {
  Collector col({.tls = false});
  ASSERT_TRUE(col.server->BaseURL().starts_with("http://"));
  col.server->Push({204, {}, ""});
  col.Ping({});
  auto seen = col.server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/install-ping");
  EXPECT_EQ(readFile(col.Marker()), "2.0.2");
}

TEST(InstallPing, MarkerAndStatuses) {
  struct Case {
    const char* name;
    const char* marker;  // nullptr: none
    Answer answer;
    std::size_t requests;
    const char* after;  // the marker's text afterwards; nullptr: none
  };
  // In the first row the trimmed marker equals the version, so nothing is sent, and the surviving
  // "\n" shows that the file was not rewritten. The 201 row shows that other success codes do not
  // count as accepted.
  const Case cases[] = {
      {"current version", "2.0.2\n", {}, 0, "2.0.2\n"},
      {"older version, 204", "2.0.1", {204, {}, ""}, 1, "2.0.2"},
      {"no marker, 201", nullptr, {201, {}, ""}, 1, nullptr},
      {"no marker, 500", nullptr, {500, {}, ""}, 1, nullptr},
      // Redirects are not followed: the 302 itself is the answer.
      {"no marker, 302", nullptr, {302, {{"Location", "/missing"}}, ""}, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector col;
    if (c.marker != nullptr) col.dir.Write(".pellomar/.ping-sent", c.marker);
    col.server->Push(c.answer);
    // A client that followed the 302 to /missing would take this second answer and make the
    // request count 2 instead of 1.
    col.server->Push({404, {}, ""});
    col.Ping({});
    EXPECT_EQ(col.server->Requests().size(), c.requests);
    EXPECT_EQ(std::filesystem::exists(col.Marker()), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(readFile(col.Marker()), c.after);
    }
  }
}

TEST(InstallPing, UnreadableMarkerAndSilentFailures) {
  {
    // A marker that cannot be read counts as not matching; writing fails too.
    Collector col;
    // A directory in the marker's place defeats reading even for root, whom file permissions would
    // not stop.
    std::filesystem::create_directories(col.Marker());
    col.server->Push({204, {}, ""});
    col.Ping({});
    EXPECT_EQ(col.server->Requests().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(col.Marker()));
  }
  {
    // A collector that never answers is given up at the deadline (without
    // it this call would not return).
    Collector col;
    col.server->Push({.never = true});
    col.Ping({}, std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(col.Marker()));
  }
  {
    // A base URL the client cannot use sends nothing.
    Collector col;
    // device_id is left unset here, so the body is built with an empty id before the client
    // refuses the URL.
    SendInstallPing({}, *col.client,
                    {.base_url = "ftp://nowhere", .version = "2.0.2", .settings_dir = col.dir.Join(".pellomar")});
    EXPECT_TRUE(col.server->Requests().empty());
    EXPECT_FALSE(std::filesystem::exists(col.Marker()));
  }
}

}  // namespace
}  // namespace pellomar::commands
