// The kept refresh: the parts each log gave, kept under the log's file key,
// read again only where a log changed, judged per folder (a response counts
// once over a folder's logs) and merged into one session per id.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/allocator_choice.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/path.h"
#include "parser/claude.h"
#include "parser/claude_internal.h"

namespace pellomar::parser::internal {

namespace {

// The run the lines give, leaving out the responses `owned` says belong to
// another log; `usage` gives a kept response's usage.
template <typename Owned, typename UsageOf>
SubagentInfo runOf(const SubagentResult& r, Owned owned, UsageOf usage) {
  SubagentInfo info = r.info;
  std::uint32_t model_line = info.Model.empty() ? std::numeric_limits<std::uint32_t>::max() : r.model_line;
  for (std::uint32_t i = 0; i < r.responses.size(); ++i) {
    if (!owned(i)) continue;
    const RunResponse& resp = r.responses[i];
    info.MessageCount += resp.lines;
    WidenSpan(resp.first, info.StartTime, info.EndTime);
    WidenSpan(resp.last, info.StartTime, info.EndTime);
    info.Usage += usage(i);
    AddUsageAtModel(info.UsageByModel, resp.model, usage(i), resp.serving);
    if (!resp.model.empty() && resp.model_line < model_line) {
      info.Model = resp.model.str();
      model_line = resp.model_line;
    }
  }
  for (const auto& [i, name] : r.tools) {
    if (owned(i)) countTool(info.ToolCalls, name);
  }
  info.Duration = SpanOf(info.StartTime, info.EndTime);
  return info;
}

// ---------------------------------------------------------------------------
// Discovery and the worker pools

// Claude Code 2.0 wrote a sub-agent's log beside its session's log, as
// "<project>/agent-<hex>.jsonl"; session logs are named by a UUID.
bool isFlatSubagentLog(const std::string& projects, const std::string& log_path) {
  // The walk joins clean names to the folder: the part below it is the rest
  // of the path (every sub-agent log is asked this, so no Rel).
  if (log_path.size() > projects.size() + 1 && log_path.starts_with(projects) && log_path[projects.size()] == '/' &&
      path::IsClean(log_path)) {
    const std::string_view rest = std::string_view(log_path).substr(projects.size() + 1);
    const auto slash = rest.find('/');
    return slash != std::string_view::npos && rest.find('/', slash + 1) == std::string_view::npos &&
           rest.substr(slash + 1).starts_with("agent-");
  }
  auto rel = path::Rel(projects, log_path);
  if (!rel) return false;
  auto slash = rel->find('/');
  return slash != std::string::npos && rel->find('/', slash + 1) == std::string::npos &&
         std::string_view(*rel).substr(slash + 1).starts_with("agent-");
}

// A file below a session's "subagents" folder that is no run's log: a
// workflow's journal.jsonl and the like. Asked only of paths that hold
// "/subagents/"; the folder counts below "projects" only, so that a data
// folder inside one named so loses no log.
bool isRunsFolderFile(const std::string& projects, const std::string& log_path) {
  std::string_view rest;
  std::string rel_buf;
  if (log_path.size() > projects.size() + 1 && log_path.starts_with(projects) && log_path[projects.size()] == '/' &&
      path::IsClean(log_path)) {
    rest = std::string_view(log_path).substr(projects.size() + 1);
  } else {
    auto rel = path::Rel(projects, log_path);
    if (!rel) return false;
    rel_buf = std::move(*rel);
    rest = rel_buf;
  }
  // Below the project's folder, before the file's own name.
  const std::size_t first = rest.find('/');
  const std::size_t last = rest.rfind('/');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view folders = rest.substr(first, last - first + 1);
  return folders.find("/subagents/") != std::string_view::npos;
}

// The logs there are now, in `listed`: the projects' logs in walk order, then
// the history. Where the kept folders show that a walk would reuse every
// listing, the last walk's logs stand as they are. A walk that ran out of
// descriptors or memory fails, and the next one walks afresh.
Result<const SessionFiles*> findSessionFiles(const std::string& data_dir, FolderCache* folders, Instant now,
                                             ListedLogs& listed) {
  const std::string projects = path::Join({data_dir, "projects"});
  // Through the kept folders, a watched data folder is not examined again.
  auto exists = [folders](const std::string& p, bool dir) {
    if (folders != nullptr) return folders->Exists(p, dir);
    return dir ? path::IsDir(p) : path::Exists(p);
  };
  if (!exists(projects, true)) {
    listed = {};
  } else if (folders == nullptr || !listed.walked || !folders->WalkUnchanged(projects)) {
    listed = {};
    SessionFiles& files = listed.files;
    auto walked = WalkFolders(folders, projects, now, [&](const path::WalkEntry& e) {
      if (!e.is_dir && e.name.ends_with(".jsonl")) {
        bool sub = isSubagentLog(e.path) || (e.name.starts_with("agent-") && isFlatSubagentLog(projects, e.path));
        if (!sub && e.path.find("/subagents/") != std::string::npos && isRunsFolderFile(projects, e.path)) {
          return path::WalkAction::kContinue;
        }
        (sub ? files.subagent : files.main).push_back({e.path});
      }
      return path::WalkAction::kContinue;
    });
    if (!walked) {
      listed = {};
      return Fail(walked.error());
    }
    listed.walked = folders != nullptr;
  }
  const std::string history = path::Join({data_dir, "history.jsonl"});
  if (const bool there = exists(history, false); there != listed.history) {
    if (there) {
      listed.files.main.push_back({history});
    } else {
      listed.files.main.pop_back();
    }
    listed.history = there;
  }
  return &listed.files;
}

// The driver's make_worker for a pass: each worker gets its own LogWorker,
// and `read` fails an item with "parsing[ subagent] <path>" as the log said.
template <typename Part, typename Read>
auto logWorkers(LineBufferPool& pool, std::string_view what, Read read) {
  using Out = decltype(read(std::declval<const Context&>(), std::declval<const ReadItem&>(),
                            std::declval<const Part*>(), std::declval<LogWorker&>()));
  return [&pool, what, read] {
    return [w = std::make_unique<LogWorker>(pool), what, read](const Context& ctx, const ReadItem& item,
                                                               const Part* kept) -> Out {
      auto r = read(ctx, item, kept, *w);
      if (!r) return Fail(Wrap(std::string(what) + item.path, r.error()));
      return r;
    };
  };
}

// The folder under "projects" a log lies in; empty outside it.
std::string folderOf(const std::string& projects, const std::string& log_path) {
  auto rel = path::Rel(projects, log_path);
  if (!rel || *rel == ".." || rel->starts_with("../")) return {};
  return rel->substr(0, rel->find('/'));
}

// Runs that answer no call: Claude Code names their logs by what they do.
std::string kindOf(std::string_view log_path) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"agent-acompact-", "compact"},
      {"agent-aside_question-", "aside_question"},
      {"agent-aprompt_suggestion-", "prompt_suggestion"},
  };
  const std::string_view name = log_path.substr(log_path.rfind('/') + 1);
  for (const auto& [prefix, kind] : kKinds) {
    if (name.starts_with(prefix)) return std::string(kind);
  }
  // A workflow's runs, which its agent-*.meta.json calls "workflow-subagent".
  if (log_path.find("/subagents/workflows/") != std::string_view::npos) return "workflow-subagent";
  return {};
}

