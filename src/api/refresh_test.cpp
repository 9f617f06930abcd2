// A refresh that reads only the changed logs must answer exactly as a full
// read does: each case changes a copy of the data, refreshes a store that
// read it before, and compares its analysis and sessions with a full read's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/analyzer.h"
#include "api/analytics_store.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/testing/descriptors.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "parser/claude.h"
#include "parser/codex.h"
#include "parser/file_parts.h"
#include "platform/folder_watch.h"

namespace pellomar::api {
namespace {

namespace fs = std::filesystem;
using pellomar::testing::TempDir;

std::string jsonLine(const nlohmann::json& j) { return j.dump() + "\n"; }

std::string response(const std::string& session, const std::string& id, int out, const std::string& tool = "") {
  nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", "ok " + id}}});
  if (!tool.empty()) content.push_back({{"type", "tool_use"}, {"name", tool}, {"id", "toolu_" + id}});
  return jsonLine({{"type", "assistant"},
                   {"sessionId", session},
                   {"timestamp", "2026-03-0" + std::to_string(1 + out % 9) + "T10:00:00Z"},
                   {"requestId", "req_" + id},
                   {"message",
                    {{"id", "msg_" + id},
                     {"model", "claude-sonnet-4-5-20250929"},
                     {"role", "assistant"},
                     {"usage", {{"input_tokens", 10}, {"output_tokens", out}, {"cache_read_input_tokens", 100}}},
                     {"content", content}}}});
}

// A response that starts a sub-agent: a session's runs take its Agent calls'
// types and descriptions in order.
std::string agentCall(const std::string& session, const std::string& id, const std::string& type) {
  nlohmann::json j = nlohmann::json::parse(response(session, id, 4));
  j["message"]["content"].push_back({{"type", "tool_use"},
                                     {"name", "Task"},
                                     {"id", "toolu_" + id},
                                     {"input", {{"subagent_type", type}, {"description", "look into " + id}}}});
  return jsonLine(j);
}

std::string userLine(const std::string& session, const std::string& text) {
  return jsonLine({{"type", "user"},
                   {"sessionId", session},
                   {"timestamp", "2026-03-01T09:59:00Z"},
                   {"message", {{"role", "user"}, {"content", text}}}});
}

std::string rollout(const std::string& id, int tokens) {
  std::string out = jsonLine({{"timestamp", "2026-03-01T10:00:00Z"},
                              {"type", "session_meta"},
                              {"payload", {{"id", id}, {"cwd", "/home/u/proj"}, {"cli_version", "0.5"}}}});
  out += jsonLine({{"timestamp", "2026-03-01T10:00:01Z"},
                   {"type", "response_item"},
                   {"payload", {{"type", "message"}, {"role", "assistant"}}}});
  out += jsonLine(
      {{"timestamp", "2026-03-01T10:00:02Z"},
       {"type", "event_msg"},
       {"payload",
        {{"type", "token_count"},
         {"info",
          {{"total_token_usage", {{"input_tokens", tokens}, {"cached_input_tokens", 0}, {"output_tokens", 7}}}}}}}});
  return out;
}

// A copy of a log line under another session and time, as Claude Code 1.0
// writes its parent's lines into a resumed session's log.
std::string copyOf(const std::string& text, const std::string& session, const std::string& ts) {
  nlohmann::json j = nlohmann::json::parse(text);
  j["sessionId"] = session;
  j["timestamp"] = ts;
  return jsonLine(j);
}

// A run's response, with the run's id as Claude Code writes it.
std::string runResponse(const std::string& session, const std::string& agent, const std::string& id, int out) {
  nlohmann::json j = nlohmann::json::parse(response(session, id, out));
  j["agentId"] = agent;
  return jsonLine(j);
}

// The result of a sub-agent call, naming the run it started.
std::string resultNaming(const std::string& session, const std::string& call, const std::string& agent) {
  return jsonLine({{"type", "user"},
                   {"sessionId", session},
                   {"timestamp", "2026-03-01T11:00:00Z"},
                   {"message",
                    {{"role", "user"},
                     {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + call}, {"content", "done"}}}}}},
                   {"toolUseResult", {{"status", "completed"}, {"agentId", agent}}}});
}

