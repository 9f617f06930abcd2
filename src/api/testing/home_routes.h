// Test-only: the local API on a real socket over a temporary home and a
// temporary working folder, for the routes that read and write the user's
// Claude Code files. Never the real HOME.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "analyzer/pricing.h"
#include "api/testing/local_server.h"
#include "common/testing/fake_clock.h"
#include "common/testing/temp_dir.h"

namespace pellomar::api::testing {

// A folder whose path holds no "-": Claude Code's project folder names
// write every separator as "-", so only such a path decodes back to itself.
class PlainDir : public pellomar::testing::TempDir {
 public:
  PlainDir() : TempDir("pellomarhome", "") {}
  // The name Claude Code gives the project folder of this path.
  std::string Encoded() const {
    std::string s = Path();
    for (char& c : s) c = c == '/' ? '-' : c;
    return s;
  }
};

struct HomeRoutes {
  pellomar::testing::TempDir home{"pellomar-home"};
  PlainDir work;
  // The store's clock: "now" of the routes that judge files by age.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Instant::FromUnix(1'765'886'400, 0, 0));
  std::shared_ptr<AnalyticsStore> store = NewTestStore(std::make_shared<NoSessions>(), {.clock = clock});
  std::shared_ptr<LocalDeps> deps = NewTestDeps(store);
  std::unique_ptr<LocalServer> server;

  HomeRoutes() {
    deps->home_dir = home.Path();
    deps->work_dir = work.Path();
    server = LocalServer::Start(deps);
  }
};

// Every byte but the unreserved ones percent-encoded.
inline std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// The indented failure answer of the local API.
inline std::string ErrorBody(std::string_view message) {
  return "{\n  \"error\": \"" + std::string(message) + "\"\n}\n";
}

}  // namespace pellomar::api::testing
