// `codex DIR`: the Codex CLI reader over a data folder (DIR holds
// "sessions"). Make large test data with bench/make_codex_rollouts.py.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/commands.h"
#include "common/context.h"
#include "common/path.h"
#include "parser/codex.h"

namespace pellomar::bench {

// Sizes the logs in a walk of its own, then times ParseAll alone, so the walk is not part of the
// measured seconds. Returns 2 on wrong arguments and 1 when the parse fails.
int Codex(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench codex DIR\n");
    return 2;
  }
  const std::string dir = argv[0];
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  (void)path::Walk(path::Join({dir, "sessions"}), [&](const path::WalkEntry& e) {
    struct stat st {};
    // The stat call comes last in the condition: it fills st before st_size is read, and a log it
    // cannot stat is left out of both totals.
    if (!e.is_dir && e.name.ends_with(".jsonl") && ::stat(e.path.c_str(), &st) == 0) {
      ++files;
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return path::WalkAction::kContinue;
  });

  auto parser = parser::NewCodexParser(dir);
  auto start = std::chrono::steady_clock::now();
  auto sessions = parser->ParseAll(Context::Background());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!sessions) {
    std::fprintf(stderr, "reading %s: %s\n", dir.c_str(), sessions.error().Message().c_str());
    return 1;
  }

  const parser::SessionTotals t = parser::SumSessions(*sessions);
  // Decimal megabytes: 250,000,000 bytes in 0.5 s print as 250.0 MB and 500 MB/s.
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("  %.1f MB in %.3f s: %.0f MB/s\n", mb, seconds, seconds > 0 ? mb / seconds : 0.0);

  JsonWriter w;
  w.BeginObject();
  // Counted by the walk, while sessions counts what the parser returned, so the two may differ.
  w.Field("files", files);
  w.Field("sessions", sessions->size());
  w.Field("messages", t.Messages);
  w.Field("input", t.Usage.InputTokens);
  w.Field("output", t.Usage.OutputTokens);
  w.Field("cacheRead", t.Usage.CacheReadInputTokens);
  w.Field("cacheCreate", t.Usage.CacheCreationInputTokens);
  w.Field("seconds", seconds);
  w.Field("bytes", bytes);
  w.Field("peakRssMB", PeakRssMB());
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