std::uint64_t slotOf(const CountedAt& at) { return std::uint64_t{at.session} << 32 | at.message; }

// One response held by several logs of a folder: the log it counts in (the
// one with its earliest time; main logs come first, each kind in discovery
// order, so a tie goes to the first) and the log whose copy has the largest
// output count.
struct Claim {
  std::int64_t earliest = 0;
  std::int64_t best_out = 0;
  std::uint32_t owner = 0;
  std::uint32_t best = 0;
  std::uint32_t copies = 0;
};

// Judges the responses of one folder's logs: a response that several logs
// hold counts once, in its owner, with the final usage. Main logs' messages
// change in place (only where the judgement differs from what they hold);
// each run is built again.
void judgeFolder(const std::vector<MainPart*>& mains, const std::vector<SubagentPart*>& runs) {
  const auto nm = static_cast<std::uint32_t>(mains.size());
  auto original = [](const MainPart& p, const CountedAt& at) -> const TokenUsage& {
    if (auto it = p.originals.find(slotOf(at)); it != p.originals.end()) return it->second;
    return std::as_const(p.result.sessions[at.session].Messages)[at.message].Usage;
  };
  KeyTable<Claim> claims;
  bool shared = false;
  // One log alone holds every response it has.
  if (mains.size() + runs.size() > 1) {
    // Made at its size at once; the keys come with their hashes.
    std::size_t keys = 0, text = 0;
    for (const MainPart* p : mains) {
      keys += p->result.counted.size();
      text += p->result.counted.TextBytes();
    }
    for (const SubagentPart* r : runs) {
      if (!r->result) continue;
      keys += r->result->keys.size();
      text += r->result->keys.TextBytes();
    }
    claims.Reserve(keys, text);
    auto claim = [&](std::string_view key, std::uint32_t hash, std::int64_t earliest, std::int64_t out,
                     std::uint32_t who) {
      auto [cl, fresh] = claims.TryEmplace(key, hash, Claim{earliest, out, who, who, 1});
      if (fresh) return;
      shared = true;
      ++cl->copies;
      if (earliest < cl->earliest) {
        cl->earliest = earliest;
        cl->owner = who;
      }
      if (out > cl->best_out) {
        cl->best_out = out;
        cl->best = who;
      }
    };
    for (std::uint32_t c = 0; c < nm; ++c) {
      const MainPart& p = *mains[c];
      p.result.counted.ForEachHashed([&](std::string_view key, std::uint32_t hash, const CountedAt& at) {
        claim(key, hash, at.earliest, original(p, at).OutputTokens, c);
      });
    }
    for (std::uint32_t j = 0; j < runs.size(); ++j) {
      if (!runs[j]->result) continue;
      const SubagentResult& r = *runs[j]->result;
      r.keys.ForEachHashed([&](std::string_view key, std::uint32_t hash, std::uint32_t i) {
        claim(key, hash, timeKey(r.responses[i].first), r.responses[i].usage.OutputTokens, nm + j);
      });
    }
  }
  auto bestUsage = [&](std::string_view key, std::uint32_t hash, const Claim& cl) -> TokenUsage {
    if (cl.best < nm) {
      const MainPart& p = *mains[cl.best];
      return original(p, *p.result.counted.Find(key, hash));
    }
    const SubagentResult& r = *runs[cl.best - nm]->result;
    return r.responses[*r.keys.Find(key, hash)].usage;
  };
  auto sharedClaim = [&](std::string_view key, std::uint32_t hash) -> const Claim* {
    if (!shared) return nullptr;
    const Claim* cl = claims.Find(key, hash);
    return cl != nullptr && cl->copies > 1 ? cl : nullptr;
  };

  for (std::uint32_t c = 0; c < nm; ++c) {
    MainPart& p = *mains[c];
    if (!shared && p.originals.empty()) continue;
    std::unordered_map<std::uint64_t, TokenUsage> originals;
    std::vector<std::pair<std::uint64_t, TokenUsage>> writes;
    p.result.counted.ForEachHashed([&](std::string_view key, std::uint32_t hash, const CountedAt& at) {
      const TokenUsage& orig = original(p, at);
      TokenUsage want = orig;
      if (const Claim* cl = sharedClaim(key, hash)) want = cl->owner == c ? bestUsage(key, hash, *cl) : TokenUsage{};
      if (want != orig) originals.emplace(slotOf(at), orig);
      if (want != std::as_const(p.result.sessions[at.session].Messages)[at.message].Usage) {
        writes.emplace_back(slotOf(at), want);
      }
    });
    p.originals = std::move(originals);
    std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t w = 0; w < writes.size();) {
      const auto session = static_cast<std::uint32_t>(writes[w].first >> 32);
      Session& s = p.result.sessions[session];
      std::uint32_t k = 0;
      // One pass over the session's messages; the list stays shareable.
      s.Messages.Update([&](Message& m) {
        if (w < writes.size() && writes[w].first == (std::uint64_t{session} << 32 | k)) m.Usage = writes[w++].second;
        ++k;
      });
      s.Usage = TokenUsage{};
      for (const Message& m : std::as_const(s.Messages)) s.Usage += m.Usage;
    }
  }

  for (std::uint32_t j = 0; j < runs.size(); ++j) {
    SubagentPart& rp = *runs[j];
    if (!rp.result) continue;
    const SubagentResult& r = *rp.result;
    std::vector<char> owned(r.responses.size(), 1);
    std::vector<TokenUsage> usage(r.responses.size());
    for (std::size_t i = 0; i < usage.size(); ++i) usage[i] = r.responses[i].usage;
    if (shared) {
      r.keys.ForEachHashed([&](std::string_view key, std::uint32_t hash, std::uint32_t i) {
        const Claim* cl = sharedClaim(key, hash);
        if (cl == nullptr) return;
        owned[i] = cl->owner == nm + j ? 1 : 0;
        if (owned[i] != 0) usage[i] = bestUsage(key, hash, *cl);
      });
    }
    rp.run = runOf(
        r, [&](std::uint32_t i) { return owned[i] != 0; }, [&](std::uint32_t i) { return usage[i]; });
  }
}

