// What the files of the Claude Code reader share, private to the reader
// and its tests: the line decoder (claude_line.cpp), the reading of one log
// (claude_log.cpp), the kept refresh (claude_refresh.cpp) and the reader's
// face (claude.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "common/context.h"
#include "common/error.h"
#include "common/interned.h"
#include "common/mutex.h"
#include "common/phase_timer.h"
#include "common/time.h"
#include "parser/file_parts.h"
#include "parser/key_table.h"
#include "parser/project.h"
#include "parser/session.h"

namespace pellomar::parser::internal {

// ---------------------------------------------------------------------------
// Buffers (claude_log.cpp)

// Reusable line buffers, one held by each worker of a read and passed from
// worker to worker while readings go on. A buffer grows only as far as the
// longest line it has held; idle ones beyond a few are released, and all of
// them when the last reading ends: between readings they would only add to
// what the kept results cost.
class LineBufferPool {
 public:
  std::unique_ptr<std::vector<char>> Get();
  void Put(std::unique_ptr<std::vector<char>> buf);
  // Frees the idle buffers: a reading past its last pass needs none.
  void ReleaseIdle();

  // Marks a reading that uses the pool while it lives.
  class Use {
   public:
    explicit Use(LineBufferPool& pool);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    LineBufferPool& pool_;
  };

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<std::vector<char>>> free_ GUARDED_BY(mu_);
  int readings_ GUARDED_BY(mu_) = 0;
};

// One of the pool's buffers, held while this lives and then given back.
class PooledBuffer {
 public:
  explicit PooledBuffer(LineBufferPool& pool) : pool_(pool), buf_(pool.Get()) {}
  ~PooledBuffer() { pool_.Put(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::vector<char>& Get() { return *buf_; }

 private:
  LineBufferPool& pool_;
  std::unique_ptr<std::vector<char>> buf_;
};

// ---------------------------------------------------------------------------
// Decoding one log line (claude_line.cpp)

struct Block {
  std::string_view type;
  std::string_view text_raw;  // raw JSON string token of "text", quotes included
  std::string_view name;
  std::string_view id;
  bool has_agent_input = false;  // "input" decoded as an Agent call's input
  std::string_view subagent_type;
  std::string_view description;
  std::string_view tool_use_id;  // a "tool_result" block's call
  std::string_view content_raw;  // its "content" as it stands in the line
};

struct LineFields {
  std::string_view type, session_id, timestamp, cwd, version, request_id, agent_id, slug;
  bool has_message = false;
  std::string_view message_raw;  // the "message" value as it stands in the line
  bool assistant_ok = false;     // "message" decodes as an assistant message
  bool user_ok = false;          // "message" decodes as a user message
  std::string_view model, message_id;
  TokenUsage usage;
  std::uint8_t serving = kServedStandard;  // the usage's "speed" and "inference_geo"
  // Where a log names the run a sub-agent call started: the call's result
  // ("toolUseResult"), or a progress line ("data" and the call's id).
  std::string_view result_agent_id, progress_agent_id, parent_tool_use_id;
};

struct Line : LineFields {
  std::vector<Block> blocks;  // decodable content blocks, in order

  // Clears the fields in place; the blocks keep their storage.
  void reset() {
    static_cast<LineFields&>(*this) = LineFields{};
    blocks.clear();
  }
};

// Equality with a literal, its length known when compiled: the compare of
// the few bytes is then inlined instead of a library call for each key of
// each line.
template <std::size_t N>
bool is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

// Decodes lines from a LineReader, in place; invalid UTF-8 is read as U+FFFD.
class LineDecoder {
 public:
  // An error means the line is malformed.
  simdjson::error_code Decode(std::string_view text, Line& line);

 private:
  simdjson::ondemand::parser parser_;
  std::string fixed_;
};

std::string errorText(simdjson::error_code e);

inline bool isAgentCall(std::string_view name) { return is(name, "Agent") || is(name, "Task"); }

// Byte length of a JSON string token once decoded, without decoding it.
std::int64_t decodedLength(std::string_view raw);

// The key under which a response's repeated lines count once; false for a
// line without a message id, a response of its own.
bool usageKey(const Line& line, std::string& k);

// ---------------------------------------------------------------------------
// One log (claude_log.cpp)

struct AgentCall {
  std::string call_id;
  std::string subagent_type;
  std::string description;
  Instant timestamp;
};

// A time as one comparable number; an unset time sorts after every other,
// so that a copy with a time beats one without.
std::int64_t timeKey(const Instant& t);

// Where each response of a log was counted: its usage key to the index of
// the session in the file's result and of the message that carries it, and
// the earliest time among its lines (which log a response belongs to when
// several logs hold it). The indexes are below 2^32: more sessions or
// messages would need hundreds of gigabytes for them.
struct CountedAt {
  std::uint32_t session = 0;
  std::uint32_t message = 0;
  std::int64_t earliest = 0;
};
using UsageIndex = KeyTable<CountedAt>;

// Where a kept reading of a log may go on from next time. The bytes up to
// `offset` end with a line read for good: a last line without its "\n" is
// left to the next reading when it added nothing (a line still being
// written), and makes the log one to read whole when it added something.
// `size` and `ctime_ns` are the file's when it was opened for that reading;
// `check` hashes the bytes before `offset` (all of them in a small log,
// blocks sampled across them in a large one), which tells a log rewritten
// in place from one that grew.
struct LogTail {
  bool resumable = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t check = 0;
  std::uint64_t lines = 0;  // the lines before `offset`
};

struct MainResult {
  std::vector<Session> sessions;
  std::vector<std::pair<std::string, AgentCall>> agent_calls;    // session id, call
  std::vector<std::pair<std::string, std::string>> agent_links;  // call id, agent id of its run
  UsageIndex counted;
  LogTail tail;  // set by a kept reading only
};

// What a kept reading of a main log goes on from: the result of its last
// reading, whose usages as read are those of `originals` where the
// judgement changed them. It goes on only where the log's bytes up to the
// result's tail are the same and more came after them (same file, longer
// than the tail's offset, grown if its status changed, same check);
// otherwise it reads the log whole.
struct MainResume {
  const MainResult* result = nullptr;
  const std::unordered_map<std::uint64_t, TokenUsage>* originals = nullptr;
};

// Tool use counts by name, without a copy of the name when it is already there.
void countTool(ToolCounts& counts, std::string_view name, std::int64_t n = 1);

// The heterogeneous lookup spares a copy of the id for each line.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// What one worker reuses from log to log: the line buffer, the parser (its
// buffers sized once) and the message lists.
struct LogWorker {
  explicit LogWorker(LineBufferPool& pool) : buf(pool) {}
  PooledBuffer buf;
  LineDecoder decoder;
  // Messages gather in lists that keep their capacity across logs; each
  // session then gets an exact copy, so growth never touches more memory
  // than the sessions need.
  std::vector<std::vector<Message>> scratch;
  // Repeated texts found without the shared pool's lock.
  InternCache names;
};

// A main log read whole; nothing is kept for a later reading.
Result<MainResult> parseMainLog(const Context& ctx, const ProjectInfo& project, const std::string& file_path,
                                LogWorker& worker);
// A main log read and its tail kept (`MainResult::tail`), so that the next
// reading may go on from it; this one goes on from `from`'s tail when the
// log only grew since that reading (null, or a tail that does not hold:
// read whole).
Result<MainResult> parseMainLogOn(const Context& ctx, const ProjectInfo& project, const std::string& file_path,
                                  LogWorker& worker, const MainResume* from);

// A response of a run: what its lines add to the run, kept apart so that a
// response that another log holds too can be left out once every log of the
// folder is known.
struct RunResponse {
  Instant first, last;                     // the span of its lines' times
  TokenUsage usage;                        // the largest output count's
  std::uint8_t serving = kServedStandard;  // that line's
  Interned model;                          // its first model, on line `model_line`
  std::uint32_t model_line = 0;
  std::uint32_t lines = 0;
};

struct SubagentResult {
  std::string session_id;
  // What the lines without a usage key add (the run's id and slug come
  // from any line); its model is the one of line `model_line`.
  SubagentInfo info;
  std::uint32_t model_line = 0;
  std::vector<RunResponse> responses;
  std::vector<std::pair<std::uint32_t, Interned>> tools;  // response, tool called
  KeyTable<std::uint32_t> keys;                           // usage key to response
};

// None for a log without a session id.
Result<std::optional<SubagentResult>> parseSubagentFile(const Context& ctx, const std::string& file_path,
                                                        LogWorker& worker);

// ---------------------------------------------------------------------------
// The kept refresh (claude_refresh.cpp)

// A main log's part: what reading it gave, the project it was read for (the
// project's folder may appear later, which changes its sessions) and the
// folder under "projects" it lies in: a response counts once over the logs
// of one folder. Its sessions are those the responses of the folder's other
// logs leave; `originals` keeps the usage they had as read where that
// differs, so that the folder can be judged again without reading the log.
struct MainPart {
  ProjectInfo project;
  std::string folder;
  MainResult result;
  std::unordered_map<std::uint64_t, TokenUsage> originals;  // session << 32 | message
};

// A sub-agent log's part; `run` is the run once the folder's other logs
// have taken their responses.
struct SubagentPart {
  ProjectInfo project;
  std::string folder;
  std::string kind;  // the kind its file name gives, for a run without a call
  std::optional<SubagentResult> result;
  SubagentInfo run;
};

// The logs a reading found: main logs (the history last) and sub-agent logs.
struct SessionFiles {
  std::vector<ReadItem> main;
  std::vector<ReadItem> subagent;
};

// The logs the last reading found, and how.
struct ListedLogs {
  SessionFiles files;
  bool walked = false;   // the projects' logs come from a walk of the kept folders
  bool history = false;  // the history closes the main logs
};

// What a refresh reads through; a full read starts from an empty one and
// keeps nothing.
struct KeptLogs {
  FolderCache folders;
  ListedLogs listed;
  FileParts<MainPart> main;
  FileParts<SubagentPart> subagent;
  // The sessions as last merged; null before the first merge.
  std::shared_ptr<const std::vector<Session>> merged;
  // Parts changed by a reading that ended before it merged them.
  bool unmerged = false;
  // The folders whose logs such a reading found changed.
  std::unordered_set<std::string> dirty;
  // Whether the last reading found no log and said so.
  bool said_empty = false;
  // The logs' projects, watched; null where no watch could be made.
  std::unique_ptr<ProjectCache> projects;
  bool projects_tried = false;
};

// One reading over the kept parts: the logs whose parts are not settled are
// read, the folders where logs changed are judged again, and the sessions
// are joined as a full read joins them. `keep` keeps the parts for the next
// reading; without it they are dropped. Gives true, with the new list in
// `out`, when the result differs from the last merged. The phases done go
// to `phases` when given.
Result<bool> readLogs(const Context& ctx, const std::string& data_dir, LineBufferPool& pool, KeptLogs& logs, bool keep,
                      Instant now, std::vector<Session>& out, Phases* phases = nullptr);

}  // namespace pellomar::parser::internal
