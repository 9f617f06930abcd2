// The rules every reader keeps through the one read driver: a cancelled read
// gives the context's error and nothing else, and an item that throws fails
// alone with its log line.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/descriptors.h"
#include "common/testing/log_capture.h"
#include "parser/aider.h"
#include "parser/claude.h"
#include "parser/cline.h"
#include "parser/codex.h"
#include "parser/copilot.h"
#include "parser/cursor.h"
#include "parser/editor_state.h"
#include "parser/testing/files.h"
#include "parser/testing/sqlite.h"
#include "parser/windsurf.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

// A reader together with a fixture for it. `fill` writes the data below a scratch folder and
// `make` gets that folder's path, so both must agree on the layout under it.
struct ReaderCase {
  const char* name;
  std::function<void(const TempDir&)> fill;  // data the reader finds
  std::function<std::shared_ptr<const Provider>(const std::string& dir)> make;
};

// Two tests below loop over this list, so a reader is held to their rules only once it has an
// entry here. Aider and Copilot appear twice, each entry writing one of two forms of data, so that
// each form is tested by itself. The contents matter little: the tests check whether a reading
// succeeds, not what it returns.
std::vector<ReaderCase> allReaders() {
  // The Copilot entry captures this by copy, since its fill runs after this function has returned.
  const std::string chat = R"({"entries": {"chat-a": {"title": "t"}}})";
  return {
      {"claude",
       [](const TempDir& d) {
         // Four session files, and a subagent file further down, give the reader several items to
         // open at different depths.
         for (int i = 0; i < 4; ++i) {
           d.Write("projects/p/s" + std::to_string(i) + ".jsonl", R"({"type":"user","sessionId":"s"})"
                                                                  "\n");
         }
         d.Write("projects/p/s0/subagents/agent-a.jsonl", R"({"type":"user","sessionId":"s0"})"
                                                          "\n");
       },
       [](const std::string& dir) { return NewSessionParser(dir); }},
      {"codex",
       [](const TempDir& d) {
         d.Write("sessions/2025/01/01/a.jsonl", R"({"type":"session_meta","payload":{"id":"a"}})"
                                                "\n");
         d.Write("sessions/2025/01/01/b.jsonl", R"({"type":"session_meta","payload":{"id":"b"}})"
                                                "\n");
       },
       [](const std::string& dir) { return NewCodexParser(dir); }},
      {"aider analytics",
       [](const TempDir& d) {
         d.Write("analytics.jsonl", R"({"event":"x","session_id":"S"})"
                                    "\n");
       },
       [](const std::string& dir) { return NewAiderParser(dir); }},
      {"aider chat history",
       [](const TempDir& d) { d.Write("p/.aider.chat.history.md", "# aider chat started at 2025-03-01 11:54:00\n"); },
       [](const std::string& dir) { return NewAiderParser(dir); }},
      {"cline",
       [](const TempDir& d) {
         d.Write("User/globalStorage/saoudrizwan.claude-dev/tasks/t/ui_messages.json",
                 R"([{"ts":1,"type":"say","say":"text","text":"x"}])");
       },
       [](const std::string& dir) { return NewClineParser(dir); }},
      {"copilot",
       [chat](const TempDir& d) {
         testing::MakeStateDB(d.Mkdir("User/globalStorage/github.copilot") + "/state.vscdb", {{"chat.sessions", chat}});
       },
       [](const std::string& dir) { return NewCopilotParser(dir); }},
      {"windsurf",
       [](const TempDir& d) {
         testing::MakeStateDB(d.Mkdir("User/globalStorage") + "/state.vscdb",
                              {{"chat.ChatSessionStore.index", R"({"version":1,"entries":{}})"}});
       },
       [](const std::string& dir) { return NewWindsurfParser(dir); }},
      {"cursor",
       [](const TempDir& d) {
         // An empty table will do, since a reading without rows is still a successful one.
         testing::FixtureDb db(d.Mkdir("ai-tracking") + "/ai-code-tracking.db");
         db.Exec("CREATE TABLE ai_code_hashes (hash TEXT, source TEXT, createdAt INTEGER)");
       },
       [](const std::string& dir) { return NewCursorParser(dir); }},
      {"copilot chat files",
       [](const TempDir& d) {
         d.Write("User/workspaceStorage/w1/workspace.json", R"({"folder":"file:///home/u/proj"})");
         d.Write("User/workspaceStorage/w1/chatSessions/c1.json", R"({"version":3,"requests":[]})");
       },
       [](const std::string& dir) { return NewCopilotParser(dir); }},
  };
}

// A reader out of descriptors fails its reading: the files it could not
// open are not at fault, and a list without them would pass for a whole one.
TEST(ReadRulesTest, EveryReaderFailsItsReadingOutOfDescriptors) {
  if (!pellomar::testing::NoDescriptorsLeft::Usable()) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  for (const ReaderCase& c : allReaders()) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.fill(d);
    auto reader = c.make(d.Path());
    // Reads once with descriptors to spare, so that the failure below can be put down to their
    // absence and not to the fixture.
    ASSERT_TRUE(reader->ParseAll(Context::Background())) << "the fixture reads";
    // Declared outside the block so that the checks run once descriptors are back. It starts as a
    // success, so the check for failure holds only if the reading replaced it with an error.
    Result<std::vector<Session>> got = std::vector<Session>();
    {
      log::ScopedCapture cap(log::Level::kWarn);
      // Made after the capture and so destroyed before it: the capture is set up while descriptors
      // can still be had, and the shortage covers just the one reading.
      const pellomar::testing::NoDescriptorsLeft none;
      got = reader->ParseAll(Context::Background());
    }
    ASSERT_FALSE(got) << "no partial list";
    EXPECT_TRUE(Is(got.error(), ErrorKind::kExhausted)) << got.error().Message();
    // The same reader object is used, which shows that the failed reading left nothing behind that
    // spoils a later one.
    EXPECT_TRUE(reader->ParseAll(Context::Background())) << "and reads again once there are";
  }
}

