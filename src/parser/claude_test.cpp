#include "parser/claude.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "parser/test_util.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

// Lines of a small hand-made log.
std::string line(const nlohmann::json& j) { return j.dump() + "\n"; }

nlohmann::json assistant(const std::string& session, const std::string& ts, const nlohmann::json& message,
                         const std::string& request = "") {
  nlohmann::json j = {{"type", "assistant"}, {"sessionId", session}, {"timestamp", ts}, {"message", message}};
  if (!request.empty()) j["requestId"] = request;
  return j;
}

nlohmann::json usage(int in, int out, int read = 0, int create = 0) {
  return {{"input_tokens", in},
          {"output_tokens", out},
          {"cache_read_input_tokens", read},
          {"cache_creation_input_tokens", create}};
}

std::vector<Session> parse(const std::string& dir, const Context& ctx = Context::Background()) {
  auto r = NewSessionParser(dir)->ParseAll(ctx);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : std::vector<Session>{};
}

const Session* byID(const std::vector<Session>& list, const std::string& id) {
  for (const auto& s : list) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

TEST(ClaudeReaderTest, ReadsASessionLog) {
  TempDir d;
  std::string log =
      line({{"type", "user"}, {"sessionId", "s1"}, {"timestamp", "2026-02-10T10:00:00Z"}, {"version", "2.1.38"},
            {"cwd", "/w/app"}, {"message", {{"role", "user"}, {"content", "hi there"}}}}) +
      line(assistant("s1", "2026-02-10T10:00:05.5Z",
                     {{"model", "claude-opus-4-6"},
                      {"id", "m1"},
                      {"usage", usage(10, 20, 30, 40)},
                      {"content",
                       {{{"type", "text"}, {"text", "caf\u00e9 <ok>"}},
                        {{"type", "tool_use"}, {"name", "Read"}, {"id", "t1"}, {"input", {{"file", "x"}}}},
                        {{"type", "tool_use"}, {"name", "Read"}, {"id", "t2"}},
                        "not a block",
                        {{"type", "tool_use"}, {"name", 7}}}}},
                     "r1")) +
      "\n" +
      line({{"type", "tool_result"}, {"sessionId", "s1"}, {"timestamp", "2026-02-10T09:59:00+01:00"},
            {"message", {1, 2}}}) +
      line({{"type", "progress"}, {"sessionId", "s1"}, {"timestamp", "bad time"}}) +
      line({{"type", "user"}, {"timestamp", "2026-02-10T12:00:00Z"}});  // no session id: no trace
  d.Write("projects/-home-alice-code-myapp/s1.jsonl", log);
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Provider, "");
  EXPECT_EQ(s.Project, "myapp");
  EXPECT_EQ(s.Version, "2.1.38");
  EXPECT_EQ(s.Model, "claude-opus-4-6");
  EXPECT_EQ(s.MessageCount, 4);
  ASSERT_EQ(s.Messages.size(), 4u);
  EXPECT_EQ(s.Messages[0].Type, "user");
  EXPECT_EQ(s.Messages[0].ContentLen, static_cast<std::int64_t>(nlohmann::json({{"role", "user"}, {"content", "hi there"}}).dump().size()));
  const Message& a = s.Messages[1];
  EXPECT_EQ(a.Model, "claude-opus-4-6");
  EXPECT_EQ(a.Usage, (TokenUsage{10, 20, 30, 40}));
  EXPECT_EQ(a.ContentLen, 10) << "decoded byte length of the text blocks";
  ASSERT_EQ(a.ToolCalls.size(), 2u);
  EXPECT_EQ(a.ToolCalls[1].ID, "t2");
  EXPECT_EQ(s.Messages[2].ContentLen, 5) << "raw length of [1,2]";
  EXPECT_TRUE(s.Messages[3].Timestamp.IsZero());
  EXPECT_EQ(s.ToolCalls.at("Read"), 2);
  EXPECT_EQ(s.ToolCalls.size(), 1u);
  EXPECT_EQ(s.Usage.InputTokens, 10);
  EXPECT_EQ(s.Usage.OutputTokens, 20);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 30);
  EXPECT_EQ(s.Usage.CacheCreationInputTokens, 40);
  // 09:59+01:00 is 08:59Z: the earliest instant, keeping its own offset.
  EXPECT_EQ(FormatRFC3339(s.StartTime), "2026-02-10T09:59:00+01:00");
  EXPECT_EQ(FormatRFC3339(s.EndTime), "2026-02-10T10:00:05.5Z");
  EXPECT_EQ(s.Duration.Nanoseconds(), (3600LL + 65) * 1000000000LL + 500000000LL);
}

