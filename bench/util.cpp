/*
 * Measures and reports for the bench commands: the process's peak memory, a timed parse of one
 * Claude directory, and the printing of a finished JSON record. ReadClaude fills a ClaudeRead,
 * WriteClaudeFigures adds its figures to an object the caller has already opened, and PrintLast
 * finishes the writer and yields the command's exit code.
 */
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "bench/commands.h"
#include "common/context.h"
#include "common/path.h"
#include "parser/claude.h"

namespace pellomar::bench {

double PeakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

namespace {

// The walk's own status is dropped, so a walk that fails or stops early leaves the count at the
// files seen until then.
std::size_t countLogs(const std::string& dir) {
  std::size_t n = 0;
  (void)path::Walk(path::Join({dir, "projects"}), [&](const path::WalkEntry& e) {
    if (!e.is_dir && e.name.ends_with(".jsonl")) ++n;
    return path::WalkAction::kContinue;
  });
  if (path::Exists(path::Join({dir, "history.jsonl"}))) ++n;
  return n;
}

}  // namespace

ClaudeRead ReadClaude(const std::string& dir) {
  ClaudeRead r;
  // Counted before the clock starts, so that this extra walk is not part of the parse time.
  r.files = countLogs(dir);
  auto parser = parser::NewSessionParser(dir);
  auto start = std::chrono::steady_clock::now();
  auto sessions = parser->ParseAll(Context::Background());
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A failed parse leaves the session list as it was, while the file count and the time are still
  // reported.
  if (sessions) r.sessions = std::move(*sessions);
  return r;
}

void WriteClaudeFigures(JsonWriter& w, const ClaudeRead& r) {
  const parser::SessionTotals t = parser::SumSessions(r.sessions);
  w.Field("files", r.files);
  w.Field("sessions", r.sessions.size());
  w.Field("messages", t.Messages);
  w.Field("input", t.Usage.InputTokens);
  w.Field("output", t.Usage.OutputTokens);
  w.Field("cacheRead", t.Usage.CacheReadInputTokens);
  w.Field("cacheCreate", t.Usage.CacheCreationInputTokens);
  w.Field("subagents", t.Subagents);
  w.Field("seconds", r.seconds);
}

int PrintLast(JsonWriter& w) {
  auto text = w.Finish();
  if (!text) {
    std::fprintf(stderr, "encoding figures: %s\n", text.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return 0;
}

}  // namespace pellomar::bench
