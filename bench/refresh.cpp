// `refresh DIR`: the dashboard's store over a copy of the Claude Code data
// folder DIR: a full read, a refresh with nothing changed, one after one
// response appended to one log and one after a new session log, each
// refresh's analysis compared with a full read's, with the files and folders
// each refresh examined.
// `refresh DIR --profile`: the same refreshes without the comparisons, for
// `valgrind --tool=callgrind --collect-atstart=no`, which then collects the
// three refreshes only, one dump each.
// `refresh DIR --phases`: the same, with each refresh's phases ("analytics
// refresh phases", the reading's own among them) logged to stderr.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <nlohmann/json.hpp>

#include "analyzer/analyzer.h"
#include "api/analytics_store.h"
#include "bench/commands.h"
#include "common/context.h"
#include "common/log.h"
#include "common/path.h"
#include "parser/claude.h"
#include "parser/file_parts.h"

namespace pellomar::bench {

namespace {

namespace fs = std::filesystem;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's CPU time so far, every thread's, user and system: on a busy
// machine it holds better than the wall time.
double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::string encode(const analyzer::Analytics& a) {
  auto json = analyzer::EncodeJson(a);
  return json ? *json : "encoding failed: " + json.error().Message();
}

// A full read's analysis, made in a child process so that its memory stays
// out of the store's peak.
std::string fullReadJson(const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto sessions = parser::SessionParser(dir).ParseAll(Context::Background());
    const analyzer::SessionAnalyzer an(std::make_shared<const analyzer::CostCalculator>());
    std::string out = sessions ? encode(an.Analyze(Context::Background(), *sessions)) : "read failed";
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The first main log (not a sub-agent's) below projects/ and its session id.
bool pickLog(const std::string& data, std::string& log, std::string& session) {
  for (const auto& e : fs::recursive_directory_iterator(fs::path(data) / "projects")) {
    const std::string p = e.path().string();
    if (!e.is_regular_file() || e.path().extension() != ".jsonl" || parser::isSubagentLog(p) ||
        e.path().filename().string().starts_with("agent-")) {
      continue;
    }
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("sessionId") && j["sessionId"].is_string()) {
        log = p;
        session = j["sessionId"].get<std::string>();
        return true;
      }
    }
  }
  return false;
}

std::string response(const std::string& session, const std::string& id) {
  nlohmann::json j = {{"type", "assistant"},
                      {"sessionId", session},
                      {"timestamp", "2026-01-02T03:04:05.000Z"},
                      {"requestId", "req_" + id},
                      {"message",
                       {{"id", "msg_" + id},
                        {"model", "claude-sonnet-4-5-20250929"},
                        {"role", "assistant"},
                        {"usage", {{"input_tokens", 12}, {"output_tokens", 34}, {"cache_read_input_tokens", 56}}},
                        {"content", nlohmann::json::array({{{"type", "text"}, {"text", "done"}}})}}}};
  return j.dump() + "\n";
}

}  // namespace

int Refresh(int argc, char** argv) {
  const bool profile = argc == 2 && std::string_view(argv[1]) == "--profile";
  const bool phases = argc == 2 && std::string_view(argv[1]) == "--phases";
  if (argc != 1 && !profile && !phases) {
    std::fprintf(stderr, "usage: pellomar-bench refresh DIR [--profile | --phases]\n");
    return 2;
  }
  if (phases) log::SetHandler(std::make_shared<log::LineHandler>(log::Format::kText, stderr, log::Level::kDebug));
  const fs::path tmp = fs::temp_directory_path() / ("pellomar-refresh-" + std::to_string(::getpid()));
  const std::string data = (tmp / "claude").string();
  std::error_code ec;
  fs::create_directories(tmp, ec);
  fs::copy(argv[0], data, fs::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "copying %s: %s\n", argv[0], ec.message().c_str());
    return 1;
  }
  std::string log, session;
  if (!pickLog(data, log, session)) {
    std::fprintf(stderr, "no session log below %s/projects\n", argv[0]);
    fs::remove_all(tmp, ec);
    return 1;
  }
  // Files changed within the last tick are read again: let the copy settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto source = std::make_shared<const parser::MultiProvider>(
      std::vector<std::shared_ptr<const parser::Provider>>{std::make_shared<parser::SessionParser>(data)});
  api::AnalyticsStore store(source, analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()));
  bool identical = true;
  bool ok = true;
  std::uint64_t examined = 0;
  double cpu = 0;
  int steps = 0;
  auto step = [&] {
    const bool collect = profile && steps++ > 0;
    const std::uint64_t before = parser::FilesExamined();
    if (collect) CALLGRIND_TOGGLE_COLLECT;
    const double cpu_before = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    ok = ok && store.Refresh(Context::Background()).has_value();
    double took = secondsSince(start);
    cpu = cpuSeconds() - cpu_before;
    if (collect) {
      CALLGRIND_TOGGLE_COLLECT;
      CALLGRIND_DUMP_STATS_AT("refresh");
    }
    examined = parser::FilesExamined() - before;
    if (profile) return took;
    auto analytics = store.Analytics();
    identical = identical && analytics != nullptr && encode(*analytics) == fullReadJson(data);
    return took;
  };
  const double full = step();
  const double unchanged = step();
  const std::uint64_t unchanged_examined = examined;
  const double unchanged_cpu = cpu;
  { std::ofstream(log, std::ios::app) << response(session, "benchappend01"); }
  const double append = step();
  const std::uint64_t append_examined = examined;
  const double append_cpu = cpu;
  {
    const std::string fresh = "0badcafe-0000-4000-8000-000000000001";
    std::ofstream(path::Join({fs::path(log).parent_path().string(), fresh + ".jsonl"}))
        << response(fresh, "benchnew01");
  }
  const double newFile = step();
  const std::uint64_t new_file_examined = examined;
  const double new_file_cpu = cpu;
  fs::remove_all(tmp, ec);
  if (!ok) {
    std::fprintf(stderr, "a refresh failed\n");
    return 1;
  }

  JsonWriter w;
  w.BeginObject();
  w.Field("fullSeconds", full);
  w.Field("unchangedSeconds", unchanged);
  w.Field("appendSeconds", append);
  w.Field("newFileSeconds", newFile);
  w.Field("unchangedCpuSeconds", unchanged_cpu);
  w.Field("appendCpuSeconds", append_cpu);
  w.Field("newFileCpuSeconds", new_file_cpu);
  // Files and folders stat'ed or listed by each refresh.
  w.Field("unchangedExamined", unchanged_examined);
  w.Field("appendExamined", append_examined);
  w.Field("newFileExamined", new_file_examined);
  if (!profile) w.Field("identical", identical);
  w.Field("peakRssMB", PeakRssMB());
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
