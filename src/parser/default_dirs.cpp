#include "parser/default_dirs.h"

#include "common/path.h"
#include "platform/appdata.h"
#include "platform/home.h"

namespace pellomar::parser {

namespace {
// An unknown home or application-data folder is not an error here; the
// caller enables a reader only when its folder exists.
std::string InHome(const char* name) { return path::Join({platform::HomeDir(), name}); }
std::string InAppData(const char* name) { return path::Join({platform::AppDataDir(), name}); }
}  // namespace

std::string DefaultDataDir() { return InHome(".claude"); }
std::string DefaultCodexDir() { return InHome(".codex"); }
std::string DefaultCursorDir() { return InHome(".cursor"); }
std::string DefaultAiderDir() { return InHome(".aider"); }
std::string DefaultClineDir() { return InAppData("Code"); }
std::string DefaultCopilotDir() { return InAppData("Code"); }
std::string DefaultWindsurfDir() { return InAppData("Windsurf"); }

}  // namespace pellomar::parser
