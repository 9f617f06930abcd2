/*
 * Checks the reading of git's log on fixed text, the whole call on real repositories, and its
 * limits and failures on a shell script that takes git's place. The parser reads its cases in one
 * piece and again in small ones, with the same result expected. A helper builds the real
 * repositories with fixed names and dates, so that the window from kSince to kUntil decides which
 * commits come back. Git has to be installed, and the checks on processes and descriptors read
 * Linux's /proc.
 */
#include "analyzer/git.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testing/status.h"
#include "platform/process.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::analyzer {
namespace {

using platform::testing::ScratchDir;

// hash|subject|files|added|deleted, one per commit.
std::vector<std::string> describe(const std::vector<GitCommit>& commits) {
  std::vector<std::string> out;
  out.reserve(commits.size());
  for (const auto& c : commits) {
    // The timestamp is left out here; HeaderFields checks it.
    out.push_back(c.Hash + "|" + c.Subject + "|" + std::to_string(c.FilesChanged) + "|" + std::to_string(c.LinesAdded) +
                  "|" + std::to_string(c.LinesDeleted));
  }
  return out;
}

const std::string kH1 = "1111111111111111111111111111111111111111";
const std::string kH2 = "2222222222222222222222222222222222222222";
std::string header(const std::string& hash, const std::string& subject) {
  return hash + "|2024-03-05T10:00:00+01:00|" + subject + "\n";
}

struct ParseCase {
  const char* name;
  std::string output;
  std::vector<std::string> want;
};

std::vector<ParseCase> parseCases() {
  // The 27 is what header() puts between hash and subject: a date of 25 characters and two bars.
  // 65,535 - 40 - 27 leaves 65,468 for the subject, one byte below kMaxLine in all. A date of
  // another length in header() would shift this limit.
  const std::string long_subject(65535 - kH1.size() - 27, 's');  // header of 65,535 bytes
  const std::string too_long(65536, 'x');
  // A line that fails as a header is still tried as a numstat line, and without two tabs it is
  // ignored, so the open commit goes on collecting. "abcdef" fails because a hash needs more than
  // 6 characters; "abc\tdefgh" is long enough and fails on its tab alone. A pair of dashes counts
  // a file without lines, but one dash beside a number counts nothing. A count of 2^63 drops its
  // whole line, so only the file with 2^63 - 1 is left.
  return {
      {"empty", "", {}},
      {"white space only", " \n\t\n\r\n  ", {}},
      {"counted and binary files",
       header(kH1, "docs") + "\n10\t2\tdocs/guide.md\n-\t-\tlogo.png\n",
       {kH1 + "|docs|2|10|2"}},
      {"subject keeps its bars", header(kH1, "a|b|c"), {kH1 + "|a|b|c|0|0|0"}},
      {"two commits in git's order",
       header(kH1, "new") + "1\t1\tx\n" + header(kH2, "old") + "2\t0\ty\n3\t4\tz\n",
       {kH1 + "|new|1|1|1", kH2 + "|old|2|5|4"}},
      {"short hash is no header", header(kH1, "a") + "abcdef|2024-03-05T10:00:00Z|b\n1\t1\tf\n", {kH1 + "|a|1|1|1"}},
      {"bad date is no header", header(kH1, "a") + kH2 + "|2024-13-05|b\n", {kH1 + "|a|0|0|0"}},
      {"tab in the hash is no header", "abc\tdefgh|2024-03-05T10:00:00Z|s\n", {}},
      {"numstat before any header", "5\t5\tf\n" + header(kH1, "a"), {kH1 + "|a|0|0|0"}},
      {"counts that are not numbers", header(kH1, "a") + "x\t1\tf\n+1\t1\tf\n-\t3\tf\n1\t2\n", {kH1 + "|a|0|0|0"}},
      {"count past the 64-bit limit",
       header(kH1, "a") + "9223372036854775808\t1\tf\n9223372036854775807\t0\tg\n",
       {kH1 + "|a|1|9223372036854775807|0"}},
      {"CRLF", "\r\n" + kH1 + "|2024-03-05T10:00:00Z|a\r\n\r\n1\t2\tf\r\n", {kH1 + "|a|1|1|2"}},
      {"no final line feed", header(kH1, "a") + "7\t1\tf", {kH1 + "|a|1|7|1"}},
      {"line of 65,535 bytes is read", header(kH1, long_subject) + "1\t1\tf\n", {kH1 + "|" + long_subject + "|1|1|1"}},
      // The long line's commit cannot be told: its numstat lines count for nobody.
      {"line of 65,536 bytes is skipped, later commits kept",
       header(kH1, "a") + "1\t0\tf\n" + too_long + "\n2\t2\tg\n" + header(kH2, "b") + "3\t3\th\n",
       {kH1 + "|a|1|1|0", kH2 + "|b|1|3|3"}},
      {"carriage return counts toward the limit",
       header(kH1, "a") + std::string(65535, 'x') + "\r\n5\t5\tg\n" + header(kH2, "b"),
       {kH1 + "|a|0|0|0", kH2 + "|b|0|0|0"}},
      {"over-long last line without a line feed", header(kH1, "a") + too_long, {kH1 + "|a|0|0|0"}},
  };
}

TEST(ParseGitLog, Table) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parseGitLog(c.output)), c.want);
    // Streamed in small pieces, the output reads the same.
    for (std::size_t piece : {1u, 7u, 4096u}) {
      // Finish() spends a parser, so each size gets a new one. Pieces of one byte deliver a line
      // feed on its own, and let an over-long line reach the limit byte by byte instead of in a
      // single step.
      GitLogParser p;
      for (std::size_t i = 0; i < c.output.size(); i += piece) p.Feed(std::string_view(c.output).substr(i, piece));
      EXPECT_EQ(describe(p.Finish()), c.want) << "pieces of " << piece;
    }
  }
}

