/*
 * Runs real children, chiefly short sh scripts, and checks what comes back: output, exit code,
 * signal, or the kind of error. The run helper gathers standard output through the OnStdout
 * callback and hands it back next to the result; tests that expect an error call RunProcess
 * directly. Files and planted scripts live in a scratch folder that goes away with the test. The
 * working folder is shared by the whole process, so the test that changes it puts it back, and
 * another verifies that a child's folder leaves it alone.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/status.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::platform {
namespace {

using testing::ScratchDir;

// The text that arrived stays in out even when exit holds an error.
struct Run {
  Result<ProcessExit> exit;
  std::string out;
};

// Takes the job by value because it installs its own OnStdout, replacing one the caller set. The
// callback refers to the local r, so it must not be called after RunProcess has returned.
Run run(const Context& ctx, ProcessSpec job) {
  Run r;
  job.OnStdout = [&r](std::string_view piece) { r.out.append(piece); };
  r.exit = RunProcess(ctx, job);
  return r;
}

// Gives an empty string when getcwd fails, for example on a path that does not fit the buffer.
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(RunProcess, ExitsAndStreams) {
  ScratchDir dir;
  dir.Write("in.txt", "from a file\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_file;
    std::vector<std::string> env;
    std::string want_out;
    int want_code;
    int want_signal;
  };
  // With sh -c, the argument after the script becomes $0, so "sh" fills that place and "$@" starts
  // at "a b".
  const std::vector<Case> cases = {
      // Arguments reach the child as they are: no shell splits or expands them.
      {"argv verbatim",
       {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "-x", "l\nf", "$HOME"},
       "",
       {},
       "[a b][-x][l\nf][$HOME]",
       0,
       0},
      {"exit code", {"-c", "echo out; exit 3"}, "", {}, "out\n", 3, 0},
      {"killed by a signal", {"-c", "kill -9 $$"}, "", {}, "", -1, 9},
      {"stdin is /dev/null", {"-c", "cat; echo end"}, "", {}, "end\n", 0, 0},
      {"stdin from a file", {"-c", "cat"}, dir.Join("in.txt"), {}, "from a file\n", 0, 0},
      {"extra environment replaces ours",
       {"-c", "echo \"$HOME|$PELLOMAR_X\""},
       "",
       {"HOME=/h", "PELLOMAR_X=1"},
       "/h|1\n",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        run(Context::Background(), {.Program = "sh", .Args = c.args, .ExtraEnv = c.env, .StdinFile = c.stdin_file});
    // A non-zero exit or a death by signal is still a successful Result; an error would mean the
    // run itself failed.
    ASSERT_OK(r.exit);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.exit->ExitCode, c.want_code);
    EXPECT_EQ(r.exit->Signal, c.want_signal);
  }
}

// One head floods standard error in the background while the other floods standard output. The
// wait keeps sh alive until both are done, so exit code 1 arrives only if both pipes were drained,
// including the bytes beyond StderrCap.
TEST(RunProcess, FloodsDoNotStall) {
  // 4 MiB on each stream: a pipe holds 64 KiB, so a reader of one stream only would deadlock.
  auto r = run(Context::Background(),
               {.Program = "sh",
                .Args = {"-c", "head -c 4194304 /dev/zero >&2 & head -c 4194304 /dev/zero; wait; exit 1"},
                .StderrCap = 1000});
  ASSERT_OK(r.exit);
  EXPECT_EQ(r.out.size(), 4194304u);
  EXPECT_EQ(r.exit->Stderr.size(), 1000u);
  EXPECT_EQ(r.exit->ExitCode, 1);
}

TEST(RunProcess, ResolvesOnlyAbsoluteSearchEntries) {
  ScratchDir dir;
  dir.Script("bin/tool", "echo planted");
  dir.Script("abs/tool", "echo trusted");
  struct Case {
    const char* name;
    std::string search;
    std::string want;  // "" for not found
  };
  // The relative entries name "bin" below our working folder.
  const std::string ours = cwd();
  // From inside the scratch folder, "bin" names a real folder with an executable tool. Not finding
  // it therefore proves that the entry was skipped, not that it led nowhere.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  const std::vector<Case> cases = {
      {"relative entry skipped", "bin", ""},
      {"empty entries skipped", "::bin:", ""},
      {"absolute entry after a relative one", "bin:" + dir.Join("abs"), dir.Join("abs/tool")},
      {"first absolute match wins", dir.Join("abs") + ":" + dir.Join("bin"), dir.Join("abs/tool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveProgram("tool", c.search);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), ErrorKind::kNotFound));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  auto missing = RunProcess(Context::Background(), {.Program = "tool", .SearchPath = "bin"});
  // Goes back before the assertions on missing, since a failing ASSERT leaves the test at once.
  ASSERT_EQ(::chdir(ours.c_str()), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
}

TEST(RunProcess, ChildFolderLeavesOursAlone) {
  ScratchDir dir;
  const std::string ours = cwd();
  auto r = run(Context::Background(), {.Program = "pwd", .Dir = dir.Path()});
  ASSERT_OK(r.exit);
  // The temporary path may pass through a symlink; canonical gives the physical path to compare
  // with what pwd prints.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.Path()).string() + "\n");
  EXPECT_EQ(cwd(), ours);
  auto gone = RunProcess(Context::Background(), {.Program = "pwd", .Dir = dir.Join("missing")});
  EXPECT_FALSE(gone);
}

TEST(RunProcess, InheritsOnlyTheStandardStreams) {
  ScratchDir dir;
  // Opened without O_CLOEXEC: only the spawn's close action keeps it from the child.
  int leaked = ::open(dir.Write("leak-marker", "x").c_str(), O_RDONLY);
  // A descriptor below 3 would count as a standard stream and the listing check would ignore it.
  ASSERT_GE(leaked, 3);
  auto r = run(Context::Background(), {.Program = "ls", .Args = {"-l", "/proc/self/fd"}});
  ::close(leaked);
  ASSERT_OK(r.exit);
  // ls's own listing of the folder is the one other descriptor.
  auto extra = testing::ExtraDescriptors(r.out, [](const std::string& target) { return target.starts_with("/proc/"); });
  EXPECT_TRUE(extra.empty()) << r.out;
}

TEST(RunProcess, ContextEndKillsTheGroup) {
  ScratchDir dir;
  const std::string pidfile = dir.Join("grandchild.pid");
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const char* want;
  };
  for (const Case& c :
       {Case{"deadline", false, "context deadline exceeded"}, Case{"cancel", true, "context canceled"}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel ? WithCancel(Context::Background())
                                  : WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    // Declared after ctx, cancel and pidfile, which its thread uses: it is destroyed first, and a
    // jthread joins on destruction.
    std::jthread canceller;
    if (c.cancel) {
      // Waits for the pid file so that the cancel comes once the grandchild has been started.
      canceller = std::jthread([&] {
        while (!std::filesystem::exists(pidfile)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel();
      });
    }
    // The grandchild holds both pipes open and would outlive a kill of the child alone.
    auto r = RunProcess(ctx, {.Program = "sh", .Args = {"-c", "sleep 60 & echo $! > " + pidfile + "; wait"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // A file left by the deadline case would make the cancel case fire before its own grandchild
    // exists.
    std::filesystem::remove(pidfile);
  }
}

// The sleeper keeps the pipe open for 60 seconds, so waiting for end of file instead of the
// child's exit would stall here.
TEST(RunProcess, ExitedChildDoesNotWaitForItsChildren) {
  // The child leaves a sleeper that holds standard output; its exit is the end.
  auto r = run(Context::Background(), {.Program = "sh", .Args = {"-c", "sleep 60 & echo done"}});
  ASSERT_OK(r.exit);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.exit->ExitCode, 0);
}

TEST(RunProcess, CancelledBeforeStart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The program would succeed if started, so the error can come only from the context.
  auto r = RunProcess(ctx, {.Program = "true"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::kCancelled));
}

}  // namespace
}  // namespace pellomar::platform
