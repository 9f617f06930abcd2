// The reading of one log: a session's log into its sessions, a sub-agent's
// log into its run, each with the usage keys of its responses.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
  MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  if (readings_ > 0 && free_.size() < kMaxIdleBuffers) free_.push_back(std::move(buf));
}

void LineBufferPool::ReleaseIdle() {
  std::vector<std::unique_ptr<std::vector<char>>> idle;
  MutexLock lock(mu_);
  idle.swap(free_);
}

LineBufferPool::Use::Use(LineBufferPool& pool) : pool_(pool) {
  MutexLock lock(pool_.mu_);
  ++pool_.readings_;
}

LineBufferPool::Use::~Use() {
  std::vector<std::unique_ptr<std::vector<char>>> idle;
  MutexLock lock(pool_.mu_);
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

// Lines over the limit are passed over, with one warning for the reading:
// the lines after them still count, and the log's part is kept like any
// other, so that it is not read again until it changes.
void warnSkipped(const LineReader& reader, const std::string& path, std::uint64_t lines_before) {
  if (reader.Skipped() == 0) return;
  log::Warn("skipping lines too long", {{"file", path},
                                        {"line", static_cast<std::int64_t>(lines_before + reader.FirstSkipped())},
                                        {"count", static_cast<std::int64_t>(reader.Skipped())},
                                        {"limit", static_cast<std::int64_t>(kMaxLogLine)}});
}

// A log's bytes before `end`, hashed: all of them up to kWholeCheck bytes;
// beyond, the first and last kCheckedEdge bytes and kSampledBlocks blocks
// spread evenly between them, so that the check costs the same on a log of
// any size (a full read takes it of every log). None when they cannot be
// read.
constexpr std::int64_t kWholeCheck = std::int64_t{256} << 10;
constexpr std::int64_t kCheckedEdge = std::int64_t{16} << 10;
constexpr std::int64_t kSampledBlocks = 64;
constexpr std::int64_t kSampledBlock = 4096;

std::optional<std::uint64_t> prefixCheck(int fd, std::int64_t end) {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // offset, length
  if (end <= kWholeCheck) {
    spans.emplace_back(0, end);
  } else {
    spans.emplace_back(0, kCheckedEdge);
    const std::int64_t first = kCheckedEdge;
    const std::int64_t room = end - 2 * kCheckedEdge - kSampledBlock;
    for (std::int64_t i = 0; i < kSampledBlocks; ++i) {
      spans.emplace_back(first + room * i / (kSampledBlocks - 1), kSampledBlock);
    }
    spans.emplace_back(end - kCheckedEdge, kCheckedEdge);
  }
  // Hashed a piece at a time: no buffer the size of what is checked.
  std::array<char, kCheckedEdge> piece;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (auto [at, n] : spans) {
    while (n > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, piece.size()));
      const ssize_t got = ::pread(fd, piece.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      h = (h ^ std::hash<std::string_view>{}(std::string_view(piece.data(), static_cast<std::size_t>(got)))) *
          0x100000001b3ULL;
      n -= got;
      at += got;
    }
  }
  return h;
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

namespace {

// Where a kept reading of the log may go on from: the last reading's tail,
// when the file is that reading's, only grew since (or is as it was, read
// again only as its key had not settled) and its bytes before the offset
// hash as they did. Changed with nothing after the offset, or changed
// without growing, the log was rewritten, not appended to.
const LogTail* whereToResume(const file::OpenFile& fd, const MainResume* from) {
  if (from == nullptr || !from->result->tail.resumable) return nullptr;
  const LogTail& t = from->result->tail;
  const std::int64_t size = fd.Size();
  const std::int64_t ctime_ns = fd.ChangeTime();
  const bool as_read = size == t.size && ctime_ns == t.ctime_ns;
  const bool grew = size > t.offset && (ctime_ns == t.ctime_ns || size > t.size);
  if (t.dev != fd.Device() || t.ino != fd.Inode() || t.offset <= 0 || !(as_read || grew)) return nullptr;
  return prefixCheck(fd.Fd(), t.offset) == t.check ? &t : nullptr;
}

// One main log's reading: its sessions as they gather (messages in the
// worker's scratch lists, totals summed at the end), its usage keys, and its
// sub-agent calls with the links found to their runs.
class MainLogReading {
 public:
  MainLogReading(const ProjectInfo& project, LogWorker& worker)
      : project_(project), worker_(worker), scratch_(worker.scratch) {
    for (auto& list : scratch_) list.clear();
  }

  // The state the last reading had at its tail's offset: its sessions with
  // their messages as read, its usage keys, calls and links.
  void Restore(const MainResume& from) {
    const MainResult& was = *from.result;
    builders_ = was.sessions;
    if (scratch_.size() < builders_.size()) scratch_.resize(builders_.size());
    for (std::size_t i = 0; i < builders_.size(); ++i) {
      const MessageList& held = was.sessions[i].Messages;
      scratch_[i].assign(held.begin(), held.end());
      builders_[i].Messages = MessageList();
      builders_[i].Usage = TokenUsage{};
      builder_of_.emplace(builders_[i].ID, i);
    }
    if (from.originals != nullptr) {
      for (const auto& [slot, usage] : *from.originals) {
        scratch_[slot >> 32][static_cast<std::uint32_t>(slot)].Usage = usage;
      }
    }
    last_usage_ = was.counted;
    out_.agent_calls = was.agent_calls;
    out_.agent_links = was.agent_links;
    for (const auto& [id, call] : out_.agent_calls) {
      if (!call.call_id.empty()) agent_call_ids_.emplace(call.call_id);
    }
    for (const auto& [call, agent] : out_.agent_links) linked_.emplace(call);
  }

  // Adds one decoded line that names its session.
  Status Add(const Line& line) {
    const std::size_t bi = sessionOf(line);
    Session& b = builders_[bi];
    if (b.Version.empty() && !line.version.empty()) b.Version = std::string(line.version);
    if (b.Project.empty() && !line.cwd.empty()) b.Project = std::string(line.cwd);
    const Instant ts = parseTime(line.timestamp);
    Message m;
    m.Type = worker_.names.Get(line.type);
    m.Timestamp = ts;
    if (is(line.type, "assistant") && line.has_message && line.assistant_ok) {
      if (auto st = addAssistant(line, bi, m); !st) return st;
    } else if (is(line.type, "user")) {
      addUser(line, m);
    } else if (is(line.type, "tool_result")) {
      m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
    }
    if (!line.progress_agent_id.empty()) link(line.parent_tool_use_id, line.progress_agent_id);
    scratch_[bi].push_back(std::move(m));
    WidenSpan(ts, b.StartTime, b.EndTime);
    return {};
  }

  // The sessions with their totals, summed once at the end: with
  // saturating sums, taking a repeat's usage back out could not undo a sum
  // that hit the limit.
  MainResult Finish() && {
    for (std::size_t i = 0; i < builders_.size(); ++i) {
      Session& s = builders_[i];
      for (const Message& m : scratch_[i]) s.Usage += m.Usage;
      s.Messages.assign(std::make_move_iterator(scratch_[i].begin()), std::make_move_iterator(scratch_[i].end()));
      scratch_[i].clear();
      s.Duration = SpanOf(s.StartTime, s.EndTime);
      s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
    }
    last_usage_.Compact();
    out_.counted = std::move(last_usage_);
    out_.sessions = std::move(builders_);
    return std::move(out_);
  }

 private:
  // The line's session; lines of one session mostly follow each other, so
  // the last one is asked first.
  std::size_t sessionOf(const Line& line) {
    if (bi_ < builders_.size() && builders_[bi_].ID == line.session_id) return bi_;
    auto [it, fresh] = builder_of_.try_emplace(std::string(line.session_id), builders_.size());
    bi_ = it->second;
    if (fresh) {
      Session& s = builders_.emplace_back();
      s.ID = it->first;
      s.Project = project_.name;
      s.ProjectPath = project_.path;
      if (scratch_.size() < builders_.size()) scratch_.emplace_back();
    }
    return bi_;
  }

  Status addAssistant(const Line& line, std::size_t bi, Message& m) {
    Session& b = builders_[bi];
    m.Model = worker_.names.Get(line.model);
    m.Usage = line.usage;
    m.Usage.SetServing(line.serving);
    if (b.Model.empty() && !line.model.empty()) b.Model = m.Model;
    for (const Block& blk : line.blocks) {
      if (is(blk.type, "text")) {
        m.ContentLen = SatAdd(m.ContentLen, decodedLength(blk.text_raw));
      } else if (is(blk.type, "tool_use")) {
        m.ToolCalls.push_back(ToolCall{worker_.names.Get(blk.name), std::string(blk.id)});
        countTool(b.ToolCalls, blk.name);
        if (isAgentCall(blk.name) && blk.has_agent_input) {
          out_.agent_calls.emplace_back(b.ID, AgentCall{std::string(blk.id), std::string(blk.subagent_type),
                                                        std::string(blk.description), m.Timestamp});
          if (!blk.id.empty()) agent_call_ids_.emplace(blk.id);
        }
      }
    }
    if (!usageKey(line, key_)) return {};
    std::vector<Message>& messages = scratch_[bi];
    if (bi >= std::numeric_limits<std::uint32_t>::max() ||
        messages.size() >= std::numeric_limits<std::uint32_t>::max()) {
      return Fail("more sessions or messages in one log than a usage index names");
    }
    const CountedAt here{static_cast<std::uint32_t>(bi), static_cast<std::uint32_t>(messages.size()),
                         timeKey(m.Timestamp)};
    auto [at, fresh] = last_usage_.TryEmplace(key_, here);
    if (fresh) return {};
    // The final usage (the largest output count; the later line of equal
    // ones) is the response's; its other lines add nothing.
    Message& held = scratch_[at->session][at->message];
    const std::int64_t earliest = std::min(at->earliest, here.earliest);
    if (m.Usage->OutputTokens >= held.Usage->OutputTokens) {
      held.Usage = TokenUsage{};
      *at = here;
    } else {
      m.Usage = TokenUsage{};
    }
    at->earliest = earliest;
    return {};
  }

  void addUser(const Line& line, Message& m) {
    if (line.has_message && line.user_ok) m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
    for (const Block& blk : line.blocks) {
      if (!is(blk.type, "tool_result") || blk.tool_use_id.empty()) continue;
      if (!line.result_agent_id.empty()) {
        link(blk.tool_use_id, line.result_agent_id);
      } else if (agent_call_ids_.contains(blk.tool_use_id)) {
        link(blk.tool_use_id, agentIdInText(blk.content_raw));
      }
    }
  }

  void link(std::string_view call, std::string_view agent) {
    if (call.empty() || agent.empty() || linked_.contains(call)) return;
    linked_.emplace(call);
    out_.agent_links.emplace_back(std::string(call), std::string(agent));
  }

  const ProjectInfo& project_;
  LogWorker& worker_;
  std::vector<std::vector<Message>>& scratch_;
  std::vector<Session> builders_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> builder_of_;
  std::size_t bi_ = 0;
  UsageIndex last_usage_;
  std::string key_;
  MainResult out_;
  // The sub-agent calls of this log, whose result texts may name their
  // runs, and the calls already linked.
  std::unordered_set<std::string, StringHash, std::equal_to<>> agent_call_ids_, linked_;
};

// The file as this reading opened it, which its tail records.
struct OpenedAs {
  dev_t dev;
  ino_t ino;
  std::int64_t size;
  std::int64_t ctime_ns;
};

// Where the lines end: the last one's start, whether it ended with "\n" and
// whether it added anything.
struct LastLine {
  std::int64_t start = 0;
  bool ended = true;
  bool counted = false;
};

// Reads the lines from where `reader` stands into `reading`.
Status readLines(const Context& ctx, const std::string& path, LineReader& reader, std::uint64_t lines_before,
                 LineDecoder& decoder, MainLogReading& reading, LastLine& last) {
  Line line;
  last.start = reader.Offset();
  while (true) {
    const std::int64_t start = reader.Offset();
    auto next = reader.Next();
    if (!next) return Fail(Wrap("scanning file", next.error()));
    if (!*next) return {};
    if (ctx.Done()) return Fail(*ctx.Err());
    last = {start, reader.LastLineEnded(), false};
    std::string_view text = **next;
    if (text.empty()) continue;
    if (auto e = decoder.Decode(text, line)) {
      if (log::Enabled(log::Level::kDebug)) {
        log::Debug("skipping malformed line", {{"file", path},
                                               {"line", static_cast<std::int64_t>(lines_before + reader.LineNumber())},
                                               {"error", errorText(e)}});
      }
      continue;
    }
    if (line.session_id.empty()) continue;
    last.counted = true;
    if (auto st = reading.Add(line); !st) return st;
  }
}

// The tail a later reading may go on from. A last line without "\n" that
// added nothing is read again next time, when it may be whole; so is a
// last line passed over without its "\n", as what is added to it belongs
// to it. One without "\n" that added something makes the log one to read
// whole next time.
LogTail tailAtEnd(const LineReader& reader, const OpenedAs& opened, std::uint64_t lines_before,
                  const LastLine& last) {
  const bool open_skip = reader.SkippedOpenStart() >= 0;
  const bool open_end = open_skip || !last.ended;
  LogTail t;
  t.dev = opened.dev;
  t.ino = opened.ino;
  t.size = opened.size;
  t.ctime_ns = opened.ctime_ns;
  t.offset = open_skip ? reader.SkippedOpenStart() : open_end ? last.start : reader.Offset();
  t.lines = lines_before + reader.LineNumber() - (open_end ? 1 : 0);
  const auto check = prefixCheck(reader.Fd(), t.offset);
  t.check = check.value_or(0);
  t.resumable = check.has_value() && !(!last.ended && last.counted);
  return t;
}

// A main log read whole (`keep` false, `from` null) or kept: from the last
// reading's tail when it still holds, its own tail kept for the next.
Result<MainResult> readMainLog(const Context& ctx, const ProjectInfo& project, const std::string& path,
                               LogWorker& worker, bool keep, const MainResume* from) {
  auto fd = openFile(path);
  if (!fd) return Fail(fd.error());
  const LogTail* resume = keep ? whereToResume(*fd, from) : nullptr;
  const OpenedAs opened{fd->Device(), fd->Inode(), fd->Size(), fd->ChangeTime()};
  std::optional<LineReader> lines;
  if (resume != nullptr) {
    lines.emplace(std::move(*fd), resume->offset, kMaxLogLine, worker.buf.Get());
  } else {
    lines.emplace(std::move(*fd), kMaxLogLine, worker.buf.Get());
  }
  LineReader& reader = *lines;
  reader.SkipOverlong();
  const std::uint64_t lines_before = resume != nullptr ? resume->lines : 0;
  MainLogReading reading(project, worker);
  if (resume != nullptr) reading.Restore(*from);
  LastLine last;
  if (auto st = readLines(ctx, path, reader, lines_before, worker.decoder, reading, last); !st) return Fail(st.error());
  warnSkipped(reader, path, lines_before);
  MainResult out = std::move(reading).Finish();
  if (keep) out.tail = tailAtEnd(reader, opened, lines_before, last);
  return out;
}

}  // namespace

Result<MainResult> parseMainLog(const Context& ctx, const ProjectInfo& project, const std::string& file_path,
                                LogWorker& worker) {
  return readMainLog(ctx, project, file_path, worker, false, nullptr);
}

Result<MainResult> parseMainLogOn(const Context& ctx, const ProjectInfo& project, const std::string& file_path,
                                  LogWorker& worker, const MainResume* from) {
  return readMainLog(ctx, project, file_path, worker, true, from);
}

// ---------------------------------------------------------------------------
// One sub-agent log

Result<std::optional<SubagentResult>> parseSubagentFile(const Context& ctx, const std::string& file_path,
                                                        LogWorker& worker) {
  auto fd = openFile(file_path);
  if (!fd) return Fail(fd.error());
  LineReader reader(std::move(*fd), kMaxLogLine, worker.buf.Get());
  reader.SkipOverlong();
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
      AddUsageAtModel(info.UsageByModel, worker.names.Get(line.model), line.usage, line.serving);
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
    if (fresh || line.usage.OutputTokens >= resp.usage.OutputTokens) {
      resp.usage = line.usage;
      resp.serving = line.serving;
    }
    for (const Block& blk : line.blocks) {
      if (is(blk.type, "tool_use")) r.tools.emplace_back(*at, worker.names.Get(blk.name));
    }
  }
  warnSkipped(reader, file_path, 0);
  if (r.session_id.empty()) return std::optional<SubagentResult>();
  r.keys.Compact();
  r.responses.shrink_to_fit();
  r.tools.shrink_to_fit();
  return std::optional<SubagentResult>(std::move(r));
}

}  // namespace pellomar::parser::internal