TEST(ParseGitLog, HeaderFields) {
  auto commits = parseGitLog(header(kH1, "subject"));
  ASSERT_EQ(commits.size(), 1u);
  // 10:00 at +01:00 is 09:00 UTC. The equality holds although the offsets differ, so the offset
  // needs its own check.
  EXPECT_EQ(commits[0].Timestamp, Instant::FromCivil(2024, 3, 5, 9, 0, 0, 0, 0));
  EXPECT_EQ(commits[0].Timestamp.Offset(), 3600);
}

// Runs git in a test repository with a fixed identity and no global settings.
class TestRepo {
 public:
  explicit TestRepo(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    git({"init", "-q", "-b", "main"});
  }
  const std::string& Dir() const { return dir_; }

  // The date is set for author and committer alike because git filters --since and --until by the
  // committer date, while the parser gets the author date. Trailing line feeds are cut so that a
  // printed hash can be used as an argument. A failing command marks the test as failed but does
  // not stop it.
  std::string git(std::vector<std::string> args, const std::string& date = "2024-01-01T00:00:00Z") const {
    std::string out;
    auto r = platform::RunProcess(
        Context::Background(),
        {.Program = "git",
         .Args = std::move(args),
         .Dir = dir_,
         .ExtraEnv = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                      "GIT_COMMITTER_EMAIL=t@example.com", "GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date,
                      "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"},
         .OnStdout = [&out](std::string_view p) { out.append(p); }});
    EXPECT_TRUE(r && r->Success()) << (r ? r->Stderr : r.error().Message());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Writes a file and commits everything under the date (author and committer alike).
  std::string commit(const std::string& file, const std::string& content, const std::string& subject,
                     const std::string& date) const {
    // The stream is a temporary: it is closed at the end of this statement, so the content is on
    // disk before git adds it.
    std::ofstream(dir_ + "/" + file, std::ios::binary) << content;
    git({"add", "-A"});
    git({"commit", "-q", "-m", subject}, date);
    return git({"rev-parse", "HEAD"});
  }

 private:
  std::string dir_;
};

const Instant kSince = Instant::FromCivil(2024, 3, 1, 0, 0, 0, 0, 0);
const Instant kUntil = Instant::FromCivil(2024, 4, 1, 0, 0, 0, 0, 0);