TEST(ClaudeReaderTest, RepeatedUsageCountsOncePerResponse) {
  TempDir d;
  auto msg = [](int out, const std::string& id) {
    return nlohmann::json{{"model", "claude-opus-4-6"}, {"id", id}, {"usage", usage(5, out, 100, 10)},
                          {"content", {{{"type", "text"}, {"text", "x"}}}}};
  };
  std::string log = line(assistant("s", "2026-01-01T00:00:01Z", msg(1, "m1"), "r1")) +
                    line(assistant("s", "2026-01-01T00:00:02Z", msg(7, "m1"), "r1")) +
                    line(assistant("s", "2026-01-01T00:00:03Z", msg(9, "m1"), "r1")) +
                    line(assistant("s", "2026-01-01T00:00:04Z", msg(3, "m2"), "r2")) +
                    // No request id: counted as it stands, even with the same message id.
                    line(assistant("s", "2026-01-01T00:00:05Z", msg(2, "m2"))) +
                    line(assistant("s", "2026-01-01T00:00:06Z", msg(2, "m2")));
  d.Write("projects/p/s.jsonl", log);
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.MessageCount, 6) << "every line stays a message";
  EXPECT_EQ(s.Usage.OutputTokens, 9 + 3 + 2 + 2);
  EXPECT_EQ(s.Usage.InputTokens, 5 * 4);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 100 * 4);
  EXPECT_TRUE(s.Messages[0].Usage.IsZero());
  EXPECT_TRUE(s.Messages[1].Usage.IsZero());
  EXPECT_EQ(s.Messages[2].Usage.OutputTokens, 9) << "the last line of a response carries its usage";
  TokenUsage sum;
  for (const auto& m : s.Messages) sum += m.Usage;
  EXPECT_EQ(sum.OutputTokens, s.Usage.OutputTokens);
  EXPECT_EQ(sum.CacheReadInputTokens, s.Usage.CacheReadInputTokens);
}

