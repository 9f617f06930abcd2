// Claude Code's sub-agent definitions: Markdown files with a small header
// block in ".claude/agents" folders (the user's, each project's, plugins').
// The dashboard lists them, writes global and project ones, and deletes them;
// the files are the only state, read again on every request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/local_deps.h"
#include "server/request.h"

namespace pellomar::api {

struct AgentDefinition {
  std::string Name;
  std::string Description;
  std::string Model;
  std::string Color;
  std::string Memory;
  std::string Scope;        // "project", "global" or "plugin"
  std::string ProjectPath;  // left out of the JSON when empty
  std::string FilePath;
  std::string Body;
};

// The ".md" files of one folder in name order, each parsed; the name falls
// back to the file name. Unreadable folders and files give nothing.
std::vector<AgentDefinition> scanAgentDir(const std::string& dir, std::string_view scope, std::string_view projectPath);

// Name, description, model, color, memory and body of one file's content:
// a "---" header block, else a "# " heading and the first plain line after it.
AgentDefinition parseAgentMD(std::string_view content);

// The file-name stem of an agent name: lower case, blanks as "-", only ASCII
// letters, digits, "_" and "-" kept; "unnamed-agent" when nothing is left.
std::string sanitizeFilename(std::string_view name);

// The project path of a folder of <home>/.claude/projects: every "-" becomes
// "/". Lossy: a "-" inside a folder name comes back as a separator too.
std::string decodeProjectDirName(std::string_view name);

// Folder helpers shared with the live sessions routes.
struct DirEntry {
  std::string name;
  std::string path;     // the folder joined with the name
  bool is_dir = false;  // links followed
};
// A folder's entries in byte order of their names; none when it cannot be read.
std::vector<DirEntry> readDirSorted(const std::string& dir);
// The absolute path with every link resolved; a tail that does not exist yet
// is kept as written. "" when it cannot be resolved.
std::string resolvePath(const std::string& p);
// Whether the resolved path is the resolved root or lies below it.
bool isWithin(std::string_view resolved, std::string_view root);

// GET, POST and DELETE "/agent-definitions".
void handleAgentDefinitions(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleSaveAgentDefinition(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleDeleteAgentDefinition(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);

}  // namespace pellomar::api