TEST(GetGitStats, ReadsTheWindowOfARealRepository) {
  ScratchDir scratch;
  TestRepo repo(scratch.Join("repo"));
  repo.commit("a.txt", "1\n", "before", "2024-02-01T10:00:00Z");
  // The length is given because the content holds zero bytes, at which a plain C string would end.
  // Those bytes also make git treat the file as binary and print dashes for its counts.
  std::string one = repo.commit("bin.png", std::string("\x89PNG\0\0\x01", 7), "binary", "2024-03-02T10:00:00Z");
  repo.git({"checkout", "-q", "-b", "side"});
  std::string side = repo.commit("a.txt", "1\n2\n3\n", "side", "2024-03-03T10:00:00Z");
  repo.git({"checkout", "-q", "main"});
  std::string three = repo.commit("b.txt", "x\ny\n", "main", "2024-03-04T10:00:00+02:00");
  // The merge is dated inside the window, so only --no-merges keeps it out of the result.
  repo.git({"merge", "-q", "--no-ff", "side", "-m", "merge"}, "2024-03-05T10:00:00Z");
  repo.commit("a.txt", "late\n", "after", "2024-04-02T10:00:00Z");

  auto stats = GetGitStats(Context::Background(), repo.Dir(), kSince, kUntil);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->RepoPath, repo.Dir());
  EXPECT_EQ(describe(stats->Commits),
            (std::vector<std::string>{three + "|main|1|2|0", side + "|side|1|2|0", one + "|binary|1|0|0"}));
  ASSERT_EQ(stats->Commits.size(), 3u);
  EXPECT_EQ(FormatRFC3339(stats->Commits[0].Timestamp), "2024-03-04T10:00:00+02:00");
}