TEST(ClaudeReaderTest, SubagentRunsAttachInOrderOfTheirCalls) {
  TempDir d;
  auto call = [](const std::string& name, const std::string& type, const std::string& desc) {
    return nlohmann::json{{"type", "tool_use"}, {"name", name}, {"id", "c-" + type},
                          {"input", {{"subagent_type", type}, {"description", desc}, {"prompt", "p"}}}};
  };
  // Claude Code 2.1 names the call "Task", later versions "Agent".
  std::string log =
      line(assistant("s1", "2026-01-01T00:00:10Z", {{"model", "m"}, {"content", {call("Agent", "explore", "look")}}})) +
      line(assistant("s1", "2026-01-01T00:00:01Z", {{"model", "m"}, {"content", {call("Task", "plan", "think")}}}));
  d.Write("projects/p/s1.jsonl", log);
  auto run = [&](const std::string& agent, const std::string& ts, int in) {
    return line({{"type", "user"}, {"sessionId", "s1"}, {"agentId", agent}, {"slug", "sl-" + agent}, {"timestamp", ts}}) +
           line({{"type", "assistant"}, {"sessionId", "s1"}, {"timestamp", ts}, {"requestId", "r"},
                 {"message", {{"model", "claude-haiku-4-5"}, {"id", "m"}, {"usage", usage(in, 1)},
                              {"content", {{{"type", "tool_use"}, {"name", "Grep"}, {"id", "g"}}}}}}}) +
           // The same response again: its usage counts once.
           line({{"type", "assistant"}, {"sessionId", "s1"}, {"timestamp", ts}, {"requestId", "r"},
                 {"message", {{"model", "claude-haiku-4-5"}, {"id", "m"}, {"usage", usage(in, 4)}}}}) +
           "{broken\n";
  };
  d.Write("projects/p/s1/subagents/agent-b.jsonl", run("b", "2026-01-01T00:00:20Z", 200));
  d.Write("projects/p/s1/subagents/agent-a.jsonl", run("a", "2026-01-01T00:00:02Z", 100));
  d.Write("projects/p/s1/subagents/agent-c.jsonl", run("c", "2026-01-01T00:00:30Z", 300));
  d.Write("projects/p/s1/subagents/agent-orphan.jsonl",
          line({{"type", "user"}, {"sessionId", "nobody"}, {"timestamp", "2026-01-01T00:00:00Z"}}));
  d.Write("projects/p/s1/subagents/agent-noid.jsonl", line({{"type", "user"}}));
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u) << "sub-agent logs are never session logs";
  const auto& runs = sessions[0].Subagents;
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].AgentID, "a");
  EXPECT_EQ(runs[0].AgentType, "plan");
  EXPECT_EQ(runs[0].Description, "think");
  EXPECT_EQ(runs[1].AgentID, "b");
  EXPECT_EQ(runs[1].AgentType, "explore");
  EXPECT_EQ(runs[2].AgentType, "") << "more runs than calls";
  EXPECT_EQ(runs[0].Slug, "sl-a");
  EXPECT_EQ(runs[0].Model, "claude-haiku-4-5");
  EXPECT_EQ(runs[0].Usage.InputTokens, 100);
  EXPECT_EQ(runs[0].Usage.OutputTokens, 4);
  EXPECT_EQ(runs[0].MessageCount, 3) << "decoded lines only";
  EXPECT_EQ(runs[0].ToolCalls.at("Grep"), 1);
  EXPECT_EQ(runs[0].Cost, 0);
  EXPECT_EQ(sessions[0].ToolCalls.at("Agent"), 1);
  EXPECT_EQ(sessions[0].ToolCalls.at("Task"), 1);
}

TEST(ClaudeReaderTest, SessionsAcrossFilesAndIds) {
  TempDir d;
  d.Write("projects/-home-a-code-b-src-c/x.jsonl",
          line({{"type", "user"}, {"sessionId", "one"}, {"cwd", "/ignored"}}) +
              line({{"type", "user"}, {"sessionId", "two"}}));
  d.Write("projects/q/y.jsonl", line({{"type", "user"}, {"sessionId", "one"}}));
  d.Write("history.jsonl", line({{"type", "user"}, {"sessionId", "h"}, {"cwd", "/from/cwd"}}));
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 4u);
  std::multiset<std::string> ids;
  for (const auto& s : sessions) ids.insert(s.ID);
  EXPECT_EQ(ids.count("one"), 2u) << "the same id in two files gives two sessions";
  const Session* two = byID(sessions, "two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->Project, "b-src-c");
  EXPECT_TRUE(two->StartTime.IsZero());
  EXPECT_EQ(two->Duration.Nanoseconds(), 0);
  const Session* h = byID(sessions, "h");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Project, "history.jsonl");
  EXPECT_TRUE(h->ProjectPath.empty());
}

