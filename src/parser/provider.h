// The reader interface every tool implements, and MultiProvider, which runs
// the enabled readers one after the other and joins their sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/phase_timer.h"
#include "parser/session.h"

namespace pellomar::parser {

class Provider {
 public:
  virtual ~Provider() = default;
  // The reader's fixed name: "claude", "openai-codex", "cursor", "windsurf",
  // "copilot", "aider" or "cline".
  virtual std::string Name() const = 0;
  // Reads all of the tool's local data now. Absent data is an empty list and
  // no error. Keeps nothing between calls; calls may run concurrently.
  virtual Result<std::vector<Session>> ParseAll(const Context& ctx) const = 0;

  // One reading through what the reader kept from its earlier ones; the
  // sessions are exactly ParseAll's. Equal versions name equal results (0
  // names none); the sessions are left out when the version is `since`.
  struct Reading {
    std::uint64_t version = 0;
    // Shared with the reader, which keeps it for the next reading.
    std::shared_ptr<const std::vector<Session>> sessions;
    // The reading's own phases, for the debug log; none when it times none.
    Phases phases;
  };
  // A reader that keeps nothing reads everything.
  virtual Result<Reading> ReadSince(const Context& ctx, std::uint64_t since) const;
};

// Moves `more` onto the end of `all`: the whole list when `all` is empty.
void AppendSessions(std::vector<Session>& all, std::vector<Session>&& more);

// The dashboard's view of the readers.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual Result<std::vector<Session>> ParseAll(const Context& ctx) const = 0;

  // Names one result of the source, one number per reader; empty names none.
  using Version = std::vector<std::uint64_t>;
  struct Reading {
    Version version;
    // Null when the result is the one `since` named; shared with the
    // readers, so that a list is held once.
    std::shared_ptr<const std::vector<Session>> sessions;
    // The time each reader took, its own phases after it.
    Phases phases;
  };
  // The refresh's reading: only what changed is read again. A source that
  // keeps nothing reads everything.
  virtual Result<Reading> ReadSince(const Context& ctx, const Version& since) const;
};

class MultiProvider final : public SessionSource {
 public:
  explicit MultiProvider(std::vector<std::shared_ptr<const Provider>> providers) : providers_(std::move(providers)) {}

  // Each reader in order on the calling thread; a failing reader contributes
  // nothing (its partial list included), is logged as the warning "reader
  // failed" with "provider" and "error", and the others still run. Fails
  // only when a reader ran out of descriptors or memory (kExhausted).
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;
  // The same through each reader's ReadSince: the sessions are left out
  // only when no reader's result changed.
  Result<Reading> ReadSince(const Context& ctx, const Version& since) const override;
  std::vector<std::string> Providers() const;

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
};

inline MultiProvider NewMultiProvider(std::vector<std::shared_ptr<const Provider>> providers) {
  return MultiProvider(std::move(providers));
}

}  // namespace pellomar::parser
