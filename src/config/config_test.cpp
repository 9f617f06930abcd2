/*
 * Runs the settings code against real files under a temporary root, so the user's own folder is
 * left alone. The tests cover what a load makes of missing, malformed, wrongly typed and
 * unreadable files, the exact bytes, modes and backups a save leaves, and updates under the lock.
 * Raw text is planted past the API to set up damaged files, and results are read back from disk.
 * Threads test saves within one process; forked children test the lock between processes and
 * access without permission.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/file.h"
#include "common/log.h"
#include "common/testing/child.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "pellomar/build_info.h"

namespace pellomar::config {
namespace {

namespace fs = std::filesystem;

// root_ is built from tmp_ and dir_ from root_, so their order has to stay. dir_ is only a name
// until write() or a save creates it, which lets a test see the mode a save gives a new folder.
class ConfigTest : public ::testing::Test {
 protected:
  std::string read(const std::string& name) { return *file::ReadAll(dir_ + "/" + name); }
  // Replaces the text directly, past the lock and the backup step of a save. The unnamed stream
  // closes at the end of its statement, so the bytes are in the file for the next call.
  void write(const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/config.json") << content;
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  const pellomar::testing::TempDir tmp_{"pellomar-config"};
  const std::string root_ = tmp_.Path();
  const std::string dir_ = root_ + "/.pellomar";
};

TEST_F(ConfigTest, MissingFileLoadsEmptyAndDefaultsFill) {
  Config c = LoadFrom(dir_);
  EXPECT_EQ(c, Config{});
  c.Defaults();
  EXPECT_EQ(c.Port, 8089);
  EXPECT_EQ(c.Plan, "max");
  EXPECT_EQ(c.Providers, "auto");
  EXPECT_EQ(c.SyncServer, build::kPublicBaseURL);
  EXPECT_TRUE(std::string(build::kPublicBaseURL).find(".example") != std::string::npos);

  Config set;
  set.Plan = "pro";
  set.Port = 9000;
  set.Defaults();
  EXPECT_EQ(set.Plan, "pro");
  EXPECT_EQ(set.Port, 9000);
}

TEST_F(ConfigTest, DecodingIsLenient) {
  struct Case {
    std::string content;
    Config want;
  };
  // "port" is the string "8089" in this case, so Port stays 0 while the keys beside it are taken.
  Config typed;
  typed.Plan = "pro";
  typed.TeamSync = true;
  typed.ProviderPlans = {{"cursor", "pro"}};
  Config budgets;
  budgets.ProjectBudgets["app"] = ProjectBudget{100, 0, 0, {50, 90}};
  const Case cases[] = {
      {"not json", Config{}},
      {"[1,2]", Config{}},
      {R"({"port":"8089","plan":"pro","teamSync":true,"providerPlans":{"cursor":"pro"},"unknown":1})", typed},
      {R"({"projectBudgets":{"app":{"monthlyCapUSD":100,"alertThresholds":[50,90]}},"notifications":null})", budgets},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(LoadFrom(dir_), c.want) << c.content;
  }
}

TEST_F(ConfigTest, DecodingNamesWhatItDrops) {
  struct Case {
    std::string content;
    std::vector<std::string> dropped;
    bool not_an_object = false;
    bool invalid_utf8 = false;
  };
  // dropped lists keys in the order the decoder asks for them, not in the order of the text:
  // "syncKey" stands last in the third case and is reported first.
  const Case cases[] = {
      {R"({"port":8089,"plan":"pro"})", {}},
      {R"({"port":"9000","teamSync":"yes","plan":"pro"})", {"port", "teamSync"}},
      {R"({"providerPlans":{"a":1},"planCost":"x","syncKey":7})", {"syncKey", "planCost", "providerPlans"}},
      {R"({"projectBudgets":{"app":{"dailyCapUSD":"5","alertThresholds":[1.5]},"web":3}})",
       {"projectBudgets.app.dailyCapUSD", "projectBudgets.app.alertThresholds", "projectBudgets.web"}},
      {R"({"notifications":{"enabled":1},"projectBudgets":[]})", {"projectBudgets", "notifications.enabled"}},
      {"not json", {}, true},
      {"[1,2]", {}, true},
      {"{\"plan\":\"p\xffro\"}", {}, false, true},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeWithLosses(c.content);
    EXPECT_EQ(d.dropped, c.dropped) << c.content;
    EXPECT_EQ(d.not_an_object, c.not_an_object) << c.content;
    EXPECT_EQ(d.invalid_utf8, c.invalid_utf8) << c.content;
    EXPECT_EQ(d.Lossy(), !c.dropped.empty() || c.not_an_object || c.invalid_utf8) << c.content;
  }
  Decoded mixed = DecodeWithLosses("{\"plan\":\"p\xffro\",\"port\":\"9000\",\"teamCode\":\"T\"}");
  EXPECT_EQ(mixed.config.Plan, "p\xEF\xBF\xBDro") << "a bad byte is read as U+FFFD, not the whole file lost";
  EXPECT_EQ(mixed.config.TeamCode, "T");
  EXPECT_EQ(mixed.config.Port, 0);
}

TEST_F(ConfigTest, SaveWritesTheFileFormat) {
  Config c;
  // An empty record still writes "notifications", the one key Encode puts out unconditionally.
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json"), "{\n  \"notifications\": {}\n}");

  c.SyncKey = "k";
  c.Port = 8089;
  c.Plan = "max";
  c.PlanCost = 12.5;
  // The map sorts its keys, so "a" comes before "z" in the file whatever the order here.
  c.ProviderPlans = {{"z", "1"}, {"a", "2"}};
  c.TeamSync = true;
  c.ProjectBudgets["web"] = ProjectBudget{50, 0, 0, {}};
  c.Notifications.Enabled = true;
  c.Notifications.DailySummary = true;
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json"),
            "{\n"
            "  \"syncKey\": \"k\",\n"
            "  \"port\": 8089,\n"
            "  \"plan\": \"max\",\n"
            "  \"planCost\": 12.5,\n"
            "  \"providerPlans\": {\n"
            "    \"a\": \"2\",\n"
            "    \"z\": \"1\"\n"
            "  },\n"
            "  \"teamSync\": true,\n"
            "  \"projectBudgets\": {\n"
            "    \"web\": {\n"
            "      \"monthlyCapUSD\": 50\n"
            "    }\n"
            "  },\n"
            "  \"notifications\": {\n"
            "    \"enabled\": true,\n"
            "    \"dailySummary\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(LoadFrom(dir_), c);
}

TEST_F(ConfigTest, SaveIsPrivateAndAtomic) {
  ASSERT_TRUE(SaveTo(dir_, Config{}));
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ + "/config.json"), 0600u);
  ::chmod((dir_ + "/config.json").c_str(), 0644);
  Config c;
  c.SyncKey = "secret";
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(mode(dir_ + "/config.json"), 0600u) << "a wider mode is narrowed on save";
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.json.lock"})) << "no temporary file is left";
  EXPECT_EQ(mode(dir_ + "/config.json.lock"), 0600u);
}

TEST_F(ConfigTest, UndecodableFileIsKeptBeforeTheFirstSave) {
  write("{broken");
  Config c = LoadFrom(dir_);
  c.Plan = "pro";
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json.bak"), "{broken");
  EXPECT_EQ(mode(dir_ + "/config.json.bak"), 0600u);
  c.Plan = "team";
  // By now config.json is the record saved above and decodes without loss, so this save makes no
  // backup.
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json.bak"), "{broken") << "a good file is not copied over the backup";
}

TEST_F(ConfigTest, LossyFileIsKeptBesideOlderBackupsAndTheDroppedKeysLogged) {
  const std::string typed = R"({"syncKey":"s3cr3t","port":"9000","teamSync":"yes"})";
  write(typed);
  Config c = LoadFrom(dir_);
  EXPECT_EQ(c.SyncKey, "s3cr3t");
  {
    log::ScopedCapture cap;
    ASSERT_TRUE(SaveTo(dir_, c));
    auto logged = cap.Handler().Find("settings file held values that could not be read; kept a copy");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Get("dropped_keys"), "port,teamSync");
    EXPECT_EQ(logged[0].Get("backup"), dir_ + "/config.json.bak");
    // Every attribute is searched, not just the key list: the sync key was read fine and sits in
    // the kept text, but the log must name keys only.
    for (const auto& e : cap.Handler().Entries()) {
      for (const auto& a : e.attrs) EXPECT_EQ(log::ValueText(a.value).find("s3cr3t"), std::string::npos) << a.key;
    }
  }
  EXPECT_EQ(read("config.json.bak"), typed);
  EXPECT_EQ(LoadFrom(dir_).SyncKey, "s3cr3t");

  // Another lossy text goes to the next free number; the same text again
  // needs no new copy; a clean file none at all.
  const std::string bad_byte = "{\"plan\":\"p\xffro\"}";
  write(bad_byte);
  ASSERT_TRUE(SaveTo(dir_, LoadFrom(dir_)));
  EXPECT_EQ(read("config.json.bak"), typed);
  // Backup names are tried in turn: .bak holds another text and is passed over, .bak.1 is free and
  // is taken.
  EXPECT_EQ(read("config.json.bak.1"), bad_byte);
  write(typed);
  ASSERT_TRUE(SaveTo(dir_, LoadFrom(dir_)));
  write(R"({"plan":"pro"})");
  ASSERT_TRUE(SaveTo(dir_, LoadFrom(dir_)));
  // The second save over the first text finds it in .bak already, and the clean file needs no
  // copy, so number 2 is never reached.
  EXPECT_FALSE(fs::exists(dir_ + "/config.json.bak.2"));
  EXPECT_EQ(mode(dir_ + "/config.json.bak.1"), 0600u);
}

using pellomar::testing::Child;

// LoadFrom, SaveTo and UpdateIn all read through readCurrent, so each kind of target is tried on
// all three: a load warns and gives an empty record, while a save or update fails and leaves the
// target in place.
TEST_F(ConfigTest, NonRegularFileIsRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"socket",
       [](const std::string& p) {
         // Binding makes the socket's name in the file system; opening that name fails with ENXIO,
         // hence another reason text than for the FIFO.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       },
       "No such device or address"},
      {"/dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"/dev/urandom", [](const std::string& p) { fs::create_symlink("/dev/urandom", p); }, "not a regular file"},
      {"over 1 MiB",
       [](const std::string& p) {
         std::ofstream(p) << "{}";
         fs::resize_file(p, kMaxFileSize + 1);
       },
       "file larger than 1048576 bytes"},
  };
  // A hang here is the fault itself: end it as a failure, not a stuck suite.
  ::alarm(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string target = dir_ + "/config.json";
    c.make(target);
    // symlink_status does not follow links, so a device link swapped for a regular file would show
    // in the comparison at the end.
    const auto type = fs::symlink_status(target).type();
    log::ScopedCapture cap;
    EXPECT_EQ(LoadFrom(dir_), Config{});
    auto logged = cap.Handler().Find("settings file not read; running on defaults");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Get("file"), target);
    EXPECT_NE(logged[0].Get("error").find(c.why), std::string::npos) << logged[0].Get("error");

    auto saved = SaveTo(dir_, Config{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Message().starts_with("settings file exists but cannot be read: "))
        << saved.error().Message();
    EXPECT_NE(saved.error().Message().find(c.why), std::string::npos) << saved.error().Message();
    // The change callback must not run: the read fails before underLock reaches its step.
    bool called = false;
    EXPECT_FALSE(UpdateIn(dir_, [&](Config&) -> Status {
      called = true;
      return {};
    }));
    EXPECT_FALSE(called);
    EXPECT_EQ(fs::symlink_status(target).type(), type) << "left in place";
  }
  ::alarm(0);
}

TEST_F(ConfigTest, UnreadableFileIsReportedAndNotReplaced) {
  const std::string kept = R"({"syncKey":"k","plan":"team"})";
  write(kept);
  const std::string target = dir_ + "/config.json";
  // Root reads everything: the child drops to nobody; the folder lets it write,
  // so that only the refusal keeps the file.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // A save creates config.json.lock before it reads the settings, so without write access here the
  // child would fail at the lock and never reach the refusal under test.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0), 0);
  // Runs in the child, where a failed gtest check would not count in the parent, so each finding
  // sets a bit in the returned code: 6 would mean that the warning and the save refusal were both
  // wrong.
  auto body = [&] {
    // The group goes first: once the user is no longer root, setgid would be refused. When not run
    // as root, mode 0 already shuts out the owner.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    int failed = 0;
    log::ScopedCapture cap;
    if (!(LoadFrom(dir_) == Config{})) failed |= 1;
    auto logged = cap.Handler().Find("settings file not read; running on defaults");
    if (logged.size() != 1 || logged[0].Get("file") != target ||
        logged[0].Get("error").find("Permission denied") == std::string::npos) {
      failed |= 2;
    }
    Config c;
    c.Plan = "pro";
    auto st = SaveTo(dir_, c);
    if (st ||
        st.error().Message() != "settings file exists but cannot be read: open " + target + ": Permission denied") {
      failed |= 4;
    }
    return failed;
  };
  int got = Child::Fork(body).Wait();
  EXPECT_EQ(got, 0) << "1: load, 2: warning, 4: save refusal, 10: setuid";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  EXPECT_EQ(read("config.json"), kept);
}

TEST_F(ConfigTest, UpdateChangesUnderTheLockAndTwoProcessesLoseNothing) {
  Config start;
  start.Plan = "pro";
  ASSERT_TRUE(SaveTo(dir_, start));
  // The callback's own error comes back without a prefix, as underLock passes on what its step
  // returns.
  EXPECT_EQ(UpdateIn(dir_, [](Config&) -> Status { return Fail("no"); }).error().Message(), "no");
  EXPECT_EQ(LoadFrom(dir_), start) << "a failed change writes nothing";

  constexpr int kEach = 300;
  auto increments = [this] {
    for (int i = 0; i < kEach; ++i) {
      auto st = UpdateIn(dir_, [](Config& c) -> Status {
        // Read, increment and write happen under one lock. Otherwise both children could read 41
        // and both write 42, losing a step; with it, 300 increments each from 0 end at 600.
        ++c.Port;
        return {};
      });
      if (!st) return 1;
    }
    return 0;
  };
  Child a = Child::Fork(increments);
  Child b = Child::Fork(increments);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  Config got = LoadFrom(dir_);
  EXPECT_EQ(got.Port, 2 * kEach);
  EXPECT_EQ(got.Plan, "pro");
}

TEST_F(ConfigTest, FolderThatCannotBeMadeSaysSo) {
  fs::create_directories(root_);
  std::ofstream(root_ + "/file") << "x";
  struct Case {
    std::string dir;
    std::string why;
  };
  // The first path fails in mkdir, as its parent is a file. In the second the name exists, which
  // MakeDirs accepts, so the IsDir check after it gives the message.
  const Case cases[] = {
      {root_ + "/file/.pellomar",
       "settings folder could not be made: mkdir " + root_ + "/file/.pellomar: Not a directory"},
      {root_ + "/file", "settings folder could not be made: " + root_ + "/file is not a folder"},
  };
  for (const auto& c : cases) {
    auto st = SaveTo(c.dir, Config{});
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().Message(), c.why);
  }
}

// The check comes before any folder is made, so nothing appears in the working directory.
TEST_F(ConfigTest, RelativeFolderIsRefused) { EXPECT_FALSE(SaveTo(".pellomar", Config{})); }

TEST_F(ConfigTest, ConcurrentSavesLeaveOneWholeRecord) {
  constexpr int kThreads = 8;
  std::vector<std::jthread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      Config c;
      // Plan and filler both come from i, so a record can be checked against itself: "plan-3" goes
      // with 1000 times "d". A mix of two saves would not match.
      c.Plan = "plan-" + std::to_string(i);
      c.ProviderPlans["x"] = std::string(1000, static_cast<char>('a' + i));
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(SaveTo(dir_, c));
    });
  }
  // Destroying the jthreads joins them, so every save is over before the load.
  threads.clear();
  Config got = LoadFrom(dir_);
  ASSERT_EQ(got.Plan.rfind("plan-", 0), 0u);
  // Reads one digit, which is enough while kThreads is at most 10.
  int i = got.Plan.back() - '0';
  EXPECT_EQ(got.ProviderPlans["x"], std::string(1000, static_cast<char>('a' + i)));
}

TEST_F(ConfigTest, DirFallsBackToTheAccountHome) {
  const char* old = std::getenv("HOME");
  // Copied, as the text behind the getenv pointer may not outlive setenv; below, old serves only
  // to tell whether HOME was set at all.
  std::string saved = old ? old : "";
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(Dir(), root_ + "/.pellomar");
  EXPECT_EQ(Path(), root_ + "/.pellomar/config.json");
  ::unsetenv("HOME");
  EXPECT_TRUE(Dir().starts_with("/")) << "the password database gives the home: " << Dir();
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace pellomar::config
