// Where each tool keeps its data by default, worked out in this one place
// from the environment the composition root read. The four command-line
// tools live in the home folder; the three editor extensions in an editor's
// application folder (the one holding "User"), to which their readers append
// "User" themselves: Copilot and Cline in VS Code's and VS Code Insiders'.
// The command-line Cline keeps its data in the home folder too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parser/provider.h"
#include "platform/home.h"

namespace pellomar::parser {

// "" for a folder whose home or application-data folder is unknown.
struct DataDirs {
  std::string claude;  // ~/.claude
  std::string codex;   // ~/.codex
  std::string cursor;  // ~/.cursor
  std::string aider;   // ~/.aider
  // <application data>/Code and <application data>/Code - Insiders; none
  // when the application-data folder is unknown.
  std::vector<std::string> cline;
  std::string cline_cli;             // ~/.cline/data
  std::vector<std::string> copilot;  // as cline
  std::string windsurf;              // <application data>/Windsurf
};

DataDirs DefaultDataDirs(const platform::UserEnvironment& env);

// True when one of the folders is there ("" never is).
bool AnyExists(const std::vector<std::string>& dirs);

// The readers of those folders: Claude Code whenever its folder is known,
// each other tool only when one of its folders exists.
std::vector<std::shared_ptr<const Provider>> ReadersOf(const DataDirs& dirs);

}  // namespace pellomar::parser
