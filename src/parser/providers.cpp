/*
 * Picks the readers of a run by walking a fixed table and asking, for each entry, whether the
 * setting selects it and whether one of its folders exists. The reader passed in goes first and
 * skips the folder check. Table readers are made only once chosen, and the result may hold none,
 * which reads as an empty list.
 */
#include "parser/providers.h"

#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/aider.h"
#include "parser/cline.h"
#include "parser/codex.h"
#include "parser/copilot.h"
#include "parser/cursor.h"
#include "parser/windsurf.h"

namespace pellomar::parser {

namespace {

// `dirs` serves the folder check and the log only. `make` captures BuildProviders' arguments by
// reference, so an entry must not outlive that call.
struct FolderReader {
  const char* name;
  std::vector<std::string> dirs;  // where the tool may keep its data
  std::function<std::shared_ptr<const Provider>()> make;
};

// The folders as the log names them: those given, joined.
std::string named(const std::vector<std::string>& dirs) {
  std::vector<std::string> known;
  for (const std::string& d : dirs) {
    if (!d.empty()) known.push_back(d);
  }
  return Join(known, ", ");
}

}  // namespace

MultiProvider BuildProviders(std::string_view providers, std::shared_ptr<const Provider> claude, const DataDirs& dirs) {
  const bool autoAll = providers == "auto";
  const bool all = providers == "all";
  const std::vector<std::string_view> entries = Split(providers, ",");
  // Asked once per reader name, so "claude,claude" adds one reader and an entry that names none is
  // passed over.
  auto isNamed = [&](std::string_view name) {
    for (std::string_view e : entries) {
      if (TrimSpace(e) == name) return true;
    }
    return false;
  };

  std::vector<std::shared_ptr<const Provider>> readers;
  if (autoAll || all || isNamed("claude")) {
    readers.push_back(std::move(claude));
    log::Info("provider enabled", {{"name", "claude"}});
  }
  // Joined only for the folder check and the log; the reader itself gets the editor folders and
  // the command-line one apart.
  std::vector<std::string> cline = dirs.cline;
  cline.push_back(dirs.cline_cli);
  const FolderReader others[] = {
      {"openai-codex", {dirs.codex}, [&] { return NewCodexParser(dirs.codex); }},
      {"cursor", {dirs.cursor}, [&] { return NewCursorParser(dirs.cursor); }},
      {"windsurf", {dirs.windsurf}, [&] { return NewWindsurfParser(dirs.windsurf); }},
      {"copilot", dirs.copilot, [&] { return NewCopilotParser(dirs.copilot); }},
      {"aider", {dirs.aider}, [&] { return NewAiderParser(dirs.aider); }},
      {"cline", cline,
       [&] {
         return NewClineParser(ClineFolders{dirs.cline, dirs.cline_cli});
       }},
  };
  for (const FolderReader& r : others) {
    const bool requested = all || isNamed(r.name);
    if (!autoAll && !requested) continue;
    // An unknown folder ("") is as missing as one that is not there.
    std::vector<std::string> present;
    // `present` decides and is logged, but make() passes on the configured folders, missing ones
    // included.
    for (const std::string& d : r.dirs) {
      if (!d.empty() && path::Exists(d)) present.push_back(d);
    }
    if (!present.empty()) {
      readers.push_back(r.make());
      log::Info("provider enabled", {{"name", r.name}, {"dir", named(present)}});
    } else if (requested) {
      log::Warn(std::string(r.name) + " provider requested but directory not found", {{"dir", named(r.dirs)}});
    }
  }
  if (readers.empty()) {
    log::Warn("no reader selected by the providers setting", {{"providers", std::string(providers)}});
  }
  return MultiProvider(std::move(readers));
}

}  // namespace pellomar::parser
