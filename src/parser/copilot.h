// The GitHub Copilot chat reader ("copilot"): the chat index that the
// extensions "github.copilot" and "github.copilot-chat" keep in an editor's
// state databases (editor_state.h), one Session per chat entry; and the chat
// files of the editor's chat panel (chat_sessions.h), one Session per chat.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parser/provider.h"

namespace pellomar::parser {

class CopilotParser final : public Provider {
 public:
  // `data_dirs` are editors' application folders, each the one that holds
  // "User" (such as "Code" and "Code - Insiders" in the application-data
  // folder), read in order; "" reads nothing. Not examined here.
  explicit CopilotParser(std::vector<std::string> data_dirs) : data_dirs_(std::move(data_dirs)) {}

  std::string Name() const override { return "copilot"; }
  // Absent data is no sessions and no error. A database that cannot be read
  // is logged and skipped; a cancelled read gives the context's error.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;

 private:
  std::vector<std::string> data_dirs_;
};

// The reader of one editor's application folder.
std::shared_ptr<CopilotParser> NewCopilotParser(std::string data_dir);
std::shared_ptr<CopilotParser> NewCopilotParser(std::vector<std::string> data_dirs);

}  // namespace pellomar::parser
