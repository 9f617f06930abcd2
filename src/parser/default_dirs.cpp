#include "parser/default_dirs.h"

#include <algorithm>

#include "common/path.h"
#include "parser/aider.h"
#include "parser/claude.h"
#include "parser/cline.h"
#include "parser/codex.h"
#include "parser/copilot.h"
#include "parser/cursor.h"
#include "parser/windsurf.h"
#include "platform/appdata.h"

namespace pellomar::parser {

namespace {
// An unknown base gives no folder rather than one relative to wherever the
// program was started.
std::string in(const std::string& base, const char* name) { return base.empty() ? "" : path::Join({base, name}); }

// The editors Copilot and Cline are read from: VS Code, then its Insiders
// build, which keeps the same store beside it.
std::vector<std::string> editors(const std::string& appdata) {
  if (appdata.empty()) return {};
  return {path::Join({appdata, "Code"}), path::Join({appdata, "Code - Insiders"})};
}
}  // namespace

bool AnyExists(const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [](const std::string& d) { return !d.empty() && path::IsDir(d); });
}

DataDirs DefaultDataDirs(const platform::UserEnvironment& env) {
  const std::string home = platform::HomeDir(env);
  const std::string appdata = platform::AppDataDir(env);
  return DataDirs{
      .claude = in(home, ".claude"),
      .codex = in(home, ".codex"),
      .cursor = in(home, ".cursor"),
      .aider = in(home, ".aider"),
      .cline = editors(appdata),
      .cline_cli = home.empty() ? "" : path::Join({home, ".cline", "data"}),
      .copilot = editors(appdata),
      .windsurf = in(appdata, "Windsurf"),
  };
}

std::vector<std::shared_ptr<const Provider>> ReadersOf(const DataDirs& dirs) {
  std::vector<std::shared_ptr<const Provider>> readers;
  // Claude Code is read even without its folder: the reader says so.
  if (!dirs.claude.empty()) readers.push_back(NewSessionParser(dirs.claude));
  auto addIfPresent = [&](const std::string& dir, auto make) {
    if (!dir.empty() && path::IsDir(dir)) readers.push_back(make(dir));
  };
  addIfPresent(dirs.codex, NewCodexParser);
  addIfPresent(dirs.cursor, NewCursorParser);
  addIfPresent(dirs.windsurf, NewWindsurfParser);
  if (AnyExists(dirs.copilot)) readers.push_back(NewCopilotParser(dirs.copilot));
  addIfPresent(dirs.aider, NewAiderParser);
  if (AnyExists(dirs.cline) || AnyExists({dirs.cline_cli})) {
    readers.push_back(NewClineParser(ClineFolders{dirs.cline, dirs.cline_cli}));
  }
  return readers;
}

}  // namespace pellomar::parser
