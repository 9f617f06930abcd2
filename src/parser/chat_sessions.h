// The chat files that VS Code's chat panel (GitHub Copilot chat), and the
// editors built on VS Code, keep below an editor's "User" folder: one file per
// chat in workspaceStorage/<workspace>/chatSessions and, for windows without
// a folder, in globalStorage/emptyWindowChatSessions. A chat is written
// either as a snapshot (<id>.json) or as an operation log (<id>.jsonl): a
// first line {"kind": 0, "v": snapshot}, then {"kind": 1, "k": path, "v":
// value} lines that set a value and {"kind": 2, "k": path, "v": items, "i":
// index} lines that put items into an array. Each chat with requests is one
// Session, each request a user message and its answer. A request's tokens
// are its turn's totals by model ("modelTotals") where it has them, else its
// own counts ("promptTokens", "completionTokens"), else its result's; a turn
// of several models answers under the first, and each further model's part
// is a usage record of its own ("assistant", no text) that the message count
// leaves out. An automatic choice ("copilot/auto") is listed as the model
// that served it, named by the totals or the result's details.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "parser/session.h"

namespace pellomar::parser::internal {

// Who the chats are read for: the provider of their sessions and the word
// in the log texts, and the model of a chat that names none.
struct Reader {
  std::string_view name;
  std::string_view default_model;
};

// The folder a chat was held for, from its workspace's workspace.json.
struct Workspace {
  std::string project;  // the folder's name
  std::string path;     // the folder on disk, percent-decoded
};

// A workspace's folder URI ("file:///home/u/my%20proj") as a folder.
Workspace WorkspaceOfURI(std::string_view uri);

// Every chat below `user_dir` (an editor's "User" folder): those of the
// workspaces named (folders of workspaceStorage, in their order), each
// folder's chats in name order, then the chats of windows without a folder. One chat kept both ways is read from its
// operation log. Logs "found <name> chat files" and "parsed <name> chat
// sessions" with "count"; a file that cannot be read is the warning "<name>
// chat parse error" with "file" and "error", one with lines skipped the
// warning "<name> chat lines skipped" with "file", "count", "line" and
// "error". Fails only on cancellation.
Result<std::vector<Session>> ReadChats(const Context& ctx, const std::string& user_dir,
                                       const std::vector<std::string>& workspace_names, const Reader& reader);

}  // namespace pellomar::parser::internal
