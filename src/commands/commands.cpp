/*
 * Runs the help, config, setup and join commands on the streams and settings folder the caller
 * hands in. Setup and join load the current settings, ask their questions through ReadLine, and
 * only then change the file, in one config::UpdateIn call that sets the fields the answers cover.
 * An answer that cannot be used falls back to a default or to the value on file; no question is
 * asked twice. The status is 0 when the command did its work and 1 for a missing invite code or a
 * failed save.
 */
#include "commands/commands.h"

#include <charconv>
#include <cstdint>

#include "commands/terminal.h"
#include "common/path.h"
#include "common/strings.h"
#include "config/config.h"
#include "pellomar/build_info.h"

namespace pellomar::commands {

std::string Environment::Get(std::string_view name) const {
  // The map's transparent std::less<> lets find take the string_view without building a string
  // first.
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

namespace {

std::string configPath(const std::string& dir) { return path::Join({dir, "config.json"}); }

// Length of the white-space character at the start of s (ASCII or one of
// Unicode's multi-byte spaces), 0 when there is none.
std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // The range from '\t' to '\r' is tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // In UTF-8 the first two take two bytes and the others three. spaceBefore relies on three being
  // the longest.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (spaceAt(tail) == n) return n;
  }
  return 0;
}

// Both loops end on an empty view, for which spaceAt and spaceBefore give 0, so input of nothing
// but spaces comes back as "".
std::string trimUnicodeSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = spaceBefore(s)) s.remove_suffix(n);
  return std::string(s);
}

// One row of the plan menu: the answer that picks it, the text printed for it, and the plan name
// and cost that setup saves.
struct PlanChoice {
  std::string_view answer;
  std::string_view line;
  std::string_view plan;
  double cost;
};

// kGroups names these rows by index and choosePlan falls back to the first one, so a row added or
// moved here needs the indexes there checked, and the number inside its text kept equal to its
// answer.
constexpr PlanChoice kPlans[] = {
    {"1", "   1) Max 5x ($100/mo)   — Claude Max", "max5x", 100},
    {"2", "   2) Max 20x ($200/mo)  — Claude Max higher tier", "max20x", 200},
    {"3", "   3) Pro ($20/mo)        — Claude Pro", "pro", 20},
    {"4", "   4) Team ($30/seat/mo)  — Claude Team", "team", 30},
    {"5", "   5) Plus ($20/mo)       — ChatGPT Plus", "plus", 20},
    {"6", "   6) Pro ($200/mo)       — ChatGPT Pro", "chatgpt-pro", 200},
    {"7", "   7) Team ($25/seat/mo)  — ChatGPT Team", "openai-team", 25},
    {"8", "   8) Pro ($20/mo)        — Cursor Pro", "cursor-pro", 20},
    {"9", "   9) Business ($40/seat) — Cursor Business", "cursor-business", 40},
    {"10", "  10) API (pay-per-token) — Direct API usage", "api", 0},
    {"11", "  11) Free               — Free tier", "free", 0},
    {"12", "  12) Enterprise         — Custom pricing", "enterprise", 0},
};

// Both ends are included: 4 and 6 print the three rows answered by "5", "6" and "7".
struct MenuGroup {
  std::string_view heading;
  std::size_t first, last;  // indexes into kPlans
};
constexpr MenuGroup kGroups[] = {
    {"  Anthropic Claude:", 0, 3}, {"  OpenAI ChatGPT:", 4, 6}, {"  Cursor:", 7, 8}, {"  Other:", 9, 11}};

// Compares text, not numbers, so "01" matches nothing. An empty or unknown answer gives the first
// row, which is the default the prompt shows. The reference is into a constant table and stays
// valid.
const PlanChoice& choosePlan(std::string_view answer) {
  for (const PlanChoice& p : kPlans) {
    if (p.answer == answer) return p;
  }
  return kPlans[0];
}

