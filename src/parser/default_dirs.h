// Where each tool keeps its data by default. The four command-line tools
// live in the home folder; the three editor extensions in an editor's
// application folder (the one holding "User"), to which their readers append
// "User" themselves.
#pragma once

#include <string>

namespace pellomar::parser {

std::string DefaultDataDir();     // ~/.claude
std::string DefaultCodexDir();    // ~/.codex
std::string DefaultCursorDir();   // ~/.cursor
std::string DefaultAiderDir();    // ~/.aider
std::string DefaultClineDir();    // <application data>/Code
std::string DefaultCopilotDir();  // <application data>/Code
std::string DefaultWindsurfDir(); // <application data>/Windsurf

}  // namespace pellomar::parser
