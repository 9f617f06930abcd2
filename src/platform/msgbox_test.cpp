/*
 * Runs ShowMessageBox against scripts that stand in for zenity and notify-send, and checks the
 * PowerShell quoting as plain text. Each box test fills a scratch folder through standIn and
 * passes its bin folder as the search path, so no installed program is used. The scripts leave
 * their arguments and pid in files, which the tests read back to see which program ran, with what,
 * and whether it is gone.
 */
#include "platform/msgbox.h"

#include <gtest/gtest.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill and signal sets

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/file.h"
#include "common/strings.h"
#include "common/testing/status.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::platform {
namespace {

using testing::ScratchDir;

// A stand-in box: records its argv (NUL-separated) and its pid, then exits
// with `status`, or sleeps until killed when status is negative.
void standIn(const ScratchDir& dir, const std::string& name, int status) {
  std::string body = R"(for a in "$@"; do printf '%s\0' "$a"; done > ')" + dir.Join(name + ".argv") + "'\n";
  body += "echo $$ > '" + dir.Join(name + ".pid") + "'\n";
  // exec puts sleep in the shell's place under the same pid, so the recorded pid is that of the
  // process that must be killed.
  body += status < 0 ? "exec sleep 600" : "exit " + std::to_string(status);
  dir.Script("bin/" + name, body);
}

std::vector<std::string> argvOf(const ScratchDir& dir, const std::string& name) {
  auto text = file::ReadAll(dir.Join(name + ".argv"));
  if (!text) return {};
  std::vector<std::string> out;
  // The length is given because a plain "\0" literal would convert to an empty view. Two arguments
  // a and b are stored as a, NUL, b, NUL and split into a, b and an empty last part.
  for (std::string_view part : Split(*text, std::string_view("\0", 1))) out.emplace_back(part);
  out.pop_back();  // after the last NUL
  return out;
}

// Quotes, markup characters and leading dashes: what a shell, a markup reader or an option parser
// would each take for its own.
const std::string kTitle = "Pellomar: it's \"web\" <&>";
const std::string kText = "--help & <b>bold</b>";

TEST(MessageBoxTest, ZenityGetsTheTextsExactly) {
  ScratchDir dir;
  standIn(dir, "zenity", 0);
  // Both programs are there, so this also checks that zenity is preferred.
  standIn(dir, "notify-send", 0);
  Status st = ShowMessageBox(Context::Background(), {true, dir.Join("bin")}, kTitle, kText);
  ASSERT_OK(st);
  EXPECT_EQ(argvOf(dir, "zenity"),
            (std::vector<std::string>{"--info", "--no-markup", "--title=" + kTitle, "--text=" + kText}));
  EXPECT_TRUE(argvOf(dir, "notify-send").empty());
}

TEST(MessageBoxTest, NotifySendWhenNoZenity) {
  ScratchDir dir;
  standIn(dir, "notify-send", 0);
  Status st = ShowMessageBox(Context::Background(), {true, dir.Join("bin")}, kTitle, kText);
  ASSERT_OK(st);
  // Only the body is escaped; the title arrives as it was given.
  EXPECT_EQ(argvOf(dir, "notify-send"), (std::vector<std::string>{"--wait", "--app-name=Pellomar", "--", kTitle,
                                                                  "--help &amp; &lt;b&gt;bold&lt;/b&gt;"}));
}

TEST(MessageBoxTest, Failures) {
  ScratchDir empty;
  ScratchDir failing;
  standIn(failing, "zenity", 3);
  struct Case {
    const char* name;
    MessageBoxSetup setup;
    std::string want;
  };
  const Case cases[] = {
      {"no display", {false, failing.Join("bin")}, "desktop notifications unavailable"},
      {"neither program", {true, empty.Path()}, "desktop notifications unavailable"},
      {"box fails", {true, failing.Join("bin")}, "zenity exited with status 3"},
  };
  for (const Case& c : cases) {
    Status st = ShowMessageBox(Context::Background(), c.setup, "t", "m");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

// A box nobody closes must not hold up shut-down.
TEST(MessageBoxTest, CancellationKillsAndReapsTheBox) {
  ScratchDir dir;
  standIn(dir, "zenity", -1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled;
  // Waits for the pid file, so that the cancel meets a box already started rather than one still
  // to be launched.
  std::thread closer([&, cancel = cancel] {
    while (!std::filesystem::exists(dir.Join("zenity.pid"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancelled = std::chrono::steady_clock::now();
    cancel();
  });
  Status st = ShowMessageBox(ctx, {true, dir.Join("bin")}, "t", "m");
  // Taken before the join, so that waiting for the closer thread is not counted. The join in turn
  // makes it sound to read cancelled, which that thread writes.
  const auto returned = std::chrono::steady_clock::now();
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_LT(returned - cancelled, std::chrono::seconds(2));
  auto pid = file::ReadAll(dir.Join("zenity.pid"));
  ASSERT_TRUE(pid);
  // Signal 0 only asks whether the pid exists. A killed but unreaped child would still be found,
  // so this fails unless it was waited for.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);  // reaped: no such process
}

TEST(PowerShellTest, QuotesCannotEndTheString) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"it's", "it''s"},
      {"\u2018a\u2019 \u201ab\u201b", "\u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b"},
      {"'); Remove-Item C:\\ -Recurse; ('", "''); Remove-Item C:\\ -Recurse; (''"},
      {"\"double\" stays", "\"double\" stays"},
  };
  // The fourth input tries to close the string and add a command; with both its quotes doubled it
  // stays text. Double quotes need no change inside a single-quoted string.
  for (const auto& [in, want] : cases) EXPECT_EQ(psEscape(in), want) << in;
  EXPECT_EQ(PowerShellMessageBoxScript("Pellomar: Bob's", "Over 'budget'"),
            "[System.Reflection.Assembly]::LoadWithPartialName('System.Windows.Forms') | Out-Null; "
            "[System.Windows.Forms.MessageBox]::Show('Over ''budget''', 'Pellomar: Bob''s') | Out-Null");
}

}  // namespace
}  // namespace pellomar::platform