// A port answer that can be used: a decimal number from 1 to 65535. Larger
// numbers would be saved and then break every later start.
std::optional<int> portAnswer(std::string_view s) {
  // std::from_chars accepts no plus sign, so one is dropped to let "+9000" through. A lone "+"
  // leaves s empty and is refused below.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // For "9000x" from_chars reports no error and stops at the x; only the comparison with the end
  // refuses it. A number too large for 64 bits is refused through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

int saveFailed(std::ostream& out, const Error& err) {
  out << "  ✗ Failed to save config: " << err.Message() << "\n";
  return 1;
}

// The defaults are filled in on this copy only. Nothing is written back, so showing the settings
// does not create a file.
config::Config loadWithDefaults(const std::string& dir) {
  config::Config cfg = config::LoadFrom(dir);
  cfg.Defaults();
  return cfg;
}

}  // namespace

// At the end of input getline leaves line empty, so a missing answer looks like a blank one and
// the callers' defaults apply. The carriage return of a "\r\n" ending goes with the trimming.
std::string ReadLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // A read failure counts as the end of input: the answer is what came.
  if (in.fail() && !in.eof()) in.clear();
  return trimUnicodeSpace(line);
}

std::vector<std::string> DetectProviders(const parser::DataDirs& dirs) {
  std::vector<std::string> found;
  // An empty path counts as absent without asking the file system.
  auto present = [](const std::string& dir) { return !dir.empty() && path::Exists(dir); };
  if (present(dirs.claude)) found.emplace_back("Claude Code");
  if (present(dirs.codex)) found.emplace_back("OpenAI Codex CLI");
  if (present(dirs.cursor)) found.emplace_back("Cursor IDE");
  return found;
}

int PrintHelp(std::ostream& out, const std::string& settings_dir) {
  out << "Pellomar v" << build::kVersion << " — AI usage analytics dashboard\n"
      << "\n"
      << "Usage:\n"
      << "  pellomar              Launch dashboard (auto-opens browser)\n"
      << "  pellomar setup        Interactive first-time setup\n"
      << "  pellomar join <code>  Join a team with an invite code\n"
      << "  pellomar digest       Print weekly AI spend digest\n"
      << "  pellomar digest --send  Send digest to Slack\n"
      << "  pellomar config       Show current configuration\n"
      << "  pellomar version      Print version\n"
      << "\n"
      << "Environment variables:\n"
      << "  PELLOMAR_SYNC_KEY          Sync key for team metrics sync (overrides config)\n"
      << "  PORT                       Dashboard port (overrides config)\n"
      << "  DATABASE_URL               PostgreSQL URL (enables auth, teams)\n"
      << "  JWT_SECRET                 JWT signing key (required with DATABASE_URL)\n"
      << "  GA_MEASUREMENT_ID          Google Analytics 4 measurement ID\n"
      << "\n"
      << "Config: " << configPath(settings_dir) << "\n";
  return 0;
}

// Shows at most eight characters, and only when five or more stay hidden: the 13 of
// "abcdefghijklm" become "abcd...jklm".
std::string MaskKey(std::string_view key) {
  if (key.empty()) return "(none)";
  // Both ends of a short key would be most of it.
  if (key.size() <= 12) return "(set)";
  return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
}

// Takes no environment, so a variable that overrides a setting does not show here.
int PrintConfig(std::ostream& out, const std::string& settings_dir) {
  const config::Config cfg = loadWithDefaults(settings_dir);
  out << "\n  Current Configuration\n"
      << "  ═════════════════════\n"
      << "  Config file: " << configPath(settings_dir) << "\n"
      << "  Port:        " << cfg.Port << "\n"
      << "  Plan:        " << cfg.Plan << "\n"
      << "  Sync key:    " << MaskKey(cfg.SyncKey) << "\n"
      << "  Providers:   " << cfg.Providers << "\n"
      << "  Team sync:   " << (cfg.TeamSync ? "true" : "false") << "\n"
      << "\n";
  return 0;
}