void appendTo(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets both file times to `sec`.
void setTimes(const std::string& path, std::int64_t sec) {
  const struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

std::int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// The sessions as text, runs included, for comparing two readings.
std::string dump(const std::vector<parser::Session>& sessions) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& s : sessions) {
    w.BeginObject();
    w.Field("id", s.ID);
    w.Field("provider", s.Provider);
    w.Field("project", s.Project);
    w.Field("projectPath", s.ProjectPath);
    w.Field("messages", s.MessageCount);
    w.Field("input", s.Usage.InputTokens);
    w.Field("output", s.Usage.OutputTokens);
    w.Field("model", s.Model);
    w.Key("runs");
    w.BeginArray();
    for (const auto& r : s.Subagents) parser::WriteJson(w, r);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  auto text = w.Finish();
  return text ? *text : "unencodable";
}

// A home with a Claude Code folder and a Codex folder.
struct Home {
  TempDir dir{"pellomar-refresh"};
  std::string claude = dir.Join("claude");
  std::string codex = dir.Join("codex");
  std::string project = dir.Join("claude/projects/-home-u-proj");
  std::string mainLog = project + "/aaaaaaaa-0000-4000-8000-000000000001.jsonl";
  std::string otherLog = project + "/aaaaaaaa-0000-4000-8000-000000000002.jsonl";
  std::string runLog = project + "/aaaaaaaa-0000-4000-8000-000000000001/subagents/agent-a1.jsonl";
  std::string rolloutLog = dir.Join("codex/sessions/2026/03/01/rollout-1.jsonl");
  static constexpr const char* kS1 = "aaaaaaaa-0000-4000-8000-000000000001";
  static constexpr const char* kS2 = "aaaaaaaa-0000-4000-8000-000000000002";

  Home() {
    writeFile(mainLog, userLine(kS1, "start") + response(kS1, "m1", 5, "Task") + response(kS1, "m2", 6));
    writeFile(otherLog, userLine(kS2, "hello") + response(kS2, "o1", 7, "Bash"));
    // The run replays its parent's first response, then answers on its own.
    writeFile(runLog, response(kS1, "m1", 5) + response(kS1, "r1", 9, "Read"));
    writeFile(rolloutLog, rollout("codex-1", 40));
  }
};

struct Reading {
  std::string analytics;
  std::string sessions;
};

Reading full(const Home& h) {
  parser::MultiProvider src(
      {std::make_shared<parser::SessionParser>(h.claude), std::make_shared<parser::CodexParser>(h.codex)});
  auto sessions = src.ParseAll(Context::Background());
  EXPECT_TRUE(sessions.has_value());
  analyzer::SessionAnalyzer an(std::make_shared<const analyzer::CostCalculator>());
  return {analyzer::EncodeJson(an.Analyze(Context::Background(), *sessions)).value_or("unencodable"), dump(*sessions)};
}

// A store over readers that keep their parts; `reads` counts the logs read.
struct KeptStore {
  std::atomic<int> reads{0};
  parser::KeptReadOptions opts;
  std::shared_ptr<AnalyticsStore> store;

  KeptStore(const Home& h, std::shared_ptr<const Clock> clock, std::function<void(const std::string&)> also = {}) {
    opts.clock = std::move(clock);
    opts.before_read = [this, also = std::move(also)](const std::string& p) {
      ++reads;
      if (also) also(p);
    };
    auto src = std::make_shared<parser::MultiProvider>(std::vector<std::shared_ptr<const parser::Provider>>{
        std::make_shared<parser::SessionParser>(h.claude, opts), std::make_shared<parser::CodexParser>(h.codex, opts)});
    store = NewAnalyticsStore(src, analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()));
  }
  Reading Refresh() {
    EXPECT_TRUE(store->Refresh(Context::Background()).has_value());
    auto snap = store->Current();
    return {analyzer::EncodeJson(*snap.analytics).value_or("unencodable"), dump(*snap.sessions)};
  }
};

// A clock far ahead of every file: all parts are settled, so only the keys
// decide what is read again.
std::shared_ptr<const Clock> settledClock() {
  return std::make_shared<FakeClock>(Instant::FromUnix(4102444800, 0, 0));  // 2100-01-01
}

struct Change {
  const char* name;
  std::function<void(Home&)> apply;
  bool key_changes = true;            // false: only the settling rule can see it
  std::function<void(Home&)> before;  // when set, applied before the first reading
};

