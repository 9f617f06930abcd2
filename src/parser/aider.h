// The aider reader ("aider"). Its first source is the analytics log
// "analytics.jsonl" in the data folder, in either of two layouts: lines with
// a "session_id", "model", "usage" and RFC 3339 "timestamp", or the lines
// aider itself writes with --analytics-log ({"event", "properties",
// "user_id", "time"}), where a session runs from one "launched" event of a
// user to the next. Only when that log is absent, fails, or yields no session
// does it read the chat-history files ".aider.chat.history.md" at most three
// folders below the data folder: one session per "# aider chat started at"
// header (one per file without them), whose tokens are the sums of its
// "> Tokens: ..." lines (one per reply), each at the model in force there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parser/provider.h"

namespace pellomar::parser {

// An analytics line this long or longer ends the reading of the log.
inline constexpr std::size_t kMaxAiderLine = 10485760;

class AiderParser final : public Provider {
 public:
  explicit AiderParser(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  std::string Name() const override { return "aider"; }
  // Absent data is no sessions and no error. Fails when cancelled, or when
  // the chat-history folders cannot be walked to the end.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;

  const std::string& DataDir() const { return data_dir_; }

 private:
  std::string data_dir_;
};

std::shared_ptr<AiderParser> NewAiderParser(std::string data_dir);

// "aider-" and 16 lower-case hexadecimal digits of SHA-256("aider:" + key).
std::string aiderSessionID(std::string_view key);
// The last element of a project path ("" for "").
std::string deriveAiderProject(std::string_view path);
// The model a chat-history text names first on a line "> Main model: ..."
// (aider 0.84 on), "> Models: ..." (aider 0.50; for both the name ends before
// " with " and is read within its line) or "> Model: ...", trimmed; "" when
// none. The older line matches as ^>\s*Model:\s*(.+)$ matches
// (multi-line; \s may run over line ends, as in that pattern). The name ends
// before " with <kind> edit format" and a ", weak model" or ", prompt cache"
// part: those are the chat's settings.
std::string aiderChatModel(std::string_view text);

}  // namespace pellomar::parser