// The sessions of one id found in several logs, as one: its messages in
// time order (a message without a time stays after the one before it in its
// own log), its project from the log that holds most of them.
Session joinSessions(const std::vector<const Session*>& parts) {
  const Session* main = parts.front();
  for (const Session* s : parts) {
    if (s->Messages.size() > main->Messages.size()) main = s;
  }
  Session out;
  out.ID = main->ID;
  out.Project = main->Project;
  out.ProjectPath = main->ProjectPath;
  out.Model = main->Model;
  out.Version = main->Version;
  std::size_t total = 0;
  for (const Session* s : parts) {
    if (out.Model.empty()) out.Model = s->Model;
    if (out.Version.empty()) out.Version = s->Version;
    total += s->Messages.size();
    out.Usage += s->Usage;
    for (const auto& [name, n] : s->ToolCalls) countTool(out.ToolCalls, name, n);
    WidenSpan(s->StartTime, out.StartTime, out.EndTime);
    WidenSpan(s->EndTime, out.StartTime, out.EndTime);
    out.MessageCount += s->MessageCount;
  }
  struct At {
    Instant time;
    const Message* m;
  };
  std::vector<At> order;
  order.reserve(total);
  for (const Session* s : parts) {
    Instant last;
    for (const Message& m : std::as_const(s->Messages)) {
      if (!m.Timestamp.IsZero()) last = m.Timestamp;
      order.push_back({last, &m});
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const At& a, const At& b) { return a.time < b.time; });
  std::vector<Message> messages;
  messages.reserve(total);
  for (const At& a : order) messages.push_back(*a.m);
  out.Messages.assign(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  out.Duration = SpanOf(out.StartTime, out.EndTime);
  return out;
}

// The calls and runs of one session id, and which call started which run.
struct RunsOf {
  std::vector<const SubagentPart*> runs;
  std::vector<const AgentCall*> calls;
};

// A sub-agent call's id to the id of the run it started.
using RunLinks = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// A run takes the type and description of the call whose result names it;
// a run that no call names keeps the kind its log's name gives; the others
// take the calls that name no run, in order.
void attachRuns(Session& s, const RunsOf& of, const RunLinks& links) {
  s.Subagents.clear();
  s.Subagents.reserve(of.runs.size());
  for (const SubagentPart* p : of.runs) s.Subagents.push_back(p->run);
  std::unordered_map<std::string_view, const AgentCall*> call_of;
  std::vector<const AgentCall*> unnamed;
  for (const AgentCall* c : of.calls) {
    auto l = c->call_id.empty() ? links.end() : links.find(c->call_id);
    if (l == links.end()) {
      unnamed.push_back(c);
    } else {
      call_of.emplace(l->second, c);
    }
  }
  std::size_t next = 0;
  for (std::size_t j = 0; j < s.Subagents.size(); ++j) {
    SubagentInfo& run = s.Subagents[j];
    const AgentCall* c = nullptr;
    if (auto it = run.AgentID.empty() ? call_of.end() : call_of.find(run.AgentID); it != call_of.end()) {
      c = it->second;
    } else if (!of.runs[j]->kind.empty()) {
      run.AgentType = of.runs[j]->kind;
      continue;
    } else if (next < unnamed.size()) {
      c = unnamed[next++];
    }
    if (c != nullptr) {
      run.AgentType = c->subagent_type;
      run.Description = c->description;
    }
  }
}

// A session whose log is gone, made of its runs.
Session sessionOfRuns(std::string_view id, const RunsOf& of) {
  Session s;
  s.ID = std::string(id);
  s.Project = of.runs.front()->project.name;
  s.ProjectPath = of.runs.front()->project.path;
  for (const SubagentPart* p : of.runs) {
    WidenSpan(p->run.StartTime, s.StartTime, s.EndTime);
    WidenSpan(p->run.EndTime, s.StartTime, s.EndTime);
    s.MessageCount += p->run.MessageCount;
    if (s.Model.empty()) s.Model = p->run.Model;
  }
  s.Duration = SpanOf(s.StartTime, s.EndTime);
  return s;
}

// The projects of one reading's logs. A project depends only on the folder
// that holds its logs, so each folder is probed once; the logs' readers ask
// from their workers, hence the lock. References stay valid while it lives.
// A watched cache (`kept`, kept between readings) or one of this reading's own.
class LogProjects {
 public:
  LogProjects(const std::string& data_dir, ProjectCache* kept)
      : data_dir_(data_dir), cache_(kept != nullptr ? *kept : own_) {
    cache_.BeginReading();
  }
  const ProjectInfo& Of(const std::string& log_path) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cache_.Get(data_dir_, log_path);
  }
  // Every log has asked.
  void Done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cache_.EndReading();
  }

 private:
  const std::string& data_dir_;
  Mutex mu_;
  ProjectCache own_ GUARDED_BY(mu_);
  ProjectCache& cache_ GUARDED_BY(mu_);
};