TEST(GetGitStats, RepositoryConfigurationRunsNothing) {
  ScratchDir scratch;
  TestRepo repo(scratch.Join("repo"));
  const std::string marker = scratch.Join("marker");
  // The script leaves a trace in the marker file, so the file's existence tells whether any
  // setting started it.
  const std::string trap = scratch.Script("trap", "echo \"$0 $*\" >> " + marker + "\nexit 1");
  std::string base = repo.commit("a.txt", "1\n", "base", "2024-03-02T10:00:00Z");
  std::string tree = repo.git({"rev-parse", "HEAD^{tree}"});
  // A signed commit: log.showSignature would hand it to gpg.program.
  std::string object = "tree " + tree + "\nparent " + base +
                       "\nauthor t <t@example.com> 1709460000 +0000\ncommitter t <t@example.com> 1709460000 +0000\n"
                       "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n"
                       "\nsigned\n";
  // The object is written by hand, as signing would need a key. It reuses the base commit's tree,
  // so it changes no files, and its time is 3 March 2024, 10:00 UTC, inside the window and after
  // the base.
  std::string object_file = scratch.Write("object", object);
  std::string signed_hash = repo.git({"hash-object", "-t", "commit", "-w", object_file});
  repo.git({"update-ref", "refs/heads/main", signed_hash});
  for (const auto& kv : std::vector<std::pair<std::string, std::string>>{{"log.showSignature", "true"},
                                                                         {"gpg.program", trap},
                                                                         {"core.pager", trap},
                                                                         {"diff.external", trap},
                                                                         {"core.fsmonitor", trap},
                                                                         {"diff.trap.textconv", trap}}) {
    repo.git({"config", kv.first, kv.second});
  }
  // Puts the diff driver named trap to use for every path; without it the textconv setting would
  // have no effect.
  std::ofstream(repo.Dir() + "/.gitattributes") << "* diff=trap\n";

  // The trap is live: git as the Part words it runs the script.
  auto plain =
      platform::RunProcess(Context::Background(), {.Program = "git", .Args = {"log", "--numstat"}, .Dir = repo.Dir()});
  ASSERT_TRUE(plain);
  // If plain git did not start the script, its absence after GetGitStats would prove nothing. The
  // marker is then removed, so that a later one can only come from the call under test.
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  auto stats = GetGitStats(Context::Background(), repo.Dir(), kSince, kUntil);
  ASSERT_OK(stats);
  EXPECT_EQ(describe(stats->Commits), (std::vector<std::string>{signed_hash + "|signed|0|0|0", base + "|base|1|1|0"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(GetGitStats, FoldersThatGiveNothing) {
  ScratchDir scratch;
  // The folder reaches git as its working directory and not as an argument, so a leading dash
  // cannot be read as an option.
  TestRepo odd(scratch.Join("-odd name\nhere"));
  odd.commit("a.txt", "1\n", "odd", "2024-03-02T10:00:00Z");
  scratch.Write("plain/file.txt", "x");
  const std::string rel = std::filesystem::relative(odd.Dir()).string();
  struct Case {
    const char* name;
    std::string dir;
    std::size_t want;
  };
  // The first two cases fail before git can run, the third through git's exit status; all end as a
  // result without commits. The third needs a scratch folder outside any repository, since git
  // also searches the parent folders.
  const std::vector<Case> cases = {
      {"missing folder", scratch.Join("missing"), 0},
      {"a file", scratch.Join("plain/file.txt"), 0},
      {"not a repository", scratch.Join("plain"), 0},
      {"spaces, leading dash and a line break", odd.Dir(), 1},
      {"relative to our folder", rel, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = GetGitStats(Context::Background(), c.dir, kSince, kUntil);
    ASSERT_OK(stats);
    EXPECT_EQ(stats->Commits.size(), c.want);
    EXPECT_EQ(stats->RepoPath, c.dir);
  }
}

// A fake git: a script on a search path of its own.
class FakeGit : public ::testing::Test {
 protected:
  GitCommand install(const std::string& body) {
    scratch_.Script("bin/git", body);
    return GitCommand{.Program = "git", .SearchPath = scratch_.Join("bin")};
  }
  // The comma creates the folder first and then yields its path; creating it again is no error, so
  // tests may call this repeatedly.
  std::string repo() { return std::filesystem::create_directories(scratch_.Join("repo")), scratch_.Join("repo"); }
  ScratchDir scratch_;
};

// True once the process is gone or a zombie waiting for its parent.
bool gone(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return true;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain some; hence the search for the last one, then two characters on.
    if (all.substr(all.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(FakeGit, CallerDeadlineKillsGitAndItsChild) {
  const std::string pidfile = scratch_.Join("sleeper.pid");
  // The script starts a child, notes its process id and waits for it. Killing the script alone
  // would leave the sleeper running.
  auto cmd = install("sleep 60 &\necho $! > " + pidfile + "\nwait");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = GetGitStats(ctx, repo(), kSince, kUntil, cmd);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "git log timed out for " + repo() + ": context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), ErrorKind::kDeadlineExceeded));
  // Well under both git's own limit of 5 seconds and the 60 of the sleeper, so the caller's nearer
  // deadline must have ended the call.
  EXPECT_LT(took, std::chrono::seconds(1));
  std::string pid;
  std::ifstream(pidfile) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone(pid));
}

TEST_F(FakeGit, OwnLimitOfFiveSeconds) {
  auto cmd = install("exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  // The background context has no deadline, so only the built-in limit can end this call.
  auto r = GetGitStats(Context::Background(), repo(), kSince, kUntil, cmd);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::kDeadlineExceeded));
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(FakeGit, CancelledCaller) {
  auto cmd = install("exec sleep 60");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = GetGitStats(ctx, repo(), kSince, kUntil, cmd);
  ASSERT_FALSE(r);
  // The text says "timed out" for a cancelled caller too; the cause and the error kind tell the
  // two apart.
  EXPECT_EQ(r.error().Message(), "git log timed out for " + repo() + ": context canceled");
  EXPECT_TRUE(Is(r.error(), ErrorKind::kCancelled));
}

TEST_F(FakeGit, FailuresGiveNoCommits) {
  // A valid commit line comes first, so the parser does hold a commit that the failed exit must
  // discard.
  const std::string out = "echo '" + kH1 + "|2024-03-05T10:00:00Z|s'\n";
  struct Case {
    const char* name;
    std::string body;
  };
  // Both floods exceed a usual pipe buffer of 64 KiB: 1 MiB on stderr, of which GetGitStats keeps
  // at most 4096 bytes, and 2000 lines of 64 bytes on stdout. A reader that stopped early would
  // leave the script blocked.
  const std::vector<Case> cases = {
      {"stderr flood then exit 1", out + "head -c 1048576 /dev/zero >&2\nexit 1"},
      {"killed by a signal", out + "kill -9 $$"},
      {"stdout flood then exit 128",
       "for i in $(seq 2000); do echo '" + kH1 + "|2024-03-05T10:00:00Z|s'; done\nexit 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetGitStats(Context::Background(), repo(), kSince, kUntil, install(c.body));
    ASSERT_OK(r);
    EXPECT_TRUE(r->Commits.empty());
  }
  auto missing = GetGitStats(Context::Background(), repo(), kSince, kUntil,
                             GitCommand{.Program = "git", .SearchPath = scratch_.Join("nothing")});
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->Commits.empty());
}

TEST_F(FakeGit, ArgumentsEnvironmentAndDescriptors) {
  const std::string args = scratch_.Join("args");
  const std::string fds = scratch_.Join("fds");
  auto cmd = install(R"(printf '%s\n' "$@" > )" + args +
                     "\necho \"GIT_TERMINAL_PROMPT=$GIT_TERMINAL_PROMPT GIT_FLUSH=$GIT_FLUSH\" >> " + args +
                     "\nls -l /proc/$$/fd > " + fds);
  // The half second is cut off in --since, while the offset of +01:00 is kept.
  auto r = GetGitStats(Context::Background(), repo(), Instant::FromCivil(2024, 3, 1, 10, 0, 0, 500000000, 3600),
                       Instant::FromCivil(2024, 3, 2, 0, 0, 0, 0, 0), cmd);
  ASSERT_OK(r);
  std::stringstream got;
  got << std::ifstream(args).rdbuf();
  EXPECT_EQ(got.str(),
            "--no-pager\n-c\nlog.showSignature=false\n-c\ncore.fsmonitor=false\nlog\n--no-textconv\n--no-ext-diff\n"
            "--numstat\n--format=%H|%aI|%s\n--since=2024-03-01T10:00:00+01:00\n--until=2024-03-02T00:00:00Z\n"
            "--no-merges\nGIT_TERMINAL_PROMPT=0 GIT_FLUSH=0\n");
  // The shell's descriptors: the three streams and its own hold on the script.
  std::stringstream listing;
  listing << std::ifstream(fds).rdbuf();
  const std::string script = scratch_.Join("bin/git");
  auto extra = platform::testing::ExtraDescriptors(listing.str(), [&](const std::string& t) { return t == script; });
  EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra);
}

TEST_F(FakeGit, EachChildInItsRepositoryWhileOursStays) {
  // The subject carries the child's working directory back, and the pause makes the eight runs
  // overlap.
  auto cmd = install("echo \"" + kH1 + "|2024-03-05T10:00:00Z|$(pwd)\"\nsleep 0.2");
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  std::vector<std::string> repos;
  for (int i = 0; i < 8; ++i) {
    repos.push_back(scratch_.Join("r" + std::to_string(i)));
    std::filesystem::create_directories(repos.back());
  }
  std::vector<std::string> seen(8);
  std::vector<std::string> ours(8);
  {
    // The threads are joined at the end of this block, before the results are read. Each writes
    // only to its own index of vectors that keep their size, so no lock is needed.
    std::vector<std::jthread> runs;
    runs.reserve(8);
    for (int i = 0; i < 8; ++i) {
      runs.emplace_back([&, i] {
        auto r = GetGitStats(Context::Background(), repos[i], kSince, kUntil, cmd);
        if (r && r->Commits.size() == 1) seen[i] = r->Commits[0].Subject;
        // The working directory belongs to the whole process: if a run changed it to start its
        // child, the other threads could see it here.
        char now[4096];
        if (::getcwd(now, sizeof now)) ours[i] = now;
      });
    }
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], std::filesystem::canonical(repos[i]).string());
    EXPECT_EQ(ours[i], before);
  }
}

}  // namespace
}  // namespace pellomar::analyzer