int RunSetup(Streams io, const parser::DataDirs& dirs, const std::string& settings_dir) {
  // Used only for the port shown in the prompt. The save works on the record that UpdateIn hands
  // over, not on this copy.
  const config::Config current = loadWithDefaults(settings_dir);
  std::ostream& out = io.out;
  out << "\n  Pellomar Setup\n  ═══════════════════\n\n  Detecting AI tools...\n";
  const std::vector<std::string> found = DetectProviders(dirs);
  for (const std::string& name : found) out << "  ✓ Found " << name << "\n";
  if (found.empty()) out << "  ⚠ No AI tools detected. Make sure Claude Code, Cursor, or Codex CLI is installed.\n";

  out << "\n  What's your AI subscription plan?\n\n";
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    if (g > 0) out << "\n";
    out << kGroups[g].heading << "\n";
    for (std::size_t i = kGroups[g].first; i <= kGroups[g].last; ++i) out << kPlans[i].line << "\n";
  }
  // The prompt has no line break, so without the flush it could stay in the buffer while the read
  // waits.
  out << "\n  Choice [1]: " << std::flush;
  const PlanChoice& plan = choosePlan(ReadLine(io.in));

  out << "\n  Dashboard port [" << current.Port << "]: " << std::flush;
  const std::optional<int> port = portAnswer(ReadLine(io.in));
  out << "\n";

  Status saved = config::UpdateIn(settings_dir, [&](config::Config& cfg) -> Status {
    // The defaults come first so that the answers are written over them.
    cfg.Defaults();
    cfg.Plan = plan.plan;
    cfg.PlanCost = plan.cost;
    // Without a usable answer the port on file stays: "nope" at a prompt showing 9100 keeps 9100.
    if (port) cfg.Port = *port;
    return {};
  });
  if (!saved) return saveFailed(out, saved.error());
  out << "  ✓ Config saved to " << configPath(settings_dir) << "\n\n"
      << "  You're all set! Run `pellomar` to launch your dashboard.\n\n";
  return 0;
}

int RunJoin(const std::vector<std::string>& args, Streams io, const std::string& settings_dir) {
  std::ostream& out = io.out;
  // args[0] is the command's own name. The check comes before any prompt or file access, so a call
  // without a code changes nothing.
  if (args.size() < 2) {
    out << "Usage: pellomar join <team-invite-code>\n";
    return 1;
  }
  const std::string& code = args[1];
  const config::Config current = loadWithDefaults(settings_dir);
  std::string key;
  if (current.SyncKey.empty()) {
    out << "\n  Join Team\n  ═════════\n\n"
        << "  Your team admin shared an invite code. You'll need a sync key to sync metrics.\n";
    {
      // The key is a secret: not shown as it is typed on a terminal. Off
      // before the prompt, so nothing typed at the prompt can show.
      EchoOff quiet(io.in_fd);
      out << "  Sync key: " << std::flush;
      key = ReadLine(io.in);
    }
    // The block above has ended and quiet with it, so its effect covers the prompt and the reading
    // of the key, nothing later.
    out << "\n";
  }
  Status saved = config::UpdateIn(settings_dir, [&](config::Config& cfg) -> Status {
    cfg.Defaults();
    // Stored exactly as given; unlike the answers read by ReadLine, the code is not trimmed.
    cfg.TeamCode = code;
    cfg.TeamSync = true;
    // Tests the record being saved, not current: a key that reached the file while the prompt
    // waited is kept. With an empty answer the join still succeeds, with no key stored.
    if (cfg.SyncKey.empty() && !key.empty()) cfg.SyncKey = key;
    return {};
  });
  if (!saved) return saveFailed(out, saved.error());
  out << "  ✓ Team sync configured. Metrics will sync automatically when you run `pellomar`.\n\n";
  return 0;
}

}  // namespace pellomar::commands
