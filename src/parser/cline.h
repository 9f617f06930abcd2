// The Cline and Roo Code reader ("cline"): the task folders that the Cline
// extension and the two Roo Code extensions keep in an editor's global
// storage, one session per task folder. A task's say/ask entries are read
// from "ui_messages.json" (what the extensions write today) or, without it,
// from "api_conversation_history.json"; the request entries carry the
// tokens and the model. Entries of the conversation history ("role",
// "content", "metrics") are read too: a message each, with their tokens.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parser/provider.h"

namespace pellomar::parser {

// Global-storage folder names searched, in order: Cline, then Roo Code under
// its two names.
inline constexpr std::string_view kClineExtensionIDs[] = {"saoudrizwan.claude-dev", "rooveterinaryinc.roo-cline",
                                                          "rooveterinaryinc.roo-code"};

// The model of a task whose entries name none.
inline constexpr std::string_view kClineDefaultModel = "claude-sonnet-4-5";

class ClineParser final : public Provider {
 public:
  // `data_dir` is an editor's application folder, the one that holds "User"
  // (such as "Code" in the application-data folder); "" reads nothing. Not
  // examined here.
  explicit ClineParser(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  std::string Name() const override { return "cline"; }
  // Absent data is no sessions and no error. A task that cannot be read is
  // logged (debug) and skipped; a cancelled read gives the context's error.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;

  const std::string& DataDir() const { return data_dir_; }

 private:
  std::string data_dir_;
};

std::shared_ptr<ClineParser> NewClineParser(std::string data_dir);

// "cl-" and 16 lower-case hexadecimal digits of SHA-256("cline:" + name).
std::string clineSessionID(std::string_view task_name);
// At most `limit` bytes: a longer text keeps its first limit-3 bytes and
// "...". Counts bytes, not characters.
std::string truncateString(std::string_view s, std::size_t limit);

}  // namespace pellomar::parser