const std::vector<Change>& changes() {
  static const std::vector<Change> kChanges = {
      {"append a response", [](Home& h) { appendTo(h.mainLog, response(Home::kS1, "m3", 11, "Edit")); }},
      {"append to a run", [](Home& h) { appendTo(h.runLog, response(Home::kS1, "r2", 13)); }},
      // The run's own response becomes the parent's: the run no longer counts it.
      {"main log takes a run's response", [](Home& h) { appendTo(h.mainLog, response(Home::kS1, "r1", 9)); }},
      {"truncate a log",
       [](Home& h) {
         std::string t = readFile(h.mainLog);
         writeFile(h.mainLog, t.substr(0, t.rfind('\n', t.size() - 2) + 1));
       }},
      // A run takes its type from its session's Agent calls, in any of its logs.
      {"an Agent call names a kept run", [](Home& h) { appendTo(h.mainLog, agentCall(Home::kS1, "c1", "Explore")); }},
      {"another log of the session names its run",
       [](Home& h) { writeFile(h.project + "/dddd.jsonl", agentCall(Home::kS1, "c2", "Plan")); }},
      {"the session's log with its Agent call goes", [](Home& h) { fs::remove(h.project + "/dddd.jsonl"); }, true,
       [](Home& h) { writeFile(h.project + "/dddd.jsonl", agentCall(Home::kS1, "c2", "Plan")); }},
      {"delete a log", [](Home& h) { fs::remove(h.otherLog); }},
      {"delete a run", [](Home& h) { fs::remove(h.runLog); }},
      // Into another project's folder, so that the move shows in the sessions.
      {"rename a log",
       [](Home& h) {
         fs::create_directories(h.dir.Join("claude/projects/-home-u-other"));
         fs::rename(h.otherLog, h.dir.Join("claude/projects/-home-u-other/bbbb.jsonl"));
       }},
      // One short session id in a new log and a kept one after it in walk
      // order: the kept one is judged after the new one's sessions moved
      // into the list.
      {"a short session id in a new log and a kept one",
       [](Home& h) { writeFile(h.project + "/0000.jsonl", response("s-short", "x1", 3)); }, true,
       [](Home& h) { writeFile(h.project + "/zzzz.jsonl", response("s-short", "z1", 5)); }},
      {"new log", [](Home& h) { writeFile(h.project + "/cccc.jsonl", response("s-new", "n1", 3)); }},
      // The folder a project's folder name stands for appears: its kept log
      // is unchanged, but its sessions now have the project's path.
      {"a project's folder appears", [](Home& h) { fs::create_directories(h.dir.Join("work")); }, true,
       [](Home& h) {
         const std::string folder = "-" + std::string(ReplaceAll(h.dir.Join("work").substr(1), "/", "-"));
         writeFile(h.dir.Join("claude/projects/" + folder + "/eeee.jsonl"), response("s-work", "w1", 3));
       }},
      // Deep in a folder whose parents keep their times.
      {"new run beside a run",
       [](Home& h) {
         writeFile(fs::path(h.runLog).parent_path().string() + "/agent-a2.jsonl", response(Home::kS1, "r7", 2));
       }},
      {"replace by another of the same size and time",
       [](Home& h) {
         const std::int64_t t = mtimeOf(h.otherLog);
         const std::string tmp = h.otherLog + ".tmp";
         writeFile(tmp, userLine(Home::kS2, "hallo") + response(Home::kS2, "o1", 8, "Bash"));
         ASSERT_EQ(fs::file_size(tmp), fs::file_size(h.otherLog));
         setTimes(tmp, t);
         fs::rename(tmp, h.otherLog);
       }},
      {"clock set back: same size, earlier time",
       [](Home& h) {
         const std::int64_t t = mtimeOf(h.otherLog);
         writeFile(h.otherLog, userLine(Home::kS2, "hallo") + response(Home::kS2, "o1", 8, "Bash"));
         setTimes(h.otherLog, t - 3600);
       }},
      {"rewritten in place, same size and time",
       [](Home& h) {
         const std::int64_t t = mtimeOf(h.otherLog);
         writeFile(h.otherLog, userLine(Home::kS2, "hallo") + response(Home::kS2, "o1", 8, "Bash"));
         setTimes(h.otherLog, t);
       },
       false},
      // Copies of the parent's responses count in the parent's log only,
      // and once the parent's log goes, in the resumed one.
      {"a resumed log copies its parent",
       [](Home& h) {
         writeFile(h.project + "/eeee.jsonl",
                   copyOf(response(Home::kS1, "m1", 5, "Task"), "s-resumed", "2026-03-09T12:00:00Z") +
                       copyOf(response(Home::kS1, "m2", 6), "s-resumed", "2026-03-09T12:00:00Z") +
                       response("s-resumed", "e1", 8));
       }},
      {"the parent of a resumed log goes", [](Home& h) { fs::remove(h.mainLog); }, true,
       [](Home& h) {
         writeFile(h.project + "/eeee.jsonl",
                   copyOf(response(Home::kS1, "m2", 6), "s-resumed", "2026-03-09T12:00:00Z") +
                       response("s-resumed", "e1", 8));
       }},
      // The main log keeps the response; its final usage is the run's.
      {"a run holds the final usage of a main log's response",
       [](Home& h) { appendTo(h.runLog, response(Home::kS1, "m2", 60)); }},
      {"a stray line of another session", [](Home& h) { appendTo(h.otherLog, userLine(Home::kS1, "stray")); }},
      {"the session's log goes, its run stays", [](Home& h) { fs::remove(h.mainLog); }},
      {"a new log holds a session's first lines",
       [](Home& h) { writeFile(h.project + "/0001.jsonl", userLine(Home::kS2, "earlier")); }},
      // Runs go by the call whose result names them, else by their kind.
      {"a result names a run", [](Home& h) { appendTo(h.mainLog, resultNaming(Home::kS1, "c9", "a9")); }, true,
       [](Home& h) {
         appendTo(h.mainLog, agentCall(Home::kS1, "c8", "Explore") + agentCall(Home::kS1, "c9", "Plan"));
         const std::string dir = fs::path(h.runLog).parent_path().string();
         writeFile(dir + "/agent-a9.jsonl", runResponse(Home::kS1, "a9", "x9", 3));
         writeFile(dir + "/agent-acompact-1.jsonl", runResponse(Home::kS1, "acompact-1", "x8", 2));
       }},
      {"a compaction run",
       [](Home& h) {
         writeFile(fs::path(h.runLog).parent_path().string() + "/agent-acompact-2.jsonl",
                   runResponse(Home::kS1, "acompact-2", "x7", 2));
       }},
      {"rollout grows", [](Home& h) { writeFile(h.rolloutLog, rollout("codex-1", 90)); }},
      {"rollout gone", [](Home& h) { fs::remove(h.rolloutLog); }},
      {"everything gone", [](Home& h) { fs::remove_all(h.dir.Join("claude/projects")); }},
  };
  return kChanges;
}

