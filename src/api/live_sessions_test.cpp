/*
 * Exercises the live-session and session-message routes over HTTP, with real files underneath.
 * Each test writes transcripts into the fixture's home directory, gives them fixed modification
 * times, sends requests to the fixture's server and compares the replies. The fixture's clock
 * stands at noon, the same instant a transcript is stamped with by default, so ages in minutes are
 * exact and do not depend on when the tests run.
 */
#include "api/live_sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "api/testing/home_routes.h"

namespace pellomar::api {
namespace {

namespace fs = std::filesystem;

// 2026-03-02T12:00:00Z
const Instant kNoon = Instant::FromUnix(1772452800, 0, 0);

// Sets access and modification time alike, to whole seconds. It returns void because ASSERT_EQ
// needs that; a failure leaves only this helper, and the calling test goes on.
void setModTime(const std::string& p, const Instant& t) {
  const timespec ts[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Built through the JSON library so that quotes or newlines in the text are escaped and the result
// stays one line of the transcript.
std::string userLine(std::string_view text) {
  return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
}

// Ends the last line with a newline too, so a complete transcript never stops in the middle of a
// line unless a test's own text does.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out.append(l).push_back('\n');
  return out;
}

struct LiveRoutes : testing::HomeRoutes {
  LiveRoutes() { clock->Set(kNoon); }

  // A transcript of the project folder `dir` under <home>/.claude/projects.
  std::string Transcript(std::string_view dir, std::string_view name, std::string_view content,
                         Instant modified = kNoon) const {
    std::string p = home.Write(".claude/projects/" + std::string(dir) + "/" + std::string(name), content);
    // Has to follow the write, which would otherwise leave the real current time on the file and
    // put its age at odds with the fixed clock.
    setModTime(p, modified);
    return p;
  }
  // A wrong status is recorded without stopping, and parsing then throws if the body is not JSON.
  // With no session to report the result is a JSON null, not an empty array.
  nlohmann::json Live() const {
    const auto r = server->Get("/api/live-sessions");
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }
  // The separate flag tells a missing limit from an empty one ("&limit="), which are two different
  // requests. The whole reply is returned because callers also check refusals.
  testing::Reply Messages(std::string_view file, std::string_view limit = "", bool withLimit = false) const {
    std::string target = "/api/session-messages?file=" + testing::QueryEscape(file);
    if (withLimit) target += "&limit=" + testing::QueryEscape(limit);
    return server->Get(target);
  }
};

// Compares as instants, not as text. A time that does not parse becomes the default Instant, so
// the comparison fails instead of reading an empty optional.
Instant at(const nlohmann::json& text) { return ParseRFC3339(text.get<std::string>()).value_or(Instant()); }

// Ages of 29 and 31 minutes sit on either side of the 30-minute window. The files are written out
// of order, so finding "newest" before "fresh" shows that the list is sorted by last activity,
// latest first.
TEST(LiveSessions, WindowAndProjectFolders) {
  LiveRoutes t;
  const std::string dir = "-home-u-my-app";
  t.Transcript(dir, "fresh.jsonl", userLine("hi"), kNoon.Add(Duration(-29 * kMinute.Nanoseconds())));
  t.Transcript(dir, "stale.jsonl", userLine("hi"), kNoon.Add(Duration(-31 * kMinute.Nanoseconds())));
  t.Transcript(dir, "newest.jsonl", userLine("hi"), kNoon.Add(Duration(-kMinute.Nanoseconds())));
  // This file and the next take the default time, noon, so their age cannot be what keeps them
  // out: one has the wrong ending, the other lies a folder too deep.
  t.Transcript(dir, "notes.txt", "x");
  t.Transcript(dir + "/subagents", "agent-1.jsonl", userLine("hi"));  // sub-agent transcripts are not sessions
  t.home.Write(".claude/projects/loose.jsonl", userLine("hi"));

  const nlohmann::json live = t.Live();
  ASSERT_EQ(live.size(), 2u) << live.dump();
  EXPECT_EQ(live[0]["sessionId"], "newest");
  EXPECT_EQ(live[1]["sessionId"], "fresh");
  EXPECT_EQ(live[1]["projectPath"], "/home/u/my/app");  // the dash of my-app reads as a separator
  EXPECT_EQ(live[1]["project"], "app");
  EXPECT_EQ(at(live[1]["lastActive"]), kNoon.Add(Duration(-29 * kMinute.Nanoseconds())));

  // At 13:00 even the newest transcript, last written at 11:59, is 61 minutes old. An empty scan
  // gives null, whereas having no home directory gives an empty array; clients see both forms.
  t.clock->Advance(kHour);
  EXPECT_TRUE(t.Live().is_null());
  t.deps->home_dir = "";
  const auto none = t.server->Get("/api/live-sessions");
  EXPECT_EQ(none.body, "[]\n");
}

TEST(LiveSessions, Metadata) {
  LiveRoutes t;
  std::vector<std::string> ls = {
      R"({"type":"summary","sessionId":"from-file","version":"2.0.1"})",
      R"({"type":"user","timestamp":"2026-03-02T11:30:05.5Z","gitBranch":"main","message":{"role":"user","content":"go"}})",
      "not json",
      R"({"type":"assistant","gitBranch":"","version":""})",
  };
  // The four lines above and these six make up the first ten, the stretch in which the session id
  // and start time are looked for.
  for (int i = 0; i < 6; ++i) ls.emplace_back(R"({"type":"progress"})");
  for (int i = 0; i < 4; ++i)
    ls.emplace_back(R"({"type":"user","sessionId":"too-late","timestamp":"2026-01-01T00:00:00Z"})");
  ls.emplace_back(R"({"type":"assistant","message":{"role":"assistant","model":"claude-opus-4","content":"done"}})");
  const std::string content = lines(ls);
  t.Transcript("-p", "name.jsonl", content);

  // No dated user line among the first ten: two seconds a line before the last write.
  std::vector<std::string> undated(30, R"({"type":"assistant","message":{"content":"x"}})");
  // A user line whose timestamp does not parse counts as undated, so the start time still has to
  // be estimated.
  undated[3] = R"({"type":"user","timestamp":"yesterday"})";
  t.Transcript("-q", "undated.jsonl", lines(undated), kNoon.Add(Duration(-kMinute.Nanoseconds())));

  const nlohmann::json live = t.Live();
  ASSERT_EQ(live.size(), 2u);
  const auto& s = live[0];
  EXPECT_EQ(s["sessionId"], "from-file");
  EXPECT_EQ(s["version"], "2.0.1");
  EXPECT_EQ(s["gitBranch"], "main");
  EXPECT_EQ(s["model"], "claude-opus-4");
  EXPECT_EQ(s["startTime"], "2026-03-02T11:30:05.5Z");
  EXPECT_EQ(s["messageCount"], 15);  // every line, messages or not
  EXPECT_EQ(s["fileSize"], content.size());
  const auto& u = live[1];
  EXPECT_EQ(u["sessionId"], "undated");
  // Thirty lines at two seconds each make one minute, taken off the last write at 11:59: 11:58.
  EXPECT_EQ(at(u["startTime"]), kNoon.Add(Duration(-2 * kMinute.Nanoseconds())));
  EXPECT_FALSE(u.contains("model"));
  EXPECT_FALSE(u.contains("gitBranch"));
  EXPECT_FALSE(u.contains("version"));
}

// A line over 2 MiB ends the reading; what came before it still counts.
TEST(LiveSessions, HugeLineEndsTheReading) {
  LiveRoutes t;
  // 3 << 20 is 3 MiB of text, well over the 2 MiB bound on a line.
  const std::string huge = R"({"type":"user","message":{"content":")" + std::string(3 << 20, 'a') + "\"}}";
  const std::string p =
      t.Transcript("-p", "s.jsonl", lines({userLine("one"), userLine("two"), huge, userLine("after")}));
  const nlohmann::json live = t.Live();
  ASSERT_EQ(live.size(), 1u);
  // Neither the huge line nor the one after it is counted, so the count is 2 of 4; the messages
  // route below stops at the same place.
  EXPECT_EQ(live[0]["messageCount"], 2);
  const auto r = t.Messages(p);
  ASSERT_EQ(r.status, 200);
  const auto msgs = nlohmann::json::parse(r.body);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["text"], "two");
}

TEST(SessionMessages, PathChecks) {
  LiveRoutes t;
  pellomar::testing::TempDir outside{"live-outside"};
  const std::string secret = outside.Write("secret.jsonl", userLine("secret"));
  // The control case: a real transcript in the right place is accepted, so the refusals below come
  // from the path and not from the setup.
  const std::string good = t.Transcript("-p", "s.jsonl", userLine("hi"));
  const std::string projects = t.home.Join(".claude/projects");
  // Both links look like ordinary entries of the projects folder but lead out of it, once as a
  // file and once as a folder. A check of the path's text alone would let them through.
  fs::create_symlink(secret, projects + "/-p/link.jsonl");
  fs::create_symlink(outside.Path(), projects + "/-linked");
  fs::create_directories(projects + "/-p/dir.jsonl");
  t.Transcript("-p", "notes.txt", userLine("hi"));
  // Apart from the empty path, all cases share one message, so the reply does not tell a missing
  // file from a forbidden one. "projects-evil" begins with the same letters as the allowed folder,
  // which a comparison without the separator would accept.
  const struct {
    std::string file;
    const char* message;
  } cases[] = {
      {"", "file parameter required"},
      {secret, "invalid file path"},
      {projects + "/-p/../../../" + secret.substr(1), "invalid file path"},
      {projects + "/../projects-evil/s.jsonl", "invalid file path"},
      {projects + "/-p/notes.txt", "invalid file path"},
      {projects + "/-p/link.jsonl", "invalid file path"},
      {projects + "/-linked/secret.jsonl", "invalid file path"},
      {projects + "/-p/dir.jsonl", "invalid file path"},
      {projects + "/-p/missing.jsonl", "invalid file path"},
      {".claude/projects/-p/s.jsonl", "invalid file path"},
  };
  for (const auto& c : cases) {
    const auto r = t.Messages(c.file);
    EXPECT_EQ(r.status, 400) << c.file;
    EXPECT_EQ(r.body, testing::ErrorBody(c.message)) << c.file;
  }
  EXPECT_EQ(t.Messages(good).status, 200);
  // Without a home directory there is no folder to allow, so even the path accepted just above is
  // refused.
  t.deps->home_dir = "";
  EXPECT_EQ(t.Messages(good).body, testing::ErrorBody("invalid file path"));
}

TEST(SessionMessages, Limit) {
  LiveRoutes t;
  std::vector<std::string> ls;
  ls.reserve(300);
  for (int i = 0; i < 300; ++i) ls.push_back(userLine("m" + std::to_string(i)));
  const std::string p = t.Transcript("-p", "s.jsonl", lines(ls));
  // A limit that is missing, empty or without leading digits means 50. Otherwise the leading
  // number counts ("10x" is 10), raised to 0 or lowered to 200; a number too large for the integer
  // type also ends at 200. The 300 messages exceed that cap, so it shows.
  const struct {
    const char* limit;
    bool given;
    int count;
  } cases[] = {
      {"", false, 50}, {"", true, 50},     {"abc", true, 50},
      {"0", true, 0},  {"-5", true, 0},    {"10x", true, 10},
      {"+3", true, 3}, {"500", true, 200}, {"99999999999999999999", true, 200},
  };
  for (const auto& c : cases) {
    const auto r = t.Messages(p, c.limit, c.given);
    ASSERT_EQ(r.status, 200) << c.limit;
    const auto msgs = nlohmann::json::parse(r.body);
    // No messages are encoded as null, so there is no array to look into.
    if (c.count == 0) {
      EXPECT_EQ(r.body, "null\n") << c.limit;
      continue;
    }
    ASSERT_EQ(msgs.size(), static_cast<std::size_t>(c.count)) << c.limit;
    // The newest ones, oldest first.
    EXPECT_EQ(msgs.front()["text"], "m" + std::to_string(300 - c.count)) << c.limit;
    EXPECT_EQ(msgs.back()["text"], "m299") << c.limit;
  }
}

TEST(SessionMessages, ContentBlocks) {
  LiveRoutes t;
  // Longer than the 200-byte cut, with spaces after the colons that parsing and encoding again
  // would remove.
  const std::string input500 = R"({"command": "ls  -la", "pad": ")" + std::string(460, 'x') + "\"}";
  // A two-byte character straddles each cut: U+FFFD takes its place.
  const std::string inputSplit = R"({"q":")" + std::string(193, 'a') + "\xc3\xa9\"}";
  // The cut for results is at 300 bytes: 299 letters and the first byte of the two-byte character
  // fit, its second does not. The input above does the same at 200, with 6 + 193 bytes before the
  // character.
  const std::string resultSplit = std::string(299, 'r') + "\xc3\xa9tail";
  // Eight lines, three of which give messages. The summary, the system line, the result whose
  // content is itself an array, the content in object form and the line broken off midway give
  // none.
  const std::vector<std::string> ls = {
      R"({"type":"summary","summary":"s"})",
      R"({"type":"system","message":{"role":"system","content":"sys"}})",
      nlohmann::json{{"type", "assistant"},
                     {"message",
                      {{"role", "assistant"},
                       {"content", nlohmann::json::array({{{"type", "text"}, {"text", "first"}},
                                                          {{"type", "text"}, {"text", ""}},
                                                          "not a block",
                                                          {{"type", "thinking"}, {"thinking", "hidden"}},
                                                          {{"type", "tool_use"}, {"name", "Bash"}, {"input", "INPUT"}},
                                                          {{"type", "text"}, {"text", "second"}}})}}}}
          .dump(),
      nlohmann::json{
          {"type", "user"},
          {"message",
           {{"role", ""},
            {"content", nlohmann::json::array({{{"type", "tool_result"}, {"content", std::string(1000, 'y')}},
                                               {{"type", "tool_result"}, {"content", "!"}}})}}}}
          .dump(),
      nlohmann::json{{"type", "user"},
                     {"message",
                      {{"role", "user"},
                       {"content", nlohmann::json::array(
                                       {{{"type", "tool_result"},
                                         {"content", nlohmann::json::array({{{"type", "text"}, {"text", "x"}}})}}})}}}}
          .dump(),
      nlohmann::json{{"type", "assistant"},
                     {"message",
                      {{"content", nlohmann::json::array({{{"type", "tool_use"}, {"name", "Grep"}, {"input", "SPLIT"}},
                                                          {{"type", "tool_result"}, {"content", resultSplit}}})}}}}
          .dump(),
      R"({"type":"user","message":{"role":"user","content":{"odd":"form"}}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"half)",
  };
  std::string content = lines(ls);
  // Inputs as written, spacing included: splice them in raw.
  content.replace(content.find("\"INPUT\""), 7, input500);
  // Seven characters are the five letters and both quotes, so the placeholder string turns into an
  // object.
  content.replace(content.find("\"SPLIT\""), 7, inputSplit);
  const std::string p = t.Transcript("-p", "s.jsonl", content);

  const auto r = t.Messages(p);
  ASSERT_EQ(r.status, 200);
  const auto msgs = nlohmann::json::parse(r.body);
  ASSERT_EQ(msgs.size(), 3u) << r.body;
  EXPECT_EQ(msgs[0]["role"], "assistant");
  // The empty text, the bare string and the thinking block leave no blank line between the two
  // texts.
  EXPECT_EQ(msgs[0]["text"], "first\nsecond");
  ASSERT_EQ(msgs[0]["toolUses"].size(), 1u);
  EXPECT_EQ(msgs[0]["toolUses"][0]["name"], "Bash");
  EXPECT_EQ(msgs[0]["toolUses"][0]["input"], input500.substr(0, 200) + "...");
  EXPECT_FALSE(msgs[0].contains("timestamp"));

  EXPECT_EQ(msgs[1]["role"], "user");  // an empty role falls back to the line's type
  // Results are cut one by one and joined without a separator: 300 letters, the dots, then the
  // second result's "!".
  EXPECT_EQ(msgs[1]["text"], std::string(300, 'y') + "...!");
  EXPECT_FALSE(msgs[1].contains("toolUses"));

  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[2]["toolUses"][0]["input"], inputSplit.substr(0, 199) + "\xef\xbf\xbd...");
  EXPECT_EQ(msgs[2]["text"], std::string(299, 'r') + "\xef\xbf\xbd...");
}

