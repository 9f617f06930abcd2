/*
 * Runs the external wrk program against a port on this machine and turns its text report into
 * Figures. Wrk builds the arguments, collects standard output piece by piece, and parses it only
 * once the program has exited with success; the two helpers read a latency and the error counts
 * from that text.
 */
#include "bench/wrk.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/context.h"
#include "common/strings.h"
#include "platform/process.h"

namespace pellomar::bench {

namespace {

// wrk's threads: enough to keep 64 connections busy, few enough to leave
// the server its cores.
constexpr int kThreads = 4;

// "1.23ms", "850.00us", "1.02s" as milliseconds.
double durationMs(std::string_view text) {
  double scale = 1;
  // The two-letter units are tested first, because "us" and "ms" also end in "s". "850.00us" gives
  // 0.85 and "1.02s" gives 1020.
  if (text.ends_with("us")) {
    scale = 0.001;
    text.remove_suffix(2);
  } else if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    scale = 1000;
    text.remove_suffix(1);
  }
  return std::strtod(std::string(text).c_str(), nullptr) * scale;
}

// The numbers after `key` on its line, summed (the socket error counts).
std::int64_t countsAfter(std::string_view out, std::string_view key) {
  const auto at = out.find(key);
  // wrk prints its error lines only when there were errors, so a missing key means 0.
  if (at == std::string_view::npos) return 0;
  std::string_view line = out.substr(at + key.size());
  line = line.substr(0, line.find('\n'));
  // "connect 0, read 3, write 0, timeout 2" adds up to 5; everything between the digits is
  // skipped.
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), n);
    sum += n;
    i = static_cast<std::size_t>(end - line.data());
  }
  return sum;
}

}  // namespace

Result<Figures> Wrk(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers,
                    int connections, int seconds) {
  platform::ProcessSpec job;
  job.Program = "wrk";
  job.Args = {"-t", std::to_string(kThreads),      "-c",       std::to_string(connections),
              "-d", std::to_string(seconds) + "s", "--latency"};
  for (const std::string& h : headers) job.Args.insert(job.Args.end(), {"-H", h});
  job.Args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  std::string out;
  job.OnStdout = [&](std::string_view piece) { out.append(piece); };
  const double cpu = CpuSeconds();
  auto exit = platform::RunProcess(Context::Background(), job);
  const double used = CpuSeconds() - cpu;
  if (!exit) return Fail(Wrap("running wrk (apt-get install wrk)", exit.error()));
  if (!exit->Success()) return Fail(Error("wrk failed: " + exit->Stderr));

  Figures f;
  const auto rps = out.find("Requests/sec:");
  const auto p99 = out.find(" 99%");
  if (rps == std::string::npos || p99 == std::string::npos) return Fail(Error("unexpected wrk output: " + out));
  // 13 is the length of "Requests/sec:"; strtod skips the blanks after it.
  f.rps = std::strtod(out.c_str() + rps + 13, nullptr);
  std::string_view tail = std::string_view(out).substr(p99 + 4);
  tail = TrimSpace(tail.substr(0, tail.find('\n')));
  f.p99_ms = durationMs(tail);
  f.errors = countsAfter(out, "Non-2xx or 3xx responses:") + countsAfter(out, "Socket errors:");
  // CPU time per request in microseconds: 2 s used at 10000 requests a second for 10 s is 2e6 /
  // 100000 = 20. A rate of 0 would divide by zero, so the figure then keeps its default.
  if (f.rps > 0) f.cpu_us = used * 1e6 / (f.rps * seconds);
  return f;
}

}  // namespace pellomar::bench