TEST(KeptRefreshTest, EachChangeGivesWhatAFullReadGives) {
  for (bool settled : {true, false}) {
    for (const auto& c : changes()) {
      if (settled && !c.key_changes) continue;
      SCOPED_TRACE(std::string(c.name) + (settled ? " (settled)" : " (real clock)"));
      Home h;
      if (c.before) c.before(h);
      KeptStore ks(h, settled ? settledClock() : std::make_shared<SystemClock>());
      const Reading before = ks.Refresh();
      ASSERT_EQ(before.analytics, full(h).analytics);
      c.apply(h);
      const Reading want = full(h);
      ASSERT_NE(want.sessions, before.sessions) << "the change must show in a full read";
      const Reading got = ks.Refresh();
      EXPECT_EQ(got.analytics, want.analytics);
      EXPECT_EQ(got.sessions, want.sessions);
    }
  }
}

// A log that grows is read on from where its last reading ended. Each step
// appends (or changes another log of the folder) and the refresh must give
// what a full read gives: lines cut in two and completed later, a response
// repeated across the two readings, calls named by results after them, and
// usages the folder's judgement changed in the part read on from.
TEST(KeptRefreshTest, ALogReadOnInPiecesGivesWhatAFullReadGives) {
  const std::string m4 = response(Home::kS1, "m4", 12);
  const std::string m6 = response(Home::kS1, "m6", 14);
  const std::string bad = R"({"type":"assistant","sessionId":")";
  const struct {
    const char* name;
    std::function<void(Home&)> apply;
  } kSteps[] = {
      {"a response", [](Home& h) { appendTo(h.mainLog, response(Home::kS1, "m3", 11, "Edit")); }},
      {"the first half of a line", [&](Home& h) { appendTo(h.mainLog, m4.substr(0, m4.size() / 2)); }},
      {"its second half and one more",
       [&](Home& h) { appendTo(h.mainLog, m4.substr(m4.size() / 2) + response(Home::kS1, "m5", 13)); }},
      {"a whole line but its newline", [&](Home& h) { appendTo(h.mainLog, m6.substr(0, m6.size() - 1)); }},
      {"the newline and a larger copy of an earlier response",
       [](Home& h) { appendTo(h.mainLog, "\n" + response(Home::kS1, "m3", 30, "Edit")); }},
      {"a smaller copy of it", [](Home& h) { appendTo(h.mainLog, response(Home::kS1, "m3", 2)); }},
      {"a run takes a main log's response", [](Home& h) { appendTo(h.runLog, response(Home::kS1, "m1", 50)); }},
      {"an Agent call", [](Home& h) { appendTo(h.mainLog, agentCall(Home::kS1, "c1", "Explore")); }},
      {"the result that names its run", [](Home& h) { appendTo(h.mainLog, resultNaming(Home::kS1, "c1", "a1")); }},
      {"the run goes: the main log's own usage counts", [](Home& h) { fs::remove(h.runLog); }},
      {"a broken line cut in two", [&](Home& h) { appendTo(h.mainLog, bad.substr(0, 10)); }},
      {"its end, then another session",
       [&](Home& h) { appendTo(h.mainLog, bad.substr(10) + "\n" + response("s-late", "l1", 4)); }},
      {"the log rewritten longer",
       [](Home& h) {
         writeFile(h.mainLog, userLine(Home::kS1, "again") + readFile(h.mainLog) + response(Home::kS1, "m9", 3));
       }},
  };
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled" : "real clock");
    Home h;
    KeptStore ks(h, settled ? settledClock() : std::make_shared<SystemClock>());
    ASSERT_EQ(ks.Refresh().analytics, full(h).analytics);
    for (const auto& step : kSteps) {
      SCOPED_TRACE(step.name);
      step.apply(h);
      const Reading want = full(h);
      const Reading got = ks.Refresh();
      EXPECT_EQ(got.analytics, want.analytics);
      EXPECT_EQ(got.sessions, want.sessions);
    }
  }
}

// Writes `to` over the first `from` in the file, in place: the same inode,
// the same size, as an editor that saves into the file does.
void overwrite(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  const std::string text = readFile(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)), static_cast<ssize_t>(to.size()));
  ::close(fd);
}

