// The Cline and Roo Code reader ("cline"): the task folders that the Cline
// extension and the two Roo Code extensions keep in an editor's global
// storage, one session per task folder. A task's say/ask entries are read
// from "ui_messages.json" (what the extensions write today) or, without it,
// from "api_conversation_history.json"; the request entries carry the
// tokens and the model. Entries of the conversation history ("role",
// "content", "metrics") are read too: a message each, with their tokens.
// The command-line Cline (3.0) keeps task folders of that shape in its data
// folder's "tasks", and its sessions in "sessions/<folder>/": the record
// <folder>.json and the messages <folder>.messages.json, one session each.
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

// Where Cline keeps its records; "" (or none) reads nothing. Not examined
// when given.
struct ClineFolders {
  // Editors' application folders, each the one that holds "User" (such as
  // "Code" in the application-data folder).
  std::vector<std::string> editors;
  std::string cli;  // the command-line Cline's data folder (~/.cline/data)
};

class ClineParser final : public Provider {
 public:
  explicit ClineParser(ClineFolders folders) : folders_(std::move(folders)) {}

  std::string Name() const override { return "cline"; }
  // Absent data is no sessions and no error. A task that cannot be read is
  // logged (debug) and skipped; a cancelled read gives the context's error.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;

  const ClineFolders& Folders() const { return folders_; }

 private:
  ClineFolders folders_;
};

// The reader of one editor's application folder.
std::shared_ptr<ClineParser> NewClineParser(std::string data_dir);
std::shared_ptr<ClineParser> NewClineParser(ClineFolders folders);

// "cl-" and 16 lower-case hexadecimal digits of SHA-256("cline:" + name).
std::string clineSessionID(std::string_view task_name);
// At most `limit` bytes: a longer text keeps its first limit-3 bytes and
// "...". Counts bytes, not characters.
std::string truncateString(std::string_view s, std::size_t limit);

}  // namespace pellomar::parser