// What the phases of one reading share.
struct LogReading {
  LogReading(const std::string& data_dir, LineBufferPool& buffers, Instant at, bool keep_parts, ProjectCache* kept)
      : projects_dir(path::Join({data_dir, "projects"})),
        pool(buffers),
        now(at),
        keep(keep_parts),
        projects(data_dir, kept) {}
  std::string projects_dir;
  LineBufferPool& pool;
  Instant now;
  bool keep;  // the parts are kept for the next reading
  LogProjects projects;

  // True when the project the log is read for is no longer the one its part has.
  bool moved(const std::string& log_path, const ProjectInfo& was) {
    const ProjectInfo& is_now = projects.Of(log_path);
    return was.name != is_now.name || was.path != is_now.path;
  }
};

// The logs there are now, through the kept folder listings when `keep`.
Result<const SessionFiles*> listLogs(const std::string& data_dir, KeptLogs& logs, bool keep, Instant now) {
  if (keep) ProbeKept(logs.folders, logs.main, logs.subagent);
  auto found = findSessionFiles(data_dir, keep ? &logs.folders : nullptr, now, logs.listed);
  if (!found) return Fail(found.error());
  const SessionFiles& files = **found;
  if (files.main.empty() && files.subagent.empty()) {
    // Most machines without Claude Code have no such folder: nothing to say
    // then, and an empty one is said once, not at every refresh.
    if (!logs.said_empty && path::Exists(data_dir)) log::Info("no session files found", {{"data_dir", data_dir}});
    logs.said_empty = true;
  } else {
    logs.said_empty = false;
    log::Info("found session files", {{"main", files.main.size()}, {"subagent", files.subagent.size()}});
  }
  return &files;
}

