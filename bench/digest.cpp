// digest DIR: the weekly digest over DIR's analysis (local form, with the
// engine) and over a made 50-member team dashboard, each with its formats.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/analysis.h"
#include "bench/commands.h"
#include "notify/digest.h"
#include "optimizer/optimizer.h"

namespace pellomar::bench {

namespace {

// The median wall time of 100 runs, in seconds.
template <typename F>
double medianSeconds(F&& run) {
  std::vector<double> s;
  for (int i = 0; i < 100; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // nth_element puts at index 50 the value a full sort would put there, which is all the median
  // needs. Of 100 samples that is the 51st smallest, the upper of the two middle ones.
  std::nth_element(s.begin(), s.begin() + 50, s.end());
  return s[50];
}

}  // namespace

int Digest(int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "usage: pellomar-bench digest DIR\n");
    return 2;
  }
  auto r = ReadAndAnalyse(argv[0]);
  if (!r) return 1;
  SystemClock clock;
  notify::DigestGenerator gen(clock, nullptr, nullptr, std::make_shared<optimizer::OptimizationEngine>());
  // Adds up the lengths of the formatted texts, and the check before the end reads it, so the
  // results of the timed calls are used. An encoding that fails counts as 0 bytes.
  std::size_t sink = 0;
  auto formats = [&](const notify::DigestData& d) {
    notify::SlackMessage m = notify::FormatSlackDigest(d);
    sink += notify::EncodeJson(m).value_or("").size();
    sink += notify::FormatEmailDigest(d).HTML.size() + notify::FormatTerminalDigest(d).size();
  };
  // The digest is generated anew in each run, so the figure covers generating and formatting
  // together.
  const double localSeconds = medianSeconds([&] { formats(gen.GenerateLocal(&r->analytics)); });

  db::TeamDashboard dash;
  dash.Team.Name = "Bench team";
  dash.Members.emplace();
  for (int i = 0; i < 50; ++i) {
    db::TeamMemberSummary m;
    m.Email = "member" + std::to_string(i) + "@example.com";
    // Every third member from 0 to 48, 17 of the 50, has no name, so the formats also meet members
    // with an email alone. Costs fall from 500 to 132.5 while sessions rise from 10 to 59, which
    // makes totals of 15,812.5 and 1,725.
    m.Name = i % 3 == 0 ? "" : "Member " + std::to_string(i);
    m.TotalCost = 500.0 - i * 7.5;
    m.TotalSessions = 10 + i;
    dash.TotalCost += m.TotalCost;
    dash.TotalSessions += m.TotalSessions;
    dash.Members->push_back(std::move(m));
  }
  const double teamSeconds = medianSeconds([&] { formats(gen.GenerateTeam(&dash)); });
  const notify::DigestData team = gen.GenerateTeam(&dash);
  const std::size_t slackBytes = notify::EncodeJson(notify::FormatSlackDigest(team)).value_or("").size();
  const std::size_t emailBytes = notify::FormatEmailDigest(team).HTML.size();

  JsonWriter w;
  w.BeginObject();
  w.Field("sessions", static_cast<std::int64_t>(r->read.sessions.size()));
  w.Field("localSeconds", localSeconds);
  w.Field("members", 50).Field("teamSeconds", teamSeconds);
  w.Field("slackBytes", slackBytes).Field("emailBytes", emailBytes);
  w.EndObject();
  if (sink == 0) std::fprintf(stderr, "nothing formatted\n");
  return PrintLast(w);
}

}  // namespace pellomar::bench
