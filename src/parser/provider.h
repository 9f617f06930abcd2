// The reader interface every tool implements, and MultiProvider, which runs
// the enabled readers one after the other and joins their sessions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "parser/session.h"

namespace pellomar::parser {

class Provider {
 public:
  virtual ~Provider() = default;
  // The reader's fixed name: "claude", "openai-codex", "cursor", "windsurf",
  // "copilot", "aider" or "cline".
  virtual std::string Name() const = 0;
  // Reads all of the tool's local data now. Absent data is an empty list and
  // no error. Readers keep nothing between calls and may run concurrently.
  virtual Result<std::vector<Session>> ParseAll(const Context& ctx) const = 0;
};

// The dashboard's view of the readers.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual Result<std::vector<Session>> ParseAll(const Context& ctx) const = 0;
};

class MultiProvider final : public SessionSource {
 public:
  explicit MultiProvider(std::vector<std::shared_ptr<const Provider>> providers) : providers_(std::move(providers)) {}

  // Each reader in order on the calling thread; a failing reader contributes
  // nothing (its partial list included), is logged as the warning "reader
  // failed" with "provider" and "error", and the others still run. Never fails.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;
  std::vector<std::string> Providers() const;

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
};

inline MultiProvider NewMultiProvider(std::vector<std::shared_ptr<const Provider>> providers) {
  return MultiProvider(std::move(providers));
}

}  // namespace pellomar::parser
