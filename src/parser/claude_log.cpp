// The reading of one log: a session's log into its sessions, a sub-agent's
// log into its run, each with the usage keys of its responses.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/file.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "common/saturate.h"
#include "parser/claude.h"
#include "parser/claude_internal.h"

namespace pellomar::parser::internal {

// ---------------------------------------------------------------------------
// Buffers

namespace {
// Idle buffers kept for reuse; a buffer that grew for a huge line is not kept
// at that size, so memory stays in proportion to the sessions.
constexpr std::size_t kMaxIdleBuffers = 64;
constexpr std::size_t kMaxIdleBufferBytes = std::size_t{8} << 20;
}  // namespace

std::unique_ptr<std::vector<char>> LineBufferPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return std::make_unique<std::vector<char>>();
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void LineBufferPool::Put(std::unique_ptr<std::vector<char>> buf) {
  if (buf->capacity() > kMaxIdleBufferBytes) {
    buf->clear();
    buf->shrink_to_fit();
  }
  std::lock_guard lock(mu_);
  if (readings_ > 0 && free_.size() < kMaxIdleBuffers) free_.push_back(std::move(buf));
}

void LineBufferPool::ReleaseIdle() {
  std::vector<std::unique_ptr<std::vector<char>>> idle;
  std::lock_guard lock(mu_);
  idle.swap(free_);
}

LineBufferPool::Use::Use(LineBufferPool& pool) : pool_(pool) {
  std::lock_guard lock(pool_.mu_);
  ++pool_.readings_;
}

LineBufferPool::Use::~Use() {
  std::vector<std::unique_ptr<std::vector<char>>> idle;
  std::lock_guard lock(pool_.mu_);
  if (--pool_.readings_ == 0) idle.swap(pool_.free_);
}

// ---------------------------------------------------------------------------
// One session log

std::int64_t timeKey(const Instant& t) {
  if (t.IsZero()) return std::numeric_limits<std::int64_t>::max();
  return SatAdd(SatMul(t.Unix(), std::int64_t{1000000000}), std::int64_t{t.Nanos()});
}

void countTool(ToolCounts& counts, std::string_view name, std::int64_t n) {
  auto it = counts.find(name);
  if (it == counts.end()) {
    counts.emplace(std::string(name), n);
  } else {
    it->second = SatAdd(it->second, n);
  }
}

namespace {

Result<file::OpenFile> openFile(const std::string& p) {
  auto f = file::OpenRegular(p);
  if (!f) return Fail(Wrap("opening file", f.error()));
  return f;
}

// The first and last few kilobytes of a log's bytes before `end`, hashed;
// none when they cannot be read.
constexpr std::int64_t kCheckedEdge = 4096;

std::optional<std::uint64_t> prefixCheck(int fd, std::int64_t end) {
  const std::int64_t head = std::min(end, kCheckedEdge);
  const std::int64_t tail = std::min(end - head, kCheckedEdge);
  std::string bytes(static_cast<std::size_t>(head + tail), '\0');
  auto readAt = [fd](char* to, std::int64_t n, std::int64_t at) {
    while (n > 0) {
      const ssize_t got = ::pread(fd, to, static_cast<std::size_t>(n), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      to += got;
      n -= got;
      at += got;
    }
    return true;
  };
  if (!readAt(bytes.data(), head, 0) || !readAt(bytes.data() + head, tail, end - tail)) return std::nullopt;
  return std::hash<std::string_view>{}(bytes);
}

Instant parseTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  return t ? *t : Instant{};
}

// The run id a call's result text names ("agentId: a1b2c3 (for resuming
// ...)"), or empty.
std::string_view agentIdInText(std::string_view raw) {
  constexpr std::string_view kMark = "agentId: ";
  const std::size_t at = raw.find(kMark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = raw.substr(at + kMark.size());
  std::size_t n = 0;
  while (n < rest.size() &&
         (std::isalnum(static_cast<unsigned char>(rest[n])) != 0 || rest[n] == '-' || rest[n] == '_'))
    ++n;
  return rest.substr(0, n);
}

}  // namespace

Result<MainResult> parseFileWithAgentCalls(const Context& ctx, const ProjectInfo& project, const std::string& file_path,
                                           LogWorker& worker, bool keep_tail, const MainResume* from) {
  auto fd = openFile(file_path);
  if (!fd) return Fail(fd.error());
  const dev_t dev = fd->Device();
  const ino_t ino = fd->Inode();
  const LogTail* resume = nullptr;
  if (keep_tail && from != nullptr && from->result->tail.resumable) {
    const LogTail& t = from->result->tail;
    if (t.dev == dev && t.ino == ino && t.offset > 0 && fd->Size() >= t.offset &&
        prefixCheck(fd->Fd(), t.offset) == t.check) {
      resume = &t;
    }
  }
  std::optional<LineReader> lines;
  if (resume != nullptr) {
    lines.emplace(std::move(*fd), resume->offset, kMaxLogLine, worker.buf.Get());
  } else {
    lines.emplace(std::move(*fd), kMaxLogLine, worker.buf.Get());
  }
  LineReader& reader = *lines;
  const std::uint64_t lines_before = resume != nullptr ? resume->lines : 0;

  std::vector<Session> builders;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> builder_of;
  std::vector<std::vector<Message>>& scratch = worker.scratch;
  for (auto& list : scratch) list.clear();
  UsageIndex last_usage;
  std::string key;
  MainResult out;
  // The sub-agent calls of this log, whose result texts may name their runs,
  // and the calls already linked.
  std::unordered_set<std::string, StringHash, std::equal_to<>> agent_call_ids, linked;
  if (resume != nullptr) {
    // The state the last reading had at the tail's offset: its sessions with
    // their messages as read (the totals are summed again at the end), its
    // usage keys, calls and links.
    const MainResult& was = *from->result;
    builders = was.sessions;
    if (scratch.size() < builders.size()) scratch.resize(builders.size());
    for (std::size_t i = 0; i < builders.size(); ++i) {
      const MessageList& held = was.sessions[i].Messages;
      scratch[i].assign(held.begin(), held.end());
      builders[i].Messages = MessageList();
      builders[i].Usage = TokenUsage{};
      builder_of.emplace(builders[i].ID, i);
    }
    if (from->originals != nullptr) {
      for (const auto& [slot, usage] : *from->originals) {
        scratch[slot >> 32][static_cast<std::uint32_t>(slot)].Usage = usage;
      }
    }
    last_usage = was.counted;
    out.agent_calls = was.agent_calls;
    out.agent_links = was.agent_links;
    for (const auto& [id, call] : out.agent_calls) {
      if (!call.call_id.empty()) agent_call_ids.emplace(call.call_id);
    }
    for (const auto& [call, agent] : out.agent_links) linked.emplace(call);
  }
  auto link = [&](std::string_view call, std::string_view agent) {
    if (call.empty() || agent.empty() || linked.contains(call)) return;
    linked.emplace(call);
    out.agent_links.emplace_back(std::string(call), std::string(agent));
  };
  LineDecoder& decoder = worker.decoder;
  Line line;
  std::size_t bi = 0;
  // The last line: where it began, whether it ended with "\n", whether it
  // added anything.
  std::int64_t last_start = reader.Offset();
  bool last_ended = true;
  bool last_counted = false;

  while (true) {
    const std::int64_t start = reader.Offset();
    auto next = reader.Next();
    if (!next) return Fail(Wrap("scanning file", next.error()));
    if (!*next) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    last_start = start;
    last_ended = reader.LastLineEnded();
    last_counted = false;
    std::string_view text = **next;
    if (text.empty()) continue;
    if (auto e = decoder.Decode(text, line)) {
      if (log::Enabled(log::Level::kDebug)) {
        log::Debug("skipping malformed line", {{"file", file_path},
                                               {"line", static_cast<std::int64_t>(lines_before + reader.LineNumber())},
                                               {"error", errorText(e)}});
      }
      continue;
    }
    if (line.session_id.empty()) continue;
    last_counted = true;

    // Lines of one session mostly follow each other: check the last one first.
    if (bi >= builders.size() || builders[bi].ID != line.session_id) {
      auto [it, fresh] = builder_of.try_emplace(std::string(line.session_id), builders.size());
      bi = it->second;
      if (fresh) {
        Session& s = builders.emplace_back();
        s.ID = it->first;
        s.Project = project.name;
        s.ProjectPath = project.path;
        if (scratch.size() < builders.size()) scratch.emplace_back();
      }
    }
    Session& b = builders[bi];
    std::vector<Message>& messages = scratch[bi];
    if (b.Version.empty() && !line.version.empty()) b.Version = std::string(line.version);
    if (b.Project.empty() && !line.cwd.empty()) b.Project = std::string(line.cwd);

    Instant ts = parseTime(line.timestamp);
    Message m;
    m.Type = worker.names.Get(line.type);
    m.Timestamp = ts;
    if (is(line.type, "assistant") && line.has_message && line.assistant_ok) {
      m.Model = worker.names.Get(line.model);
      m.Usage = line.usage;
      if (b.Model.empty() && !line.model.empty()) b.Model = m.Model;
      for (const Block& blk : line.blocks) {
        if (is(blk.type, "text")) {
          m.ContentLen = SatAdd(m.ContentLen, decodedLength(blk.text_raw));
        } else if (is(blk.type, "tool_use")) {
          m.ToolCalls.push_back(ToolCall{worker.names.Get(blk.name), std::string(blk.id)});
          countTool(b.ToolCalls, blk.name);
          if (isAgentCall(blk.name) && blk.has_agent_input) {
            out.agent_calls.emplace_back(
                b.ID, AgentCall{std::string(blk.id), std::string(blk.subagent_type), std::string(blk.description), ts});
            if (!blk.id.empty()) agent_call_ids.emplace(blk.id);
          }
        }
      }
      if (usageKey(line, key)) {
        if (bi >= std::numeric_limits<std::uint32_t>::max() ||
            messages.size() >= std::numeric_limits<std::uint32_t>::max()) {
          return Fail("more sessions or messages in one log than a usage index names");
        }
        const CountedAt here{static_cast<std::uint32_t>(bi), static_cast<std::uint32_t>(messages.size()), timeKey(ts)};
        auto [at, fresh] = last_usage.TryEmplace(key, here);
        if (!fresh) {
          // The final usage (the largest output count; the later line of
          // equal ones) is the response's; its other lines add nothing.
          Message& held = scratch[at->session][at->message];
          const std::int64_t earliest = std::min(at->earliest, here.earliest);
          if (m.Usage->OutputTokens >= held.Usage->OutputTokens) {
            held.Usage = TokenUsage{};
            *at = here;
          } else {
            m.Usage = TokenUsage{};
          }
          at->earliest = earliest;
        }
      }
    } else if (is(line.type, "user")) {
      if (line.has_message && line.user_ok) m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
      for (const Block& blk : line.blocks) {
        if (!is(blk.type, "tool_result") || blk.tool_use_id.empty()) continue;
        if (!line.result_agent_id.empty()) {
          link(blk.tool_use_id, line.result_agent_id);
        } else if (agent_call_ids.contains(blk.tool_use_id)) {
          link(blk.tool_use_id, agentIdInText(blk.content_raw));
        }
      }
    } else if (is(line.type, "tool_result")) {
      m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
    }
    if (!line.progress_agent_id.empty()) link(line.parent_tool_use_id, line.progress_agent_id);
    messages.push_back(std::move(m));
    WidenSpan(ts, b.StartTime, b.EndTime);
  }

  // Totals are summed once at the end: with saturating sums, taking a
  // repeat's usage back out could not undo a sum that hit the limit.
  for (std::size_t i = 0; i < builders.size(); ++i) {
    Session& s = builders[i];
    for (const Message& m : scratch[i]) s.Usage += m.Usage;
    s.Messages.assign(std::make_move_iterator(scratch[i].begin()), std::make_move_iterator(scratch[i].end()));
    scratch[i].clear();
    s.Duration = SpanOf(s.StartTime, s.EndTime);
    s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
  }
  last_usage.Compact();
  out.counted = std::move(last_usage);
  out.sessions = std::move(builders);
  if (keep_tail) {
    // A last line without "\n" that added nothing is read again next time,
    // when it may be whole.
    const bool open_end = !last_ended;
    LogTail& t = out.tail;
    t.dev = dev;
    t.ino = ino;
    t.offset = open_end ? last_start : reader.Offset();
    t.lines = lines_before + reader.LineNumber() - (open_end ? 1 : 0);
    const auto check = prefixCheck(reader.Fd(), t.offset);
    t.check = check.value_or(0);
    t.resumable = check.has_value() && !(open_end && last_counted);
  }
  return out;
}

// ---------------------------------------------------------------------------
// One sub-agent log

Result<std::optional<SubagentResult>> parseSubagentFile(const Context& ctx, const std::string& file_path,
                                                        LogWorker& worker) {
  auto fd = openFile(file_path);
  if (!fd) return Fail(fd.error());
  LineReader reader(std::move(*fd), kMaxLogLine, worker.buf.Get());
  SubagentResult r;
  std::string key;
  LineDecoder& decoder = worker.decoder;
  Line line;
  std::uint32_t n = 0;
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Wrap("scanning subagent file", next.error()));
    if (!*next) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string_view text = **next;
    if (text.empty()) continue;
    if (decoder.Decode(text, line)) continue;
    if (n == std::numeric_limits<std::uint32_t>::max()) return Fail("more lines in one log than a run names");
    ++n;
    SubagentInfo& info = r.info;
    if (r.session_id.empty() && !line.session_id.empty()) r.session_id = std::string(line.session_id);
    if (info.AgentID.empty() && !line.agent_id.empty()) info.AgentID = std::string(line.agent_id);
    if (info.Slug.empty() && !line.slug.empty()) info.Slug = std::string(line.slug);
    const bool assistant = is(line.type, "assistant") && line.has_message && line.assistant_ok;
    const Instant ts = parseTime(line.timestamp);
    if (!(assistant && usageKey(line, key))) {
      WidenSpan(ts, info.StartTime, info.EndTime);
      ++info.MessageCount;
      if (!assistant) continue;
      if (info.Model.empty() && !line.model.empty()) {
        info.Model = std::string(line.model);
        r.model_line = n;
      }
      info.Usage += line.usage;
      AddUsageAtModel(info.UsageByModel, worker.names.Get(line.model), line.usage);
      for (const Block& blk : line.blocks) {
        if (is(blk.type, "tool_use")) countTool(info.ToolCalls, blk.name);
      }
      continue;
    }
    auto [at, fresh] = r.keys.TryEmplace(key, static_cast<std::uint32_t>(r.responses.size()));
    if (fresh) r.responses.emplace_back();
    RunResponse& resp = r.responses[*at];
    WidenSpan(ts, resp.first, resp.last);
    ++resp.lines;
    if (resp.model.empty() && !line.model.empty()) {
      resp.model = worker.names.Get(line.model);
      resp.model_line = n;
    }
    if (fresh || line.usage.OutputTokens >= resp.usage.OutputTokens) resp.usage = line.usage;
    for (const Block& blk : line.blocks) {
      if (is(blk.type, "tool_use")) r.tools.emplace_back(*at, worker.names.Get(blk.name));
    }
  }
  if (r.session_id.empty()) return std::optional<SubagentResult>();
  r.keys.Compact();
  r.responses.shrink_to_fit();
  r.tools.shrink_to_fit();
  return std::optional<SubagentResult>(std::move(r));
}

}  // namespace pellomar::parser::internal
