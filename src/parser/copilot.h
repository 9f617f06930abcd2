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
  // `data_dir` is an editor's application folder, the one that holds "User"
  // (such as "Code" in the application-data folder); "" reads nothing. Not
  // examined here.
  explicit CopilotParser(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  std::string Name() const override { return "copilot"; }
  // Absent data is no sessions and no error. A database that cannot be read
  // is logged and skipped; a cancelled read gives the context's error.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;

 private:
  std::string data_dir_;
};

std::shared_ptr<CopilotParser> NewCopilotParser(std::string data_dir);

}  // namespace pellomar::parser
