#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "bench/commands.h"
#include "common/context.h"
#include "parser/claude.h"

namespace pellomar::bench {

double PeakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

ClaudeRead ReadClaude(const std::string& dir) {
  ClaudeRead r;
  auto parser = parser::NewSessionParser(dir);
  auto start = std::chrono::steady_clock::now();
  auto sessions = parser->ParseAll(Context::Background());
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sessions) r.sessions = std::move(*sessions);
  return r;
}

void WriteClaudeFigures(JsonWriter& w, const ClaudeRead& r) {
  std::int64_t messages = 0, input = 0, output = 0, cache_read = 0, cache_create = 0, subagents = 0;
  for (const auto& s : r.sessions) {
    messages += s.MessageCount;
    input += s.TotalInput;
    output += s.TotalOutput;
    cache_read += s.TotalCacheRead;
    cache_create += s.TotalCacheCreate;
    subagents += static_cast<std::int64_t>(s.Subagents.size());
  }
  w.Field("files", r.files);
  w.Field("sessions", r.sessions.size());
  w.Field("messages", messages);
  w.Field("input", input);
  w.Field("output", output);
  w.Field("cacheRead", cache_read);
  w.Field("cacheCreate", cache_create);
  w.Field("subagents", subagents);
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
