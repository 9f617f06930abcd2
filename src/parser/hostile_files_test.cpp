// What an unlucky or hostile machine leaves where a reader looks: a FIFO, a
// socket, links to devices, a file beyond the read cap. Each read finishes,
// the good item beside is still counted, and a warning names the file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/testing/log_capture.h"
#include "parser/aider.h"
#include "parser/cline.h"
#include "parser/codex.h"
#include "parser/copilot.h"
#include "parser/cursor.h"
#include "parser/provider.h"
#include "parser/testing/files.h"
#include "parser/testing/sqlite.h"
#include "parser/windsurf.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

// A new kind needs a case in KindName and in MakeHostile, and a place in the kind lists of the
// test below.
enum class Kind { kFifo, kSocket, kDevZero, kDevUrandom, kBeyondCap };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kFifo: return "FIFO";
    case Kind::kSocket: return "socket";
    case Kind::kDevZero: return "link to /dev/zero";
    case Kind::kDevUrandom: return "link to /dev/urandom";
    case Kind::kBeyondCap: return "file beyond the read cap";
  }
  // Reached only by a value outside the enum, since each named kind returns above.
  return "";
}

// A bound Unix socket at `path`; bound from its folder, for a socket's name
// is short.
void MakeSocket(const std::string& path) {
  // The working folder belongs to the whole process, so a descriptor to the old one is held to
  // come back by fchdir once the socket is bound.
  int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(path::Dir(path).c_str()), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = path::Base(path);
  // Copying one byte less than the array holds keeps the last byte of the zeroed struct as the
  // terminator; a longer name would be cut short.
  std::strncpy(addr.sun_path, name.c_str(), sizeof(addr.sun_path) - 1);
  // The result is checked only after the old working folder is restored, so a failed bind does not
  // leave later tests in the wrong folder. A failed socket() shows here too, as bind then gets -1.
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  ::close(fd);  // the socket file stays
  ASSERT_EQ(::fchdir(cwd), 0);
  ::close(cwd);
  ASSERT_EQ(rc, 0) << std::strerror(errno);
}

// The parent folder must exist, and mkfifo, symlink and bind each fail if something is already at
// `path`. A failed ASSERT returns from this helper only; the calling test goes on.
void MakeHostile(Kind kind, const std::string& path) {
  switch (kind) {
    case Kind::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::kSocket: MakeSocket(path); break;
    case Kind::kDevZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
    case Kind::kDevUrandom: ASSERT_EQ(::symlink("/dev/urandom", path.c_str()), 0); break;
    case Kind::kBeyondCap: {
      // Sparse: it costs no disk.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // One byte more than the cap is the smallest size beyond it.
      ASSERT_EQ(::ftruncate(fd, file::kDefaultReadCap + 1), 0);
      ::close(fd);
      break;
    }
  }
}

// A read that hangs ends the test binary instead of the suite waiting forever.
class TimeLimit {
 public:
  // SIGALRM is left at its default action, which ends the process. A process has a single alarm,
  // so a second TimeLimit inside the first would replace its deadline.
  explicit TimeLimit(unsigned seconds) { ::alarm(seconds); }
  ~TimeLimit() { ::alarm(0); }
  // A copy's destructor would cancel the alarm while the first object still counts on it.
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
};

const std::string kTasks = "User/globalStorage/saoudrizwan.claude-dev/tasks/";
// One entry with one user message, which the copilot and windsurf rows store under different keys
// and expect back as one session.
const std::string kChatIndex = R"({"entries": {"a": {"title": "t", "messages": [{"role": "user", "content": "x"}]}}})";

// `root` and `hostile` are relative, while the `data_dir` given to `make` and `good` is the full
// path below the test folder.
struct Reader {
  const char* name;
  std::string root;  // the data folder below the test folder
  std::function<std::shared_ptr<const Provider>(const std::string& data_dir)> make;
  std::string hostile;                                                    // below the data folder
  std::function<void(const TempDir&, const std::string& data_dir)> good;  // the item beside
  // Zero for the cursor row, which writes no good item and so checks only that the read ends,
  // succeeds and warns.
  std::size_t sessions;                                                   // what the good item gives
  std::vector<Kind> kinds;
};

