// Claude Code sessions running now, and the latest messages of one of them,
// read afresh on every request from the transcripts under
// <home>/.claude/projects (one folder per project, one ".jsonl" per session).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/local_deps.h"
#include "common/time.h"
#include "server/request.h"

namespace pellomar::api {

struct LiveSession {
  std::string SessionID;
  std::string Project;  // last element of the project path
  std::string ProjectPath;
  std::string Model;      // left out when empty
  std::string GitBranch;  // left out when empty
  Instant StartTime;
  Instant LastActive;             // the file's modification time
  std::int64_t MessageCount = 0;  // every line, not only messages
  std::string FilePath;
  std::int64_t FileSize = 0;
  std::string Version;  // left out when empty
};

struct SessionToolUse {
  std::string Name;
  std::string Input;  // raw JSON as written, cut at 200 bytes
};

struct SessionMessage {
  std::string Role;
  std::string Text;
  std::vector<SessionToolUse> ToolUses;  // left out when empty
};

// Transcripts modified at `now` minus 30 minutes or later, in the project
// folders directly under `projectsDir` (sub-folders are not entered).
std::vector<LiveSession> scanLiveSessions(const std::string& projectsDir, const Instant& now);

// Session id, version, branch, model, start time and line count from the
// file; the record stays as it is when the file cannot be opened.
void extractSessionMeta(const std::string& path, LiveSession& s);

// The last `limit` user and assistant messages, oldest first. Only the
// file's tail (at most 8 x limit lines) is kept while reading.
std::vector<SessionMessage> readSessionMessages(const std::string& path, int limit);

// GET "/live-sessions" and GET "/session-messages".
void handleLiveSessions(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleSessionMessages(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);

}  // namespace pellomar::api
