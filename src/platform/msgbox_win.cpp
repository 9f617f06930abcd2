// The Windows message box: a Windows Forms box from a PowerShell script.
#include <cstdlib>

#include "common/strings.h"
#include "platform/msgbox.h"
#include "platform/process.h"

namespace pellomar::platform {

MessageBoxSetup MessageBoxSetupFromEnv() { return {true, std::nullopt}; }

// The script's text goes as one argument after -Command, and the call returns once RunProcess
// does.
Status ShowMessageBox(const Context& ctx, const MessageBoxSetup& setup, std::string_view title,
                      std::string_view message) {
  ProcessSpec job;
  job.Program = "powershell";
  job.Args = {"-Command", PowerShellMessageBoxScript(title, message)};
  job.SearchPath = setup.search_path;
  auto exit = RunProcess(ctx, job);
  // No exit at all means RunProcess itself failed; a script that ran and failed has an exit, which
  // the next check turns into an error.
  if (!exit) return Fail(exit.error());
  if (!exit->Success()) return Fail(sprintf("powershell exited with status %d", exit->ExitCode));
  return {};
}

}  // namespace pellomar::platform