// Only the file's tail is kept: with few messages in it, fewer come back
// even though older ones exist.
TEST(SessionMessages, TailOnly) {
  // A limit of 10 keeps 80 lines, more than enough here. In the second file a limit of 2 keeps 16,
  // and the last 20 lines are all summaries, so none of the ten older messages is reached.
  LiveRoutes t;
  std::vector<std::string> ls;
  ls.reserve(1000);
  for (int i = 0; i < 1000; ++i) ls.push_back(userLine("m" + std::to_string(i)));
  const std::string many = t.Transcript("-p", "many.jsonl", lines(ls));
  const auto last10 = nlohmann::json::parse(t.Messages(many, "10", true).body);
  ASSERT_EQ(last10.size(), 10u);
  EXPECT_EQ(last10[0]["text"], "m990");
  EXPECT_EQ(last10[9]["text"], "m999");

  std::vector<std::string> sparse;
  sparse.reserve(30);
  for (int i = 0; i < 10; ++i) sparse.push_back(userLine("old" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) sparse.emplace_back(R"({"type":"summary"})");
  const std::string few = t.Transcript("-p", "few.jsonl", lines(sparse));
  EXPECT_EQ(t.Messages(few, "2", true).body, "null\n");
}

}  // namespace
}  // namespace pellomar::api
