// The command dispatch of the real program.
#include <gtest/gtest.h>

#include <sstream>

#include "commands/commands.h"
#include "pellomar/build_info.h"
#include "platform/process.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::commands {
namespace {

using platform::testing::ScratchDir;

struct Ran {
  int code = -1;
  std::string out;
};

Ran run(const ScratchDir& home, std::vector<std::string> args, std::vector<std::string> env = {}) {
  platform::ProcessSpec job;
  job.Program = PELLOMAR_BINARY;
  job.Args = std::move(args);
  job.ExtraEnv = {"HOME=" + home.Path(), "DO_NOT_TRACK=1", "APPDATA=" + home.Join("appdata")};
  job.ExtraEnv.insert(job.ExtraEnv.end(), env.begin(), env.end());
  Ran r;
  job.OnStdout = [&](std::string_view s) { r.out.append(s); };
  auto exit = platform::RunProcess(Context::Background(), job);
  if (exit) r.code = exit->ExitCode;
  return r;
}

TEST(Program, Dispatch) {
  ScratchDir home;
  const std::string version = std::string("pellomar v") + build::kVersion + "\n";
  for (const char* arg : {"version", "-v", "--version"}) {
    Ran r = run(home, {arg, "ignored"});
    EXPECT_EQ(r.code, 0) << arg;
    EXPECT_EQ(r.out, version) << arg;
  }
  std::ostringstream help;
  ASSERT_EQ(PrintHelp(help, home.Join(".pellomar")), 0);
  for (const char* arg : {"help", "-h", "--help"}) {
    Ran r = run(home, {arg});
    EXPECT_EQ(r.code, 0) << arg;
    EXPECT_EQ(r.out, help.str()) << arg;
  }
  // The config command does not apply PORT, which only the dashboard reads.
  Ran cfg = run(home, {"config"}, {"PORT=9100"});
  EXPECT_EQ(cfg.code, 0);
  EXPECT_NE(cfg.out.find("  Port:        8089\n  Plan:        max\n"), std::string::npos) << cfg.out;

  Ran join = run(home, {"join"});
  EXPECT_EQ(join.code, 1);
  EXPECT_EQ(join.out, "Usage: pellomar join <team-invite-code>\n");
}

// The network libraries (libcurl, libpq and the thirty they bring) load at
// their first call, not with the program: a command that never calls out
// never maps them.
TEST(Program, StartsWithoutTheNetworkLibraries) {
  ScratchDir home;
  platform::ProcessSpec job;
  job.Program = PELLOMAR_BINARY;
  job.Args = {"version"};
  job.ExtraEnv = {"HOME=" + home.Path(), "DO_NOT_TRACK=1", "LD_DEBUG=files"};
  auto exit = platform::RunProcess(Context::Background(), job);
  ASSERT_TRUE(exit.has_value());
  ASSERT_EQ(exit->ExitCode, 0);
  // The loader names each object it maps ("file=libc.so.6 ...").
  ASSERT_NE(exit->Stderr.find("file=libc.so.6"), std::string::npos) << exit->Stderr;
  for (const char* lib : {"libcurl.so", "libpq.so", "libssl.so", "libgssapi_krb5.so", "libldap"}) {
    EXPECT_EQ(exit->Stderr.find(std::string("file=") + lib), std::string::npos) << lib;
  }
}

}  // namespace
}  // namespace pellomar::commands
