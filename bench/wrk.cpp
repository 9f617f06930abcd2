#include "bench/load.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/context.h"
#include "platform/process.h"

namespace pellomar::bench {

namespace {

// Lua's long brackets take any text but their own closing mark.
std::string luaText(const std::string& s) { return "[==[" + s + "]==]"; }

// "2.10ms", "950.00us", "1.02s" as milliseconds.
double millis(std::string_view v) {
  double n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc()) return 0;
  const std::string_view unit(end, v.data() + v.size() - end);
  if (unit == "us") return n / 1000;
  if (unit == "s") return n * 1000;
  if (unit == "m") return n * 60000;
  return n;
}

// The number after `key` on the line that holds it.
std::string_view after(std::string_view out, std::string_view key) {
  const auto at = out.find(key);
  if (at == std::string_view::npos) return {};
  auto v = out.substr(at + key.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v.substr(0, v.find_first_of(" ,\n"));
}

std::int64_t count(std::string_view out, std::string_view key) {
  const auto v = after(out, key);
  std::int64_t n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

}  // namespace

std::optional<Figures> DriveWrk(std::uint16_t port, const Target& t, int connections, int seconds) {
  if (std::getenv("PELLOMAR_BENCH_NO_WRK") != nullptr) return std::nullopt;
  if (!platform::ResolveProgram("wrk", std::getenv("PATH") ? std::getenv("PATH") : "")) return std::nullopt;
  char path[] = "/tmp/pellomar-wrk-XXXXXX.lua";
  const int fd = ::mkstemps(path, 4);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  {
    std::ofstream lua(path);
    lua << "wrk.method = " << luaText(t.method) << "\n";
    if (!t.body.empty()) {
      lua << "wrk.body = " << luaText(t.body) << "\n";
      lua << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    }
    if (!t.auth.empty()) lua << "wrk.headers[\"Authorization\"] = " << luaText(t.auth) << "\n";
  }
  std::string out;
  platform::ProcessSpec job;
  job.Program = "wrk";
  // Four client threads: enough to drive a bare server past 140,000 a second
  // here, leaving the rest of the cores to the server.
  job.Args = {"-t", "4", "-c", std::to_string(connections), "-d", std::to_string(seconds) + "s", "--latency",
              "-s", path, "http://127.0.0.1:" + std::to_string(port) + t.path};
  job.OnStdout = [&](std::string_view s) { out.append(s); };
  auto done = platform::RunProcess(Context::Background(), job);
  std::remove(path);
  if (!done || !done->Success()) {
    std::fprintf(stderr, "wrk failed: %s\n", done ? done->Stderr.c_str() : done.error().Message().c_str());
    return std::nullopt;
  }
  Figures f;
  const auto rps = after(out, "Requests/sec:");
  std::from_chars(rps.data(), rps.data() + rps.size(), f.rps);
  f.p99_ms = millis(after(out, " 99%"));
  // Every status outside 2xx and 3xx counts, and every socket error.
  f.errors = count(out, "Non-2xx or 3xx responses:");
  if (const auto at = out.find("Socket errors:"); at != std::string::npos) {
    const std::string_view line = std::string_view(out).substr(at, out.find('\n', at) - at);
    f.errors += count(line, "connect ") + count(line, "read ") + count(line, "write ") + count(line, "timeout ");
  }
  return f;
}

}  // namespace pellomar::bench
