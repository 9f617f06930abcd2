// The Windsurf reader ("windsurf"): the chat index that Windsurf keeps under
// "chat.ChatSessionStore.index" in its state databases (editor_state.h), one
// per workspace and one global, one Session per chat entry with messages;
// and the chat files of its chat panel (chat_sessions.h), one Session per
// chat.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parser/provider.h"

namespace pellomar::parser {

class WindsurfParser final : public Provider {
 public:
  // `data_dir` is Windsurf's application folder, the one that holds "User";
  // "" reads nothing. Not examined here.
  explicit WindsurfParser(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  std::string Name() const override { return "windsurf"; }
  // Workspace databases in name order, then the global one, then the chat
  // files. Absent data is no sessions and no error; a database or chat file
  // that cannot be read is logged and skipped; a cancelled read gives the
  // context's error.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;

 private:
  std::string data_dir_;
};

std::shared_ptr<WindsurfParser> NewWindsurfParser(std::string data_dir);

}  // namespace pellomar::parser