TEST(HostileFiles, ReadsFinishCountTheRestAndNameTheFile) {
  const std::vector<Kind> all = {Kind::kFifo, Kind::kSocket, Kind::kDevZero, Kind::kDevUrandom};
  // Only the aider chat history and cline rows take the oversized file as well; the other rows use
  // `all`.
  std::vector<Kind> whole_files = all;
  whole_files.push_back(Kind::kBeyondCap);
  const std::string codex_log =
      R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"m"}})"
      "\n"
      R"({"timestamp":"2025-01-01T00:00:01Z","type":"response_item","payload":{"role":"user"}})"
      "\n";
  const Reader readers[] = {
      {"codex", ".codex", [](const std::string& d) { return NewCodexParser(d); }, "sessions/x.jsonl",
       [&](const TempDir& t, const std::string&) { t.Write(".codex/sessions/a.jsonl", codex_log); }, 1, all},
      {"aider analytics", ".aider", [](const std::string& d) { return NewAiderParser(d); }, "analytics.jsonl",
       [](const TempDir& t, const std::string&) { t.Write(".aider/p/.aider.chat.history.md", "#### hi\n"); }, 1, all},
      {"aider chat history", ".aider", [](const std::string& d) { return NewAiderParser(d); },
       "q/.aider.chat.history.md",
       [](const TempDir& t, const std::string&) { t.Write(".aider/p/.aider.chat.history.md", "#### hi\n"); }, 1,
       whole_files},
      {"cline", "Code", [](const std::string& d) { return NewClineParser(d); }, kTasks + "bad/ui_messages.json",
       [](const TempDir& t, const std::string&) {
         t.Write("Code/" + kTasks + "good/ui_messages.json", R"([{"ts":1,"type":"say","say":"text","text":"x"}])");
       },
       1, whole_files},
      {"copilot", "Code", [](const std::string& d) { return NewCopilotParser(d); },
       "User/globalStorage/github.copilot/state.vscdb",
       [](const TempDir& t, const std::string& d) {
         // The good database lies in a sibling of the hostile file's folder, so its folder has to
         // be made here. Mkdir takes a path below the test folder, MakeStateDB the full one.
         t.Mkdir("Code/User/globalStorage/github.copilot-chat");
         testing::MakeStateDB(d + "/User/globalStorage/github.copilot-chat/state.vscdb",
                              {{"chat.sessions", kChatIndex}});
       },
       1, all},
      {"windsurf", "Windsurf", [](const std::string& d) { return NewWindsurfParser(d); },
       "User/workspaceStorage/w/state.vscdb",
       [](const TempDir& t, const std::string& d) {
         t.Mkdir("Windsurf/User/globalStorage");
         testing::MakeStateDB(d + "/User/globalStorage/state.vscdb", {{"chat.ChatSessionStore.index", kChatIndex}});
       },
       1, all},
      {"cursor", ".cursor", [](const std::string& d) { return NewCursorParser(d); }, "ai-tracking/ai-code-tracking.db",
       [](const TempDir&, const std::string&) {}, 0, all},
  };
  for (const Reader& r : readers) {
    for (Kind kind : r.kinds) {
      SCOPED_TRACE(std::string(r.name) + ", " + KindName(kind));
      // A fresh folder for each pair of reader and kind, so no file of an earlier round is counted
      // or blocks the making of the next.
      TempDir t;
      std::string data_dir = t.Path() + "/" + r.root;
      std::string hostile = data_dir + "/" + r.hostile;
      t.Mkdir(path::Dir(r.root + "/" + r.hostile));
      r.good(t, data_dir);
      MakeHostile(kind, hostile);
      // Capturing starts before the provider is made, so warnings from its construction count as
      // well as those from the parse.
      log::ScopedCapture cap;
      MultiProvider mp({r.make(data_dir)});
      // Declared outside the timed block so that the result outlives it; the empty vector is only
      // a starting value.
      Result<std::vector<Session>> got = std::vector<Session>{};
      {
        // The block's end cancels the alarm, so the 60 seconds cover the parse alone. Opening a
        // FIFO that has no writer can block for good, and /dev/zero never reaches an end.
        TimeLimit limit(60);
        got = mp.ParseAll(Context::Background());
      }
      // The parse as a whole must succeed: one unreadable file may not turn into an error for the
      // rest.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), r.sessions);
      bool named = false;
      for (const auto& e : cap.Handler().Entries()) {
        if (e.level != log::Level::kWarn) continue;
        for (const auto& a : e.attrs) {
          // Any attribute will do, and the path may be part of a longer text, so the check depends
          // on neither the attribute's key nor the wording.
          if (e.Get(a.key).find(hostile) != std::string::npos) named = true;
        }
      }
      EXPECT_TRUE(named) << "no warning names " << hostile;
    }
  }
}

}  // namespace
}  // namespace pellomar::parser
