/*
 * Runs BuildProviders against scratch folders and compares both the chosen readers and the log it
 * writes. Each case creates the folders it names, builds the providers with a capture in place,
 * and turns the captured records into short strings that do not depend on the scratch path. The
 * whole list is compared, so an extra or missing line fails a case too.
 */
#include "parser/providers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/log_capture.h"
#include "parser/claude.h"
#include "parser/testing/files.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

// One log record as "LEVEL message dir" ("-" when it carries no dir).
std::vector<std::string> records(const log::MemoryHandler& mem, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : mem.Entries()) {
    std::string dir = e.Has("dir") ? e.Get("dir") : "-";
    // A record can hold several folders joined by commas, so each occurrence of the root is
    // replaced. The search goes on one character further, just past the "$" put in.
    for (std::size_t at = dir.find(root); at != std::string::npos; at = dir.find(root, at + 1)) {
      dir.replace(at, root.size(), "$");
    }
    // With no dir and a providers field of "cursor", the text ends in "- [cursor]".
    out.push_back(std::string(log::LevelName(e.level)) + " " + e.message + " " +
                  (e.message == "provider enabled" ? e.Get("name") + " " : "") + dir +
                  (e.Has("providers") ? " [" + e.Get("providers") + "]" : ""));
  }
  return out;
}

TEST(BuildProviders, SelectsReadersInTableOrder) {
  struct Case {
    const char* text;
    std::vector<const char*> present;  // folders below the scratch root
    std::vector<std::string> readers;
    std::vector<std::string> logs;
  };
  const std::string none = "WARN no reader selected by the providers setting - ";
  // "auto" and "all" are compared with the whole text, untrimmed. " auto" therefore fails that
  // test, and as a list entry it trims to "auto", which names no reader, so even an existing
  // folder is not used.
  const Case cases[] = {
      {"auto", {}, {"claude"}, {"INFO provider enabled claude -"}},
      {"auto",
       {"home/.codex", "appdata/Windsurf"},
       {"claude", "openai-codex", "windsurf"},
       {"INFO provider enabled claude -", "INFO provider enabled openai-codex $/home/.codex",
        "INFO provider enabled windsurf $/appdata/Windsurf"}},
      {"all",
       {"home/.codex", "appdata/Windsurf"},
       {"claude", "openai-codex", "windsurf"},
       {"INFO provider enabled claude -", "INFO provider enabled openai-codex $/home/.codex",
        "WARN cursor provider requested but directory not found $/home/.cursor",
        "INFO provider enabled windsurf $/appdata/Windsurf",
        "WARN copilot provider requested but directory not found $/appdata/Code, $/appdata/Code - Insiders",
        "WARN aider provider requested but directory not found $/home/.aider",
        "WARN cline provider requested but directory not found $/appdata/Code, $/appdata/Code - Insiders, "
        "$/home/.cline/data"}},
      // Either editor, or the command-line Cline, is enough.
      {"copilot,cline",
       {"appdata/Code - Insiders", "home/.cline/data"},
       {"copilot", "cline"},
       {"INFO provider enabled copilot $/appdata/Code - Insiders",
        "INFO provider enabled cline $/appdata/Code - Insiders, $/home/.cline/data"}},
      // The table's order, not the text's.
      {"cursor, claude",
       {},
       {"claude"},
       {"INFO provider enabled claude -", "WARN cursor provider requested but directory not found $/home/.cursor"}},
      {"cursor, claude",
       {"home/.cursor"},
       {"claude", "cursor"},
       {"INFO provider enabled claude -", "INFO provider enabled cursor $/home/.cursor"}},
      {"claude,claude", {}, {"claude"}, {"INFO provider enabled claude -"}},
      {" aider ,\tcline",
       {"home/.aider", "appdata/Code"},
       {"aider", "cline"},
       {"INFO provider enabled aider $/home/.aider", "INFO provider enabled cline $/appdata/Code"}},
      {"copilot", {"appdata/Code"}, {"copilot"}, {"INFO provider enabled copilot $/appdata/Code"}},
      // A setting that selects no reader is named in a warning.
      {"cursor",
       {"home/.codex"},
       {},
       {"WARN cursor provider requested but directory not found $/home/.cursor", none + "[cursor]"}},
      {"Claude", {"home/.codex"}, {}, {none + "[Claude]"}},
      {" auto", {"home/.codex"}, {}, {none + "[ auto]"}},
      {"none", {"home/.codex"}, {}, {none + "[none]"}},
      {"ALL", {}, {}, {none + "[ALL]"}},
      {"nothing,known", {}, {}, {none + "[nothing,known]"}},
      {"", {}, {}, {none + "[]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("providers \"") + c.text + "\"");
    // A new root per case, so folders made for one case cannot count as present in the next.
    TempDir root;
    for (const char* p : c.present) root.Mkdir(p);
    // Both bases lie under the root, which lets the expected logs write each folder with "$".
    const DataDirs dirs = DefaultDataDirs({.home = root.Path() + "/home", .appdata = root.Path() + "/appdata"});
    log::ScopedCapture capture;
    MultiProvider mp = BuildProviders(c.text, NewSessionParser(dirs.claude), dirs);
    EXPECT_EQ(mp.Providers(), c.readers);
    EXPECT_EQ(records(capture.Handler(), root.Path()), c.logs);
  }
}

TEST(BuildProviders, UnknownFoldersAreMissing) {
  log::ScopedCapture capture;
  // A default DataDirs gives empty folder names, which are not looked up on disk. The named reader
  // is requested and so warned about, and the one passed in is not used because the text does not
  // name it.
  MultiProvider mp = BuildProviders("openai-codex", NewSessionParser(".claude"), DataDirs{});
  EXPECT_TRUE(mp.Providers().empty());
  auto warned = capture.Handler().Find("openai-codex provider requested but directory not found");
  ASSERT_EQ(warned.size(), 1u);
  // Empty names are left out of the joined list, so "dir" is logged but blank.
  EXPECT_EQ(warned[0].Get("dir"), "");
}

}  // namespace
}  // namespace pellomar::parser