// A log rewritten in place (same inode) is read whole whenever its bytes
// before the kept offset may have changed: nothing after them, a change
// without growth, or different bytes. The log is long enough that the
// changed digits lie well away from its first and last kilobytes. Each
// step is refreshed and compared with a full read.
TEST(KeptRefreshTest, ALogRewrittenInPlaceGivesWhatAFullReadGives) {
  std::string padding;
  for (int i = 0; i < 60; ++i) padding += userLine(Home::kS1, "a line to make the log long, number " + std::to_string(i));
  const std::string log = userLine(Home::kS1, "start") + padding + response(Home::kS1, "mid", 158) + padding +
                          response(Home::kS1, "m2", 6);
  const std::string m3 = response(Home::kS1, "m3", 11);
  const std::string m4 = response(Home::kS1, "m4", 12);
  const std::string was = R"("output_tokens":158)";
  const std::string now = R"("output_tokens":199)";
  auto changedMiddle = [&] { return ReplaceAll(log, was, now); };
  // Long enough that only blocks sampled across it are checked: its middle,
  // every response of it, changes while both its ends stay.
  std::string responses;
  for (int i = 0; i < 1000; ++i) responses += response(Home::kS1, "long" + std::to_string(i), 100 + i % 800);
  const std::string longLog = userLine(Home::kS1, "start") + padding + padding + responses + padding + padding;
  ASSERT_GT(longLog.size(), std::size_t{300} << 10);
  using Step = std::function<void(Home&)>;
  const struct {
    const char* name;
    std::vector<Step> steps;
    const std::string* base = nullptr;  // the log to start from; none: `log`
  } kCases[] = {
      {"three digits overwritten in place", {[&](Home& h) { overwrite(h.mainLog, was, now); }}},
      {"appended to, then written again with a changed middle and the new line",
       {[&](Home& h) { appendTo(h.mainLog, m3); }, [&](Home& h) { writeFile(h.mainLog, changedMiddle() + m3); }}},
      {"appended to, then written again with a changed middle, the new line and one more",
       {[&](Home& h) { appendTo(h.mainLog, m3); },
        [&](Home& h) { writeFile(h.mainLog, changedMiddle() + m3 + m4); }}},
      {"half a line appended, then three digits overwritten",
       {[&](Home& h) { appendTo(h.mainLog, m3.substr(0, m3.size() / 2)); },
        [&](Home& h) { overwrite(h.mainLog, was, now); }}},
      {"a long log written again with its whole middle changed and a line more",
       {[&](Home& h) { writeFile(h.mainLog, ReplaceAll(longLog, R"("output_tokens":1)", R"("output_tokens":2)") + m4); }},
       &longLog},
      {"a long log appended to", {[&](Home& h) { appendTo(h.mainLog, m3); }, [&](Home& h) { appendTo(h.mainLog, m4); }},
       &longLog},
      // Controls: changes that the read-on or the old checks already saw.
      {"a response appended", {[&](Home& h) { appendTo(h.mainLog, m3); }}},
      {"a line in two halves",
       {[&](Home& h) { appendTo(h.mainLog, m3.substr(0, m3.size() / 2)); },
        [&](Home& h) { appendTo(h.mainLog, m3.substr(m3.size() / 2) + m4); }}},
      {"its first bytes overwritten",
       {[&](Home& h) { overwrite(h.mainLog, R"("start")", R"("stars")"); }}},
      {"cut short", {[&](Home& h) { writeFile(h.mainLog, log.substr(0, log.size() / 2 + 1)); }}},
      {"written again longer, changed at its start",
       {[&](Home& h) { writeFile(h.mainLog, userLine(Home::kS1, "again") + log + m4); }}},
  };
  for (bool settled : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (settled ? " (settled)" : " (real clock)"));
      Home h;
      writeFile(h.mainLog, c.base != nullptr ? *c.base : log);
      KeptStore ks(h, settled ? settledClock() : std::make_shared<SystemClock>());
      ASSERT_EQ(ks.Refresh().sessions, full(h).sessions);
      for (const Step& step : c.steps) {
        step(h);
        const Reading want = full(h);
        const Reading got = ks.Refresh();
        EXPECT_EQ(got.analytics, want.analytics);
        EXPECT_EQ(got.sessions, want.sessions);
      }
    }
  }
}

// A line over the limit (a stretch of NULs left by a crash; sparse here, so
// cheap) is passed over with one warning: the lines after it count, and the
// log is kept like any other, so that unchanged refreshes do not read it.
TEST(KeptRefreshTest, ALineOverTheLimitIsPassedOverAndItsLogKept) {
  const struct {
    const char* name;
    bool ended;  // a newline and a response follow the NULs
  } kCases[] = {{"NULs then more lines", true}, {"NULs at the end, then more lines", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home h;
    KeptStore ks(h, settledClock());
    const Reading before = ks.Refresh();
    fs::resize_file(h.mainLog, fs::file_size(h.mainLog) + parser::kMaxLogLine + 1);  // a hole: no blocks
    if (c.ended) appendTo(h.mainLog, "\n" + response(Home::kS1, "after", 17));
    const Reading want = full(h);
    if (c.ended) {
      ASSERT_NE(want.sessions, before.sessions) << "the full read counts the line after the long one";
    } else {
      ASSERT_EQ(want.sessions, before.sessions) << "the NULs take nothing away";
    }
    log::ScopedCapture cap;
    ks.reads = 0;
    Reading got = ks.Refresh();
    EXPECT_EQ(got.sessions, want.sessions);
    EXPECT_EQ(got.analytics, want.analytics);
    EXPECT_EQ(ks.reads.load(), 1);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("unchanged refresh " + std::to_string(i));
      ks.reads = 0;
      EXPECT_EQ(ks.Refresh().sessions, want.sessions);
      EXPECT_EQ(ks.reads.load(), 0) << "the log is kept";
    }
    auto warned = cap.Handler().Find("skipping lines too long");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Get("file"), h.mainLog);
    EXPECT_TRUE(cap.Handler().Find("parse error").empty());

    // More after the long line: read on, or read whole, as a full read gives.
    appendTo(h.mainLog, (c.ended ? "" : "\n") + response(Home::kS1, "later", 19));
    got = ks.Refresh();
    const Reading later = full(h);
    EXPECT_EQ(got.sessions, later.sessions);
    EXPECT_EQ(got.analytics, later.analytics);
  }
}

