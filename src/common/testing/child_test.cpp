/*
 * Runs real child processes through Child and checks what the parent sees of them: output, exit
 * status, environment, descriptors and cleanup. Both ways to start one are covered, a forked body
 * and a program. The programs are standard ones at fixed paths, and the descriptor check reads
 * /proc.
 */
#include "common/testing/child.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX signal numbers
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/file.h"
#include "common/testing/temp_dir.h"

namespace pellomar::testing {
namespace {

TEST(ChildTest, ForkedBodyGivesItsExitStatusAndOutput) {
  Child::Options opts;
  opts.capture_stdout = true;
  Child c = Child::Fork(
      [] {
        (void)!::write(1, "from the child\n", 15);
        return 3;
      },
      opts);
  ASSERT_TRUE(c.Started());
  // Reading to the end needs no Wait first: the child's exit closes the write end.
  EXPECT_EQ(c.ReadAll(), "from the child\n");
  EXPECT_EQ(c.Wait(), 3);
  // The status is kept: a second wait does not wait again.
  EXPECT_EQ(c.Wait(), 3);
}

TEST(ChildTest, ProgramRunsWithItsOwnEnvironmentFolderAndStandardError) {
  const TempDir dir("pellomar-child");
  Child::Options opts;
  opts.capture_stdout = true;
  // The script needs no PATH, since echo, pwd and exit are built into the shell.
  opts.env = std::vector<std::string>{"GREETING=hello there"};
  opts.dir = dir.Path();
  opts.stderr_file = dir.Join("err");
  Child c = Child::Exec({"/bin/sh", "-c", "echo \"$GREETING\"; pwd; echo oops >&2; exit 5"}, opts);
  EXPECT_EQ(c.ReadAll(), "hello there\n" + dir.Path() + "\n");
  EXPECT_EQ(c.Wait(), 5);
  EXPECT_EQ(file::ReadAll(dir.Join("err")).value_or(""), "oops\n");
}

TEST(ChildTest, ProgramInheritsNoDescriptorButTheStandardThree) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  // A number below 3 would be a standard descriptor, which Exec leaves open, and the test would
  // prove nothing.
  ASSERT_GE(leaked, 3);
  Child::Options opts;
  opts.capture_stdout = true;
  // ls opens the folder it lists as the lowest free descriptor, 3.
  Child c = Child::Exec({"/bin/ls", "/proc/self/fd"}, opts);
  EXPECT_EQ(c.ReadAll(), "0\n1\n2\n3\n");
  EXPECT_EQ(c.Wait(), 0);
  ::close(leaked);
}

TEST(ChildTest, SignalledChildHasNoExitStatus) {
  Child c = Child::Exec({"/bin/sleep", "1000"});
  ASSERT_TRUE(c.Started());
  c.Signal(SIGTERM);
  const int status = c.WaitStatus();
  // The raw status is needed here because Wait turns any death by signal into -1 and loses the
  // signal's number.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(c.Wait(), -1);
}

TEST(ChildTest, ChildStillRunningIsKilledAndReapedWhenItGoes) {
  pid_t pid = -1;
  {
    Child c = Child::Exec({"/bin/sleep", "1000"});
    // Copied out because the object is gone when the id is checked.
    pid = c.Pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: the process id no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD shows that the destructor reaped the child; one still running would have made the
  // WNOHANG call return 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildTest, MissingProgramExitsWith127) {
  Child c = Child::Exec({"/nonexistent/program"});
  // The fork itself succeeds, so a missing program shows up in the exit status and not in
  // Started().
  EXPECT_EQ(c.Wait(), 127);
}

}  // namespace
}  // namespace pellomar::testing