TEST(ReadRulesTest, EveryReaderGivesTheContextsErrorWhenCancelled) {
  for (const ReaderCase& c : allReaders()) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.fill(d);
    auto reader = c.make(d.Path());
    ASSERT_TRUE(reader->ParseAll(Context::Background())) << "the fixture reads";
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the reading starts, so the outcome does not depend on timing: the reader
    // meets a cancelled context from the outset.
    cancel();
    log::ScopedCapture cap(log::Level::kWarn);
    auto got = reader->ParseAll(ctx);
    ASSERT_FALSE(got) << "no partial list";
    EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
    EXPECT_EQ(got.error().Message(), "context canceled");
    // An entry here would mean that the cancellation was taken for the failure of a single file or
    // database, logged and passed over.
    EXPECT_TRUE(cap.Handler().Entries().empty()) << "a cancelled read is no item's failure";
  }
}

// No reader throws from a file on disk; the editors' shared database loop is
// the seam: a database whose reading throws fails alone, with its log line.
TEST(ReadRulesTest, ADatabaseThatThrowsFailsAloneWithItsLogLine) {
  log::ScopedCapture cap;
  // The callback makes each path's result itself, so the paths need not exist. The middle one
  // throws, which shows that the session before it is kept and the loop goes on to the one after.
  auto got = internal::ReadStateDatabases(Context::Background(), "copilot", {"/a.vscdb", "/b.vscdb", "/c.vscdb"},
                                          [](const Context&, const std::string& db) -> Result<std::vector<Session>> {
                                            if (db == "/b.vscdb") throw std::runtime_error("bad page");
                                            Session s;
                                            s.ID = db;
                                            return std::vector<Session>{s};
                                          });
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "/a.vscdb");
  EXPECT_EQ((*got)[1].ID, "/c.vscdb");
  auto logged = cap.Handler().Find("copilot parse error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Get("path"), "/b.vscdb");
  // The exception's text is carried into the log behind a fixed prefix, while the tool name passed
  // in begins the log message.
  EXPECT_EQ(logged[0].Get("error"), "unexpected failure: bad page");
}

}  // namespace
}  // namespace pellomar::parser