// Out of descriptors (another account holding the dashboard's last ones), a
// refresh fails and the figures stand as they were, the kept parts with
// them; once there are descriptors again it gives what a full read gives.
TEST(KeptRefreshTest, ARefreshOutOfDescriptorsFailsAndKeepsTheFigures) {
  if (!pellomar::testing::NoDescriptorsLeft::Usable()) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled" : "real clock");
    Home h;
    KeptStore ks(h, settled ? settledClock() : std::make_shared<SystemClock>());
    const Reading before = ks.Refresh();
    appendTo(h.mainLog, response(Home::kS1, "m3", 11));
    appendTo(h.runLog, response(Home::kS1, "r2", 13));
    writeFile(h.project + "/cccc.jsonl", response("s-new", "n1", 3));
    writeFile(h.rolloutLog, rollout("codex-1", 90));
    Status refreshed;
    {
      log::ScopedCapture cap;
      const pellomar::testing::NoDescriptorsLeft none;
      refreshed = ks.store->Refresh(Context::Background());
    }
    ASSERT_FALSE(refreshed) << "a refresh that could not open the logs fails";
    EXPECT_TRUE(Is(refreshed.error(), ErrorKind::kExhausted)) << refreshed.error().Message();
    const auto snap = ks.store->Current();
    EXPECT_EQ(analyzer::EncodeJson(*snap.analytics).value_or("unencodable"), before.analytics);
    EXPECT_EQ(dump(*snap.sessions), before.sessions);

    const Reading after = ks.Refresh();
    const Reading want = full(h);
    EXPECT_EQ(after.analytics, want.analytics);
    EXPECT_EQ(after.sessions, want.sessions);
  }
}

// A log that is really unreadable is still left out with its warning, and
// the refresh goes on.
TEST(KeptRefreshTest, AnUnreadableLogIsStillLeftOut) {
  Home h;
  KeptStore ks(h, settledClock());
  ks.Refresh();
  fs::create_symlink("loop.jsonl", h.project + "/loop.jsonl");  // a link to itself: ELOOP
  std::vector<std::string> unreadable = {h.project + "/loop.jsonl"};
  if (::geteuid() != 0) {
    // Root reads every file whatever its mode.
    writeFile(h.project + "/locked.jsonl", response("s-locked", "k1", 3));
    fs::permissions(h.project + "/locked.jsonl", fs::perms::none);
    unreadable.push_back(h.project + "/locked.jsonl");
  }
  appendTo(h.otherLog, response(Home::kS2, "o2", 4));
  log::ScopedCapture cap;
  const Reading got = ks.Refresh();
  const Reading want = full(h);
  EXPECT_EQ(got.analytics, want.analytics);
  EXPECT_EQ(got.sessions, want.sessions);
  std::vector<std::string> warned;
  for (const auto& w : cap.Handler().Find("parse error")) warned.push_back(w.Get("error"));
  for (const std::string& p : unreadable) {
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const std::string& e) { return e.find(p) != std::string::npos; }))
        << p;
  }
}

