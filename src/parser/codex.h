// The OpenAI Codex CLI reader ("openai-codex"): every JSON-lines rollout log
// below <data>/sessions and <data>/archived_sessions (where Codex moves older
// rollouts, and Codex Desktop keeps its own) is one session; a session found
// in both is read once. Its id, project, git branch and CLI
// version come from the "session_meta" line, one message per "response_item"
// line. Tokens come from the cumulative "token_count" events the CLI writes
// today, or, in logs without them, from the items' own "usage". Rollouts of
// the older layout (a header line with the id, state records and bare
// items, no tokens) give their session and messages too.
// Logs are read in parallel, at most one worker per processor, in blocks,
// and parsed in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parser/file_parts.h"
#include "parser/provider.h"

namespace pellomar::parser {

// A rollout line this long or longer stops the reading of its log.
inline constexpr std::size_t kMaxCodexLine = 10485760;

class CodexParser final : public Provider {
 public:
  explicit CodexParser(std::string data_dir, KeptReadOptions opts = {});
  ~CodexParser() override;

  std::string Name() const override { return "openai-codex"; }
  // No sessions folder is no sessions and no error. A log that cannot be
  // read is logged and left out. A cancelled read gives the context's error.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;
  // Reads only the rollouts that changed since the last ReadSince; calls
  // wait for one another.
  Result<Reading> ReadSince(const Context& ctx, std::uint64_t since) const override;

  const std::string& DataDir() const { return data_dir_; }

 private:
  struct Kept;

  std::string data_dir_;
  KeptReadOptions opts_;
  std::shared_ptr<Kept> kept_;
};

std::shared_ptr<CodexParser> NewCodexParser(std::string data_dir);

// The project name of a working folder: its last element, "" for "".
std::string deriveCodexProject(std::string_view cwd);

}  // namespace pellomar::parser