// What one sync changed, for the phases after it. The folders of the parts
// it read or dropped are marked dirty, by name: the changes' own parts and
// pointers do not outlive the next sync.
struct Synced {
  bool reordered = false;  // parts only changed places
  std::size_t read = 0;    // logs read
};

template <typename Part>
Synced noteChanges(const typename FileParts<Part>::Changes& ch, KeptLogs& logs) {
  logs.unmerged = logs.unmerged || ch.any;
  for (const Part& p : ch.dropped) logs.dirty.insert(p.folder);
  for (const Part* p : ch.read) logs.dirty.insert(p->folder);
  return {ch.any && ch.read.empty() && ch.dropped.empty(), ch.read.size()};
}

// After a pass that read many logs: its idle buffers, and what its workers
// freed in arenas the work after them may not allocate from, go back at once
// instead of adding to the next phase's peak. A pass that read a few logs
// freed too little to pay for the purge and the faults after it.
void afterPass(LineBufferPool& pool, const Synced& pass) {
  constexpr std::size_t kFewLogs = 8;
  if (pass.read <= kFewLogs) return;
  pool.ReleaseIdle();
  allocator::ReturnFreedPages();
}

// Phase 1: the main logs' parts, read again where their files changed.
Result<Synced> syncMainLogs(const Context& ctx, LogReading& reading, const std::vector<ReadItem>& items,
                            KeptLogs& logs) {
  auto read = [&reading](const Context& c, const ReadItem& item, const MainPart* kept,
                         LogWorker& w) -> Result<MainPart> {
    const ProjectInfo& project = reading.projects.Of(item.path);
    // A log read for another project is read whole; one that only grew is
    // read from where its last reading ended.
    const MainResume from{kept != nullptr ? &kept->result : nullptr, kept != nullptr ? &kept->originals : nullptr};
    const bool same_project =
        kept != nullptr && kept->project.name == project.name && kept->project.path == project.path;
    auto r = reading.keep ? parseMainLogOn(c, project, item.path, w, same_project ? &from : nullptr)
                          : parseMainLog(c, project, item.path, w);
    if (!r) return Fail(r.error());
    return MainPart{project, folderOf(reading.projects_dir, item.path), std::move(*r), {}};
  };
  auto changes = logs.main.Sync(
      ctx, items, {"parse error", ""}, reading.now, logWorkers<MainPart>(reading.pool, "parsing ", read),
      [&reading](const std::string& path, const MainPart& part) { return reading.moved(path, part.project); });
  if (!changes) return Fail(changes.error());
  return noteChanges<MainPart>(*changes, logs);
}