TEST(KeptRefreshTest, ReadsOnlyWhatChangedAndSkipsTheAnalysisWhenNothingDid) {
  Home h;
  KeptStore ks(h, settledClock());
  const Reading first = ks.Refresh();
  EXPECT_EQ(ks.reads.load(), 4);
  auto analytics = ks.store->Analytics();

  ks.reads = 0;
  EXPECT_EQ(ks.Refresh().analytics, first.analytics);
  EXPECT_EQ(ks.reads.load(), 0);
  EXPECT_EQ(ks.store->Analytics(), analytics) << "an unchanged source needs no new analysis";

  // The other session's log: its session has no runs to read again.
  const auto held = ks.store->SessionList();
  appendTo(h.otherLog, response(Home::kS2, "o2", 4));
  EXPECT_EQ(ks.Refresh().analytics, full(h).analytics);
  EXPECT_EQ(ks.reads.load(), 1);
  // The session that did not change is not copied: the new list refers to
  // the messages the list still served holds.
  auto byId = [](const AnalyticsStore::Sessions& list, std::string_view id) -> const parser::Session& {
    return *std::find_if(list.begin(), list.end(), [&](const parser::Session& s) { return s.ID == id; });
  };
  const auto now = ks.store->SessionList();
  EXPECT_TRUE(byId(*now, Home::kS1).Messages.SharesWith(byId(*held, Home::kS1).Messages));
  EXPECT_FALSE(byId(*now, Home::kS2).Messages.SharesWith(byId(*held, Home::kS2).Messages));
  EXPECT_EQ(byId(*held, Home::kS2).Messages.size() + 1, byId(*now, Home::kS2).Messages.size());

  // The session with a run: which log a response counts in is judged over
  // the kept parts, so the run is not read again.
  ks.reads = 0;
  appendTo(h.mainLog, response(Home::kS1, "m9", 4));
  EXPECT_EQ(ks.Refresh().analytics, full(h).analytics);
  EXPECT_EQ(ks.reads.load(), 1);

  // A plan change analyses the same sessions again.
  ks.reads = 0;
  analytics = ks.store->Analytics();
  ks.store->SetPlan({"pro", 20});
  ks.Refresh();
  EXPECT_EQ(ks.reads.load(), 0);
  EXPECT_NE(ks.store->Analytics(), analytics);
}

// Where the system watches folders, a refresh with nothing changed neither
// reads nor examines a file; each change below a watched folder, a new
// folder's included, is still seen.
TEST(KeptRefreshTest, WatchedFoldersVouchForUnchangedFiles) {
  if (platform::NewFolderWatch() == nullptr) GTEST_SKIP() << "no folder watch on this system";
  Home h;
  KeptStore ks(h, settledClock());
  ks.Refresh();
  auto refresh = [&] {
    ks.reads = 0;
    const std::uint64_t before = parser::FilesExamined();
    const Reading got = ks.Refresh();
    return std::pair{got, parser::FilesExamined() - before};
  };
  for (int i = 0; i < 2; ++i) {
    auto [got, examined] = refresh();
    EXPECT_EQ(ks.reads.load(), 0);
    EXPECT_EQ(examined, 0U) << "refresh " << i;
  }
  const struct {
    const char* name;
    std::function<void(Home&)> apply;
  } kChanges[] = {
      {"append deep below", [](Home& h) { appendTo(h.runLog, response(Home::kS1, "r2", 13)); }},
      {"a new folder with a run",
       [](Home& h) { writeFile(h.project + "/bbbb/subagents/agent-b1.jsonl", response(Home::kS2, "b1", 4)); }},
      {"the new folder's run grows",
       [](Home& h) { appendTo(h.project + "/bbbb/subagents/agent-b1.jsonl", response(Home::kS2, "b2", 5)); }},
      {"a folder renamed", [](Home& h) { fs::rename(h.project, h.dir.Join("claude/projects/-home-u-moved")); }},
      {"a log in the renamed folder grows",
       [](Home& h) {
         appendTo(h.dir.Join("claude/projects/-home-u-moved/aaaaaaaa-0000-4000-8000-000000000002.jsonl"),
                  response(Home::kS2, "o3", 6));
       }},
      {"a folder made where the old one was",
       [](Home& h) { writeFile(h.project + "/cccc.jsonl", response("s-back", "c1", 2)); }},
      {"rollout grows", [](Home& h) { writeFile(h.rolloutLog, rollout("codex-1", 90)); }},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    c.apply(h);
    EXPECT_EQ(refresh().first.sessions, full(h).sessions);
    // Settled again: nothing left to examine.
    auto [got, examined] = refresh();
    EXPECT_EQ(got.sessions, full(h).sessions);
    EXPECT_EQ(ks.reads.load(), 0);
    EXPECT_EQ(examined, 0U);
  }
}

TEST(KeptRefreshTest, JustWrittenLogsAreReadAgainUntilTheySettle) {
  Home h;
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(mtimeOf(h.mainLog), 0, 0));
  KeptStore ks(h, clock);
  ks.Refresh();
  ks.reads = 0;
  ks.Refresh();
  EXPECT_EQ(ks.reads.load(), 4) << "a change in the same tick would not show in the keys";
  clock->Set(Instant::FromUnix(mtimeOf(h.mainLog) + 10, 0, 0));
  ks.Refresh();
  ks.reads = 0;
  ks.Refresh();
  EXPECT_EQ(ks.reads.load(), 0);
}

