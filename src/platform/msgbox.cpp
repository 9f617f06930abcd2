/*
 * Shows a box by running another program and waiting for it to exit, and builds the script that
 * does the same through PowerShell. ShowMessageBox picks the first of two programs found on the
 * search path and passes its command to runBox, which turns a failed run or a non-zero exit into
 * an error. When the chosen program fails, the other is not tried.
 */
#include "platform/msgbox.h"

#include <cstdlib>

#include "common/strings.h"
#include "platform/process.h"

namespace pellomar::platform {

std::string psEscape(std::string_view s) {
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool quoted = false;
    for (std::string_view q : kQuotes) {
      // Compares whole UTF-8 sequences, since the curly quotes take three bytes each; i then skips
      // the full quote. So it's becomes it''s.
      if (s.substr(i, q.size()) == q) {
        out += q;
        out += q;
        i += q.size();
        quoted = true;
        break;
      }
    }
    if (!quoted) out += s[i++];
  }
  return out;
}

std::string PowerShellMessageBoxScript(std::string_view title, std::string_view message) {
  return sprintf(
      "[System.Reflection.Assembly]::LoadWithPartialName('System.Windows.Forms') | Out-Null; "
      "[System.Windows.Forms.MessageBox]::Show('%s', '%s') | Out-Null",
      psEscape(message), psEscape(title));
}

#ifndef _WIN32

MessageBoxSetup MessageBoxSetupFromEnv() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset.
    return v != nullptr && *v != '\0';
  };
  return {set("DISPLAY") || set("WAYLAND_DISPLAY"), std::nullopt};
}

namespace {

Status runBox(const Context& ctx, const ProcessSpec& job) {
  auto exit = RunProcess(ctx, job);
  if (!exit) return Fail(exit.error());
  if (!exit->Success()) return Fail(sprintf("%s exited with status %d", job.Program, exit->ExitCode));
  return {};
}

}  // namespace

Status ShowMessageBox(const Context& ctx, const MessageBoxSetup& setup, std::string_view title,
                      std::string_view message) {
  const Error unavailable("desktop notifications unavailable", ErrorKind::kUnavailable);
  if (!setup.has_display) return Fail(unavailable);
  const std::string path = setup.search_path.value_or(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  ProcessSpec job;
  job.SearchPath = path;
  // zenity waits for the click; notify-send --wait for the notice's close.
  if (ResolveProgram("zenity", path)) {
    job.Program = "zenity";
    job.Args = {"--info", "--no-markup", "--title=" + std::string(title), "--text=" + std::string(message)};
    return runBox(ctx, job);
  }
  if (ResolveProgram("notify-send", path)) {
    // notify-send reads its body as markup.
    job.Program = "notify-send";
    // The -- keeps a title that starts with a dash from being read as an option.
    job.Args = {"--wait", "--app-name=Pellomar", "--", std::string(title), EscapeMarkup(message)};
    return runBox(ctx, job);
  }
  return Fail(unavailable);
}

#endif

}  // namespace pellomar::platform