// Phase 2: the sub-agent runs' parts, alike.
Result<Synced> syncRuns(const Context& ctx, LogReading& reading, const std::vector<ReadItem>& items, KeptLogs& logs) {
  auto read = [&reading](const Context& c, const ReadItem& item, const SubagentPart* /*kept*/,
                         LogWorker& w) -> Result<SubagentPart> {
    auto r = parseSubagentFile(c, item.path, w);
    if (!r) return Fail(r.error());
    return SubagentPart{reading.projects.Of(item.path),
                        folderOf(reading.projects_dir, item.path),
                        kindOf(item.path),
                        std::move(*r),
                        {}};
  };
  auto changes = logs.subagent.Sync(
      ctx, items, {"subagent parse error", ""}, reading.now,
      logWorkers<SubagentPart>(reading.pool, "parsing subagent ", read),
      [&reading](const std::string& path, const SubagentPart& part) { return reading.moved(path, part.project); });
  if (!changes) return Fail(changes.error());
  return noteChanges<SubagentPart>(*changes, logs);
}

// The logs of one folder, whose responses are judged together.
struct FolderLogs {
  std::vector<MainPart*> mains;
  std::vector<SubagentPart*> runs;
};

// Phase 3: the folders whose responses are judged again (every folder, or
// those where logs changed), each with its kept parts.
std::vector<FolderLogs> chooseFolders(KeptLogs& logs, bool judge_all) {
  std::vector<FolderLogs> folders;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;
  auto logsOf = [&](const std::string& folder) -> FolderLogs& {
    auto it = index.find(folder);
    if (it == index.end()) {
      it = index.emplace(folder, folders.size()).first;
      folders.emplace_back();
    }
    return folders[it->second];
  };
  logs.main.ForEach([&](MainPart& p) {
    if (judge_all || logs.dirty.contains(p.folder)) logsOf(p.folder).mains.push_back(&p);
  });
  logs.subagent.ForEach([&](SubagentPart& p) {
    if (judge_all || logs.dirty.contains(p.folder)) logsOf(p.folder).runs.push_back(&p);
  });
  return folders;
}

// The sessions of the main logs grouped by id, in the order the ids first
// appear.
struct SessionGroups {
  std::vector<std::vector<const Session*>> parts;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;
};

SessionGroups groupSessions(FileParts<MainPart>& mains) {
  SessionGroups g;
  mains.ForEach([&](const MainPart& p) {
    for (const Session& s : p.result.sessions) {
      auto it = g.index.find(s.ID);
      if (it == g.index.end()) {
        it = g.index.emplace(s.ID, g.parts.size()).first;
        g.parts.emplace_back();
      }
      g.parts[it->second].push_back(&s);
    }
  });
  return g;
}

// The runs and sub-agent calls of each session id, both in time order, the
// ids in the order their first runs appear.
struct RunGroups {
  std::vector<RunsOf> of;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;

  const RunsOf* find(std::string_view id) const {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &of[it->second];
  }
};

RunGroups groupRuns(FileParts<MainPart>& mains, FileParts<SubagentPart>& runs) {
  RunGroups g;
  runs.ForEach([&](const SubagentPart& p) {
    if (!p.result) return;
    auto it = g.index.find(p.result->session_id);
    if (it == g.index.end()) {
      it = g.index.emplace(p.result->session_id, g.of.size()).first;
      g.of.emplace_back();
    }
    g.of[it->second].runs.push_back(&p);
  });
  mains.ForEach([&](const MainPart& p) {
    for (const auto& [id, call] : p.result.agent_calls) {
      if (auto it = g.index.find(id); it != g.index.end()) g.of[it->second].calls.push_back(&call);
    }
  });
  for (RunsOf& of : g.of) {
    std::stable_sort(of.runs.begin(), of.runs.end(),
                     [](const SubagentPart* a, const SubagentPart* b) { return a->run.StartTime < b->run.StartTime; });
    std::stable_sort(of.calls.begin(), of.calls.end(),
                     [](const AgentCall* a, const AgentCall* b) { return a->timestamp < b->timestamp; });
  }
  return g;
}