// The log changes after its key was taken, before it is read: the next
// reading sees a key it has not read and reads the log again.
TEST(KeptRefreshTest, ALogThatChangesWhileItIsRead) {
  const struct {
    const char* name;
    std::function<void(Home&)> change;
  } kCases[] = {
      {"grows", [](Home& h) { appendTo(h.mainLog, response(Home::kS1, "late", 21)); }},
      {"is cut short", [](Home& h) { writeFile(h.mainLog, userLine(Home::kS1, "start")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home h;
    std::once_flag once;
    std::atomic<bool> armed{false};
    KeptStore ks(h, settledClock(), [&](const std::string& p) {
      if (armed && p == h.mainLog) std::call_once(once, [&] { c.change(h); });
    });
    ks.Refresh();
    appendTo(h.mainLog, response(Home::kS1, "m3", 11));
    armed = true;
    ks.Refresh();  // reads the log while it changes again
    const Reading got = ks.Refresh();
    EXPECT_EQ(got.analytics, full(h).analytics);
    EXPECT_EQ(got.sessions, full(h).sessions);
  }
}

// A reading cancelled after the main logs were read, before the runs: the
// next reading must still give the change, also when the change is one the
// runs depend on while the main log's part is already settled (the run log
// grows too, so that the reading reads it and is cancelled there).
TEST(KeptRefreshTest, ACancelledReadingLeavesNoChangeBehind) {
  // An unrelated response, and one that the run had counted as its own.
  const std::pair<const char*, int> appended[] = {{"m3", 11}, {"r1", 9}};
  for (auto [id, out] : appended) {
    SCOPED_TRACE(id);
    Home h;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> armed{false};
    parser::KeptReadOptions opts;
    opts.clock = settledClock();
    opts.before_read = [&, &cancel = cancel](const std::string& p) {
      if (armed && p == h.runLog) cancel();
    };
    parser::SessionParser kept(h.claude, opts);
    auto first = kept.ReadSince(Context::Background(), 0);
    ASSERT_TRUE(first && first->sessions);

    appendTo(h.mainLog, response(Home::kS1, id, out));
    appendTo(h.runLog, response(Home::kS1, "r5", 3));
    armed = true;
    auto cancelled = kept.ReadSince(ctx, first->version);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(Is(cancelled.error(), ErrorKind::kCancelled));

    armed = false;
    auto next = kept.ReadSince(Context::Background(), first->version);
    ASSERT_TRUE(next && next->sessions);
    EXPECT_NE(next->version, first->version);
    EXPECT_EQ(dump(*next->sessions), dump(*parser::SessionParser(h.claude).ParseAll(Context::Background())));
  }
}

TEST(KeptRefreshTest, RealDataAfterChanges) {
  TempDir dir("pellomar-refresh-real");
  const std::string claude = dir.Join("claude");
  fs::copy(PELLOMAR_REALDATA_DIR "/claude-code", claude, fs::copy_options::recursive);
  std::vector<std::string> mains, runs;
  for (const auto& e : fs::recursive_directory_iterator(claude + "/projects")) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    (parser::isSubagentLog(e.path().string()) ? runs : mains).push_back(e.path().string());
  }
  std::sort(mains.begin(), mains.end());
  std::sort(runs.begin(), runs.end());
  ASSERT_GE(mains.size(), 3u);
  ASSERT_GE(runs.size(), 2u);

  parser::KeptReadOptions opts;
  opts.clock = settledClock();
  parser::SessionParser kept(claude, opts);
  auto fullRead = [&] { return dump(*parser::SessionParser(claude).ParseAll(Context::Background())); };
  auto refresh = [&] {
    auto r = kept.ReadSince(Context::Background(), 0);
    return r && r->sessions ? dump(*r->sessions) : "no sessions";
  };
  ASSERT_EQ(refresh(), fullRead());
  const std::vector<std::function<void()>> steps = {
      [&] { appendTo(mains[0], readFile(mains[1]).substr(0, readFile(mains[1]).find('\n') + 1)); },
      [&] {
        std::string t = readFile(mains[1]);
        writeFile(mains[1], t.substr(0, t.size() / 2));
      },
      [&] { fs::remove(runs[0]); },
      [&] { fs::rename(mains[2], mains[2] + ".jsonl"); },
      [&] { appendTo(runs[1], readFile(runs[1])); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    steps[i]();
    EXPECT_EQ(refresh(), fullRead());
  }
}

// Refreshes on several threads while a writer appends whole responses: each
// result is one state of the log (every response counted with its message),
// and the last equals a full read.
TEST(KeptRefreshTest, ConcurrentRefreshesWhileLogsChange) {
  Home h;
  parser::KeptReadOptions opts;
  opts.clock = settledClock();
  auto claude = std::make_shared<parser::SessionParser>(h.claude, opts);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) appendTo(h.otherLog, response(Home::kS2, "w" + std::to_string(i), 1));
    stop = true;
  });
  std::vector<std::thread> readers;
  readers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::uint64_t version = 0;
      while (!stop) {
        auto r = claude->ReadSince(Context::Background(), version);
        if (!r) {
          ++torn;
          continue;
        }
        version = r->version;
        if (!r->sessions) continue;
        for (const auto& s : *r->sessions) {
          if (s.ID != Home::kS2) continue;
          // One user line, then responses of 7 tokens and of 1 each.
          if (s.Usage.OutputTokens != 7 + (s.MessageCount - 2)) ++torn;
        }
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  auto last = claude->ReadSince(Context::Background(), 0);
  ASSERT_TRUE(last && last->sessions);
  EXPECT_EQ(dump(*last->sessions), dump(*parser::SessionParser(h.claude).ParseAll(Context::Background())));
}

}  // namespace
}  // namespace pellomar::api