// Bad input is skipped at the smallest unit and never takes good data with it.
TEST(ClaudeReaderTest, BadInputIsSkippedAtTheSmallestUnit) {
  const std::string good = line({{"type", "user"}, {"sessionId", "s"}, {"timestamp", "2026-01-01T00:00:00Z"}});
  struct Case {
    const char* name;
    std::string content;
    int messages;  // of session "s"; -1: the file yields no session
  };
  const Case cases[] = {
      {"truncated last line", good + R"({"type":"user","sessionId":"s","mess)", 1},
      {"number timestamp", good + R"({"type":"user","sessionId":"s","timestamp":5})" "\n", 1},
      {"wrong typed session id", good + R"({"type":"user","sessionId":["s"]})" "\n", 1},
      {"wrong typed sidechain", good + R"({"type":"user","sessionId":"s","isSidechain":"no"})" "\n", 1},
      {"not an object", good + "[1,2,3]\n\"text\"\n", 1},
      {"trailing garbage", good + R"({"type":"user","sessionId":"s"} x)" "\n", 1},
      {"invalid utf-8 kept", good + "{\"type\":\"user\",\"sessionId\":\"s\",\"cwd\":\"caf\xff\"}\n", 2},
      {"crlf lines", "{\"type\":\"user\",\"sessionId\":\"s\"}\r\n{\"type\":\"user\",\"sessionId\":\"s\"}\r\n", 2},
      {"null keys are absent", good + R"({"type":null,"sessionId":"s","message":null,"version":null})" "\n", 2},
      {"assistant message that does not decode", good + R"({"type":"assistant","sessionId":"s","message":{"usage":{"input_tokens":"many"}}})" "\n", 2},
      {"empty file", "", -1},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("projects/p/a.jsonl", c.content);
    d.Write("projects/p/other.jsonl", line({{"type", "user"}, {"sessionId", "other"}}));
    log::ScopedCapture cap;
    auto sessions = parse(d.Path());
    EXPECT_NE(byID(sessions, "other"), nullptr) << c.name;
    const Session* s = byID(sessions, "s");
    if (c.messages < 0) {
      EXPECT_EQ(s, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->MessageCount, c.messages) << c.name;
    for (const auto& e : cap.Handler().Find("skipping malformed line")) {
      EXPECT_EQ(e.level, log::Level::kDebug);
      EXPECT_TRUE(e.Has("file") && e.Has("line") && e.Has("error")) << c.name;
      // Never text from the line itself: logs hold users' code and secrets.
      EXPECT_EQ(e.Get("error").find("sessionId"), std::string::npos) << c.name;
    }
  }
}

TEST(ClaudeReaderTest, MalformedLineLogNamesFileAndLine) {
  TempDir d;
  std::string p = d.Write("projects/p/a.jsonl", "\n{\"type\":\"user\",\"sessionId\":\"s\"}\n{\"secret\":\"sk-123\n");
  log::ScopedCapture cap;
  parse(d.Path());
  auto found = cap.Handler().Find("skipping malformed line");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Get("file"), p);
  EXPECT_EQ(found[0].Get("line"), "3") << "empty lines are numbered too";
  EXPECT_EQ(found[0].Get("error").find("sk-123"), std::string::npos);
}

TEST(ClaudeReaderTest, UnreadableFilesAndFoldersOnlyShrinkTheResult) {
  TempDir d;
  d.Write("projects/p/good.jsonl", line({{"type", "user"}, {"sessionId", "g"}}));
  d.Mkdir("projects/p/folder.jsonl");  // a folder is never a log
  d.Mkdir("elsewhere");
  // A link to a folder is not a folder itself, so it is taken as a log that cannot be read.
  std::filesystem::create_symlink(d.Path() + "/elsewhere", d.Path() + "/projects/p/linked.jsonl");
  std::filesystem::create_symlink(d.Path() + "/nowhere", d.Path() + "/projects/p/dangling.jsonl");
  log::ScopedCapture cap;
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, "g");
  auto errors = cap.Handler().Find("parse error");
  ASSERT_EQ(errors.size(), 2u);
  std::string both = errors[0].Get("error") + "|" + errors[1].Get("error");
  EXPECT_NE(both.find("parsing " + d.Path() + "/projects/p/linked.jsonl: opening file: open " + d.Path() +
                      "/projects/p/linked.jsonl: not a regular file"),
            std::string::npos)
      << both;
  EXPECT_NE(both.find("parsing " + d.Path() + "/projects/p/dangling.jsonl: opening file: "), std::string::npos) << both;
}

