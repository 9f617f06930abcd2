/*
 * Checks when an opener command is built and what the opener then receives, and that the program's
 * own path and the host name agree with what the system says. No real browser starts: one test
 * only looks at whether there is a command, the next runs it against a scratch folder whose
 * script, named xdg-open, writes down what it was given.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/status.h"
#include "platform/executable.h"
#include "platform/host.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::platform {
namespace {

using testing::ScratchDir;

TEST(Browser, OpensOnlyWithAGraphicalSession) {
  struct Case {
    const char* name;
    DisplayEnv env;
    bool opens;
  };
  const Case cases[] = {
      {"no display", {}, false},
      {"x11", {.display = ":0"}, true},
      {"wayland", {.wayland_display = "wayland-0"}, true},
      {"both", {.display = ":1", .wayland_display = "wayland-0"}, true},
  };
  for (const auto& c : cases) {
    auto job = BrowserCommand(c.env, "http://localhost:8089");
    EXPECT_EQ(job.has_value(), c.opens) << c.name;
  }
}

// The URL reaches xdg-open as its one argument, untouched by any shell, and
// with nothing on its standard input.
TEST(Browser, UrlIsTheOnlyArgument) {
  ScratchDir dir;
  const std::string record = dir.Join("argv");
  // Each argument goes in brackets on its own line and standard input is appended after them, so a
  // split URL or stray input would change the record.
  dir.Script("bin/xdg-open", R"(for a in "$@"; do printf '[%s]\n' "$a"; done > )" + record + "; cat >> " + record);
  // A shell would act on the &, the $( ) and the ; here.
  const std::string url = "http://localhost:8089/?a=1&b=$(touch x);c";
  auto job = BrowserCommand({.display = ":0"}, url);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->Program, "xdg-open");
  job->SearchPath = dir.Join("bin");
  auto exit = RunProcess(Context::Background(), *job);
  ASSERT_OK(exit);
  EXPECT_TRUE(exit->Success());
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("x")));
}

TEST(Platform, ExecutableAndHost) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
  // Ties this test to a binary named platform_test.
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_test");

  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(HostName(), u.nodename);
}

}  // namespace
}  // namespace pellomar::platform
