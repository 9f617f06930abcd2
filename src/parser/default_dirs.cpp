#include "parser/default_dirs.h"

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
}  // namespace

DataDirs DefaultDataDirs(const platform::UserEnvironment& env) {
  const std::string home = platform::HomeDir(env);
  const std::string appdata = platform::AppDataDir(env);
  return DataDirs{
      .claude = in(home, ".claude"),
      .codex = in(home, ".codex"),
      .cursor = in(home, ".cursor"),
      .aider = in(home, ".aider"),
      .cline = in(appdata, "Code"),
      .copilot = in(appdata, "Code"),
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
  addIfPresent(dirs.copilot, NewCopilotParser);
  addIfPresent(dirs.aider, NewAiderParser);
  addIfPresent(dirs.cline, NewClineParser);
  return readers;
}

}  // namespace pellomar::parser
