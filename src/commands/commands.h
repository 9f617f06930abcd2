// The command-line commands other than the dashboard. Each takes what it
// needs (its arguments, the environment main read once, its streams, the
// settings folder) and returns the exit status, so that tests run them in
// the process.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "parser/default_dirs.h"
#include "platform/home.h"

namespace pellomar::commands {

// The process's environment as main read it at start.
struct Environment {
  platform::UserEnvironment user;
  std::map<std::string, std::string, std::less<>> vars;
  // The variable's value; "" when unset.
  std::string Get(std::string_view name) const;
};

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // The descriptor behind `in` when it may be a terminal, so that a secret
  // answer can be read without echo; -1 for none.
  int in_fd = -1;
  // Whether `out` is a terminal, which colour codes are for.
  bool out_is_terminal = false;
};

// The next line of input without leading and trailing white space (Unicode
// white space included); what is left at the end of input, maybe "".
std::string ReadLine(std::istream& in);

// "Claude Code", "OpenAI Codex CLI", "Cursor IDE", in that order, for the
// folders that exist.
std::vector<std::string> DetectProviders(const parser::DataDirs& dirs);

int PrintHelp(std::ostream& out, const std::string& settings_dir);
int PrintConfig(std::ostream& out, const std::string& settings_dir);
// `dirs` for the tool detection.
int RunSetup(Streams io, const parser::DataDirs& dirs, const std::string& settings_dir);
// args: the arguments after the program name ("join", the invite code, ...).
int RunJoin(const std::vector<std::string>& args, Streams io, const std::string& settings_dir);

// The key as the config command shows it: never whole.
std::string MaskKey(std::string_view key);

}  // namespace pellomar::commands