TEST(ClaudeReaderTest, OverlongLineFailsOnlyItsFile) {
  TempDir d;
  d.Write("projects/p/ok.jsonl", line({{"type", "user"}, {"sessionId", "ok"}}));
  {
    std::ofstream big(d.Mkdir("projects/p") + "/big.jsonl", std::ios::binary);
    big << line({{"type", "user"}, {"sessionId", "big"}});
    std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < kMaxLogLine / chunk.size(); ++i) big << chunk;
    big << "\n";
  }
  log::ScopedCapture cap;
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, "ok");
  auto errors = cap.Handler().Find("parse error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].Get("error").find("big.jsonl: scanning file: line too long"), std::string::npos);
}

TEST(ClaudeReaderTest, NothingToReadWarns) {
  for (const std::string& dir : {std::string(""), std::string("/nonexistent/pellomar/.claude")}) {
    log::ScopedCapture cap;
    auto sessions = parse(dir);
    EXPECT_TRUE(sessions.empty());
    auto w = cap.Handler().Find("no session files found");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, log::Level::kWarn);
    EXPECT_EQ(w[0].Get("data_dir"), dir);
  }
  TempDir only_runs;
  only_runs.Write("projects/p/s/subagents/agent-x.jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
  EXPECT_TRUE(parse(only_runs.Path()).empty()) << "runs without their session are dropped";
}

TEST(ClaudeReaderTest, CancelledReadReturnsWhatItFinished) {
  TempDir d;
  for (int i = 0; i < 20; ++i) d.Write("projects/p/" + std::to_string(i) + ".jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = NewSessionParser(d.Path())->ParseAll(ctx);
  ASSERT_TRUE(r.has_value()) << "cancellation is not an error";
  EXPECT_TRUE(r->empty());
}

TEST(ClaudeReaderTest, SubagentLogPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/d/projects/p/s/subagents/agent-a1.jsonl", true},
      {"/d/projects/p/s/subagents/agent-acompact-1.jsonl", true},
      {"/d/projects/p/s/subagents/x/agent-a.jsonl", false},
      {"/d/projects/p/s/subagents/other.jsonl", false},
      {"/d/projects/p/subagents/agent-dir/log.jsonl", true},
      {"/d/projects/p/agent-a.jsonl", false},
  };
  for (auto [p, want] : cases) EXPECT_EQ(isSubagentLog(p), want) << p;
}

TEST(ClaudeReaderTest, StatsCache) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    bool has_cache;
    bool subscription;
  };
  const Case cases[] = {
      {nullptr, true, false, false},
      {R"({"modelUsage":{"a":{"inputTokens":5,"costUSD":0}},"totalSessions":3})", true, true, true},
      {R"({"modelUsage":{"a":{"outputTokens":5,"costUSD":0.1}}})", true, true, false},
      {R"({"modelUsage":{"a":{"inputTokens":0,"outputTokens":0,"costUSD":0}}})", true, true, false},
      {R"({"modelUsage":{"a":{"inputTokens":"5"}}})", false, false, false},
      {"{nope", false, false, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.content != nullptr) d.Write("stats-cache.json", c.content);
    auto r = NewSessionParser(d.Path())->ParseStatsCache(Context::Background());
    ASSERT_EQ(r.has_value(), c.ok) << (c.content ? c.content : "none");
    if (!r) {
      EXPECT_EQ(r.error().Message().rfind("parsing stats cache: ", 0), 0u);
      continue;
    }
    EXPECT_EQ(r->has_value(), c.has_cache);
    EXPECT_EQ(IsSubscriptionPlan(*r), c.subscription) << (c.content ? c.content : "none");
  }
  TempDir d;
  d.Mkdir("stats-cache.json");
  auto r = NewSessionParser(d.Path())->ParseStatsCache(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("reading stats cache: ", 0), 0u);
}

