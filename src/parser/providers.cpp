#include "parser/providers.h"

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

using Make = std::shared_ptr<const Provider> (*)(const std::string&);

struct FolderReader {
  const char* name;
  const std::string& dir;
  Make make;
};

template <auto New>
std::shared_ptr<const Provider> make(const std::string& dir) {
  return New(dir);
}

}  // namespace

MultiProvider BuildProviders(std::string_view providers, std::shared_ptr<const Provider> claude, const DataDirs& dirs) {
  const bool autoAll = providers == "auto";
  const bool all = providers == "all";
  const std::vector<std::string_view> entries = Split(providers, ",");
  auto named = [&](std::string_view name) {
    for (std::string_view e : entries) {
      if (TrimSpace(e) == name) return true;
    }
    return false;
  };

  std::vector<std::shared_ptr<const Provider>> readers;
  if (autoAll || all || named("claude")) {
    readers.push_back(std::move(claude));
    log::Info("provider enabled", {{"name", "claude"}});
  }
  const FolderReader others[] = {
      {"openai-codex", dirs.codex, &make<NewCodexParser>},   {"cursor", dirs.cursor, &make<NewCursorParser>},
      {"windsurf", dirs.windsurf, &make<NewWindsurfParser>}, {"copilot", dirs.copilot, &make<NewCopilotParser>},
      {"aider", dirs.aider, &make<NewAiderParser>},          {"cline", dirs.cline, &make<NewClineParser>},
  };
  for (const FolderReader& r : others) {
    const bool requested = all || named(r.name);
    if (!autoAll && !requested) continue;
    // An unknown folder ("") is as missing as one that is not there.
    if (!r.dir.empty() && path::Exists(r.dir)) {
      readers.push_back(r.make(r.dir));
      log::Info("provider enabled", {{"name", r.name}, {"dir", r.dir}});
    } else if (requested) {
      log::Warn(std::string(r.name) + " provider requested but directory not found", {{"dir", r.dir}});
    }
  }
  if (readers.empty()) {
    log::Warn("no reader selected by the providers setting", {{"providers", std::string(providers)}});
  }
  return MultiProvider(std::move(readers));
}

}  // namespace pellomar::parser
