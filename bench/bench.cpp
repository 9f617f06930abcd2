// pellomar-bench: measures the hot paths on large data sets, by hand.
// Each command prints, as its last line, one JSON object of figures.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bench/commands.h"

namespace {

// Ties a command's spelling to its function. Both the lookup and the usage text are driven by
// these rows, so a new command needs its function declared in bench/commands.h and one row here,
// with no change to main.
struct Command {
  // Compared whole and case-sensitively with the first argument. bench/allocator.cpp compares that
  // argument with \"cloud\", \"team\", \"burst\" and \"store\" on its own, so renaming one of
  // those rows means changing the list there too; otherwise the choice of huge pages for it falls
  // back to the environment.
  const char* name;
  // Printed as it stands after two blanks, so it has to repeat the command's name itself.
  const char* usage;
  // Gets only what follows the command's name, so argv[0] is the first real argument and not a
  // program name. The result becomes the exit status of the process.
  int (*run)(int argc, char** argv);
};

// One row per command; each lives in its own file.
constexpr Command kCommands[] = {
    {"claude", "claude DIR        read the Claude Code data folder DIR", pellomar::bench::Claude},
    {"gen-claude", "gen-claude SRC DST MB   replicate Claude Code data SRC into DST up to MB megabytes",
     pellomar::bench::GenClaude},
    {"analyze", "analyze DIR       read DIR as claude does, analyse and encode the analytics",
     pellomar::bench::Analyze},
    {"home", "home HOME         every reader the dashboard builds for HOME, analysed, with the runs' spend",
     pellomar::bench::Home},
    {"optimize", "optimize DIR [--out FILE] [--apply PROJECT]   analyse DIR, time the recommendations, apply them",
     pellomar::bench::Optimize},
    {"refresh",
     "refresh DIR       the store over a copy of DIR: full read, unchanged, one response appended, one new log "
     "(--phases: each refresh's phases on stderr)",
     pellomar::bench::Refresh},
    {"codex", "codex DIR         read the Codex CLI data folder DIR (it holds \"sessions\")", pellomar::bench::Codex},
    {"store", "store             the team store on the server in DATABASE_URL (a database of its own)",
     pellomar::bench::Store},
    {"spend", "spend [N]         forecast, provider comparison and budgets over N made sessions (50000)",
     pellomar::bench::Spend},
    {"limits",
     "limits DIR [--claude-base URL --claude-token-file FILE --ca-file FILE]   the usage-limit checks over "
     "DIR/.codex and DIR/.cursor, one cold full check and one forecast",
     pellomar::bench::Limits},
    {"roi", "roi DIR           return on spend over the repositories and sessions make_roi_repos.py made in DIR",
     pellomar::bench::Roi},
    {"report", "report DIR OUT    analyse DIR, time both PDF reports, write them into OUT", pellomar::bench::Report},
    {"cloud",
     "cloud [--connections N] [--seconds S] [--rounds R] [--only ROUTES]   the cloud face's routes on 127.0.0.1 over "
     "DATABASE_URL, each alternating with Boost.Beast in R rounds of S s (5 of 2)",
     pellomar::bench::Cloud},
    {"copies",
     "copies [--copies N] [--members M] [--per-member K] [--seconds S] [--connections C] [--rounds R] "
     "[--max-conns P]   pushes and a token GET through 1 and N copies of the cloud face over one DATABASE_URL",
     pellomar::bench::Copies},
    {"team",
     "team [N | --members N] [--days D] [--seconds S] [--reuse NAME] [--views LIST] [--small-history] [--push]   "
     "pushes with "
     "budget checks and the team views over DATABASE_URL",
     pellomar::bench::Team},
    {"burst", "burst [--keys K] [--pushes P]   K sync keys push P snapshots each at the real quota; what was stored",
     pellomar::bench::Burst},
    {"buckets",
     "buckets [--calls N] [--threads T]   the shared rate limits' statement over DATABASE_URL, mean per call",
     pellomar::bench::Buckets},
    {"digest", "digest DIR        the weekly digest of DIR's analysis and of a 50-member team, with its formats",
     pellomar::bench::Digest},
    {"webhooks", "webhooks [N [CONC]]   N webhook deliveries to a loopback TLS server, CONC at once (1000, 8)",
     pellomar::bench::Webhooks},
    {"mail", "mail TO PDF [NAME]   one mail with PDF attached, SMTP_* settings from the environment",
     pellomar::bench::Mail},
    {"dashboard", "dashboard HOME    the real pellomar on HOME: listen, first load, warm answers, stop, memory",
     pellomar::bench::Dashboard},
    {"api",
     "api HOME [--connections N] [--seconds S] [--rounds R] [--route PATH]   the real pellomar on HOME: wrk on each "
     "read route (64 connections) alternating with Boost.Beast sending its answer, R rounds of S s (5 of 2), then "
     "the export",
     pellomar::bench::API},
};

}  // namespace

// Runs at most one command per process, so the figures of one bench aren't affected by another
// having run before it.
int main(int argc, char** argv) {
  if (argc >= 2) {
    // The first row that matches wins; a second row with the same name would never be reached.
    for (const auto& c : kCommands) {
      // The string_view makes this a comparison of characters; two bare char pointers would
      // compare addresses. For `pellomar-bench claude DIR` argc is 3, so the command sees argc 1
      // and argv[0] \"DIR\". With no further arguments it sees argc 0, and argv[0] is then the
      // closing null pointer, so a command must check argc first.
      if (std::string_view(argv[1]) == c.name) return c.run(argc - 2, argv + 2);
    }
  }
  // Reached without a command or with an unknown one. The list goes to standard error, which keeps
  // standard output free for the JSON line that scripts read.
  std::fprintf(stderr, "usage: pellomar-bench COMMAND ARGS\n");
  for (const auto& c : kCommands) std::fprintf(stderr, "  %s\n", c.usage);
  // The same status the commands return for wrong arguments, distinct from the 1 of a run that
  // failed.
  return 2;
}