// The real logs: for each file, the usage of the last line of every
// (message id, request id) pair, summed independently here, must equal what
// the reader reports.
TEST(ClaudeReaderTest, RealDataTotalsCountEachResponseOnce) {
  namespace fs = std::filesystem;
  const std::string src = std::string(PELLOMAR_REALDATA_DIR) + "/claude-code";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  TempDir d;
  testing::CopyTree(src, d.Path());

  struct Totals {
    std::int64_t in = 0, out = 0, read = 0, create = 0, messages = 0;
  };
  std::map<std::string, Totals> want_main;  // session id -> totals
  std::map<std::string, Totals> want_runs;  // agent file -> totals
  for (const auto& e : fs::recursive_directory_iterator(d.Path() + "/projects")) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    bool sub = isSubagentLog(e.path().string());
    std::map<std::pair<std::string, std::string>, nlohmann::json> last;
    std::vector<nlohmann::json> unpaired;
    std::map<std::string, Totals> per_session;
    std::ifstream in(e.path());
    std::string l;
    std::string sid;
    while (std::getline(in, l)) {
      if (l.empty()) continue;
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      std::string s = j.value("sessionId", "");
      if (sid.empty()) sid = s;
      if (!sub && s.empty()) continue;
      if (!sub) per_session[s].messages++;
      if (j.value("type", "") != "assistant" || !j.contains("message") || !j["message"].is_object()) continue;
      const auto& m = j["message"];
      nlohmann::json u = m.value("usage", nlohmann::json::object());
      u["_session"] = s;
      std::string mid = m.value("id", ""), rid = j.value("requestId", "");
      if (!mid.empty() && !rid.empty()) {
        last[{mid, rid}] = u;
      } else {
        unpaired.push_back(u);
      }
    }
    auto add = [](Totals& t, const nlohmann::json& u) {
      t.in += u.value("input_tokens", 0LL);
      t.out += u.value("output_tokens", 0LL);
      t.read += u.value("cache_read_input_tokens", 0LL);
      t.create += u.value("cache_creation_input_tokens", 0LL);
    };
    std::vector<nlohmann::json> all = unpaired;
    for (auto& [k, u] : last) all.push_back(u);
    if (sub) {
      Totals& t = want_runs[e.path().stem().string()];
      for (const auto& u : all) add(t, u);
    } else {
      for (const auto& u : all) add(per_session[u["_session"].get<std::string>()], u);
      for (auto& [s, t] : per_session) {
        Totals& w = want_main[s];
        w.in += t.in;
        w.out += t.out;
        w.read += t.read;
        w.create += t.create;
        w.messages += t.messages;
      }
    }
  }

  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), want_main.size());
  std::int64_t repeated_output = 0;
  std::size_t runs = 0;
  for (const auto& s : sessions) {
    ASSERT_TRUE(want_main.count(s.ID)) << s.ID;
    const Totals& w = want_main[s.ID];
    EXPECT_EQ(s.Usage.InputTokens, w.in) << s.ID;
    EXPECT_EQ(s.Usage.OutputTokens, w.out) << s.ID;
    EXPECT_EQ(s.Usage.CacheReadInputTokens, w.read) << s.ID;
    EXPECT_EQ(s.Usage.CacheCreationInputTokens, w.create) << s.ID;
    EXPECT_EQ(s.MessageCount, w.messages) << s.ID;
    TokenUsage sum;
    for (const auto& m : s.Messages) sum += m.Usage;
    EXPECT_EQ(sum.CacheReadInputTokens, s.Usage.CacheReadInputTokens) << "totals are the sums over the messages";
    for (const auto& run : s.Subagents) {
      ++runs;
      const Totals& wr = want_runs["agent-" + run.AgentID];
      EXPECT_EQ(run.Usage.InputTokens, wr.in) << run.AgentID;
      EXPECT_EQ(run.Usage.OutputTokens, wr.out) << run.AgentID;
      EXPECT_EQ(run.Usage.CacheReadInputTokens, wr.read) << run.AgentID;
      EXPECT_EQ(run.Usage.CacheCreationInputTokens, wr.create) << run.AgentID;
    }
    repeated_output += s.Usage.OutputTokens;
  }
  EXPECT_GT(repeated_output, 0);
  EXPECT_GT(runs, 0u);
  bool typed = false;
  for (const auto& s : sessions) {
    for (const auto& run : s.Subagents) typed = typed || !run.AgentType.empty();
  }
  EXPECT_TRUE(typed) << "Task calls give the runs their type";
}

}  // namespace
}  // namespace pellomar::parser