// Which run each call started, as the main logs say; the first log to say wins.
RunLinks linksOf(FileParts<MainPart>& mains) {
  RunLinks links;
  mains.ForEach([&](const MainPart& p) {
    for (const auto& [call, agent] : p.result.agent_links) links.try_emplace(call, agent);
  });
  return links;
}

// Phase 5: one session per id, whichever logs its lines are in, in the order
// the ids first appear, each with its runs; then the runs whose session's
// log is gone, as sessions of their own.
std::vector<Session> mergeSessions(FileParts<MainPart>& mains, FileParts<SubagentPart>& runs) {
  const SessionGroups groups = groupSessions(mains);
  const RunGroups run_groups = groupRuns(mains, runs);
  const RunLinks links = linksOf(mains);
  std::vector<Session> sessions;
  sessions.reserve(groups.parts.size() + run_groups.of.size());
  for (const std::vector<const Session*>& list : groups.parts) {
    // A copy shares its messages with the part's session.
    sessions.push_back(list.size() == 1 ? *list.front() : joinSessions(list));
    if (const RunsOf* of = run_groups.find(list.front()->ID)) attachRuns(sessions.back(), *of, links);
  }
  for (const RunsOf& of : run_groups.of) {
    const std::string& id = of.runs.front()->result->session_id;
    if (groups.index.contains(id)) continue;
    sessions.push_back(sessionOfRuns(id, of));
    attachRuns(sessions.back(), of, links);
  }
  return sessions;
}

}  // namespace

// One reading over the kept parts: the logs whose parts are not settled are
// read, the folders where logs changed are judged again, and the sessions
// are joined as a full read joins them. `keep` keeps the parts for the next
// reading; without it they are dropped. Gives true, with the new list in
// `out`, when the result differs from the last merged.
// The phases hand on owned names and the kept parts only: a part's lists
// move when it is read again, so no view into them outlives its phase.
Result<bool> readLogs(const Context& ctx, const std::string& data_dir, LineBufferPool& pool, KeptLogs& logs, bool keep,
                      Instant now, std::vector<Session>& out, Phases* phases) {
  PhaseTimer timer;
  struct Report {
    PhaseTimer& timer;
    Phases* to;
    ~Report() {
      if (to != nullptr) *to = timer.Take();
    }
  } report{timer, phases};
  auto listed = listLogs(data_dir, logs, keep, now);
  if (!listed) return Fail(listed.error());
  const SessionFiles& files = **listed;
  timer.Mark("list");
  if (keep && !logs.projects_tried) {
    // Without a watch, each reading derives the projects afresh.
    logs.projects_tried = true;
    if (auto watch = platform::NewFolderWatch(platform::WatchFor::kEntriesOnly)) {
      logs.projects = std::make_unique<ProjectCache>(std::move(watch));
    }
  }
  LogReading reading(data_dir, pool, now, keep, keep ? logs.projects.get() : nullptr);
  auto mains = syncMainLogs(ctx, reading, files.main, logs);
  if (!mains) return Fail(mains.error());
  afterPass(pool, *mains);
  timer.Mark("mains");
  auto runs = syncRuns(ctx, reading, files.subagent, logs);
  if (!runs) return Fail(runs.error());
  afterPass(pool, *runs);
  reading.projects.Done();
  timer.Mark("runs");
  if (keep && !logs.unmerged && logs.merged != nullptr) return false;
  // Parts that only changed places change which log a tie goes to.
  const bool judge_all = !keep || logs.merged == nullptr || mains->reordered || runs->reordered;
  // Phase 4: each response counts once, in the log that owns it.
  for (FolderLogs& f : chooseFolders(logs, judge_all)) judgeFolder(f.mains, f.runs);
  timer.Mark("judge");
  out = mergeSessions(logs.main, logs.subagent);
  timer.Mark("merge");
  log::Info("parsed sessions", {{"count", out.size()}});
  logs.unmerged = false;
  logs.dirty.clear();
  return true;
}

}  // namespace pellomar::parser::internal
