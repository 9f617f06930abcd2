/*
 * Lists, saves and deletes agent definition files for the dashboard. A listing gathers folders,
 * parses each Markdown file into an AgentDefinition, sorts the result and encodes it as JSON. A
 * save goes the other way: it decodes and checks the request, composes the header block and
 * replaces the file in one step. A delete accepts a path only when its folder, with links
 * resolved, is one that agentFolders also gives the listing, so those two must keep sharing that
 * function. Nothing is cached between requests, and the checks in both writing handlers have to
 * come before the first change on disk.
 */
#include "api/agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>

#include "api/local_api.h"
#include "common/file.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "common/strings.h"

namespace pellomar::api {

namespace fs = std::filesystem;

// The standard iterator gives entries in no particular order, hence the sort. An error part-way
// ends the loop and keeps the entries read so far.
std::vector<DirEntry> readDirSorted(const std::string& dir) {
  std::vector<DirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec so that one entry that cannot be examined, such as a dangling link,
    // counts as no directory and does not end the loop.
    std::error_code ec2;
    const bool is_dir = it->is_directory(ec2);
    std::string name = it->path().filename().string();
    out.push_back({name, path::Join({dir, name}), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Callers compare the results as plain text, so links, "." and ".." have to be gone and each
// folder must have one spelling. Callers must also treat "" as a failure and not as a path.
std::string resolvePath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return "";
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return "";
  return path::Clean(resolved.string());
}

// Compares text only, so both arguments must come from resolvePath. An empty one means a failed
// resolution and is never inside anything.
bool isWithin(std::string_view resolved, std::string_view root) {
  if (resolved.empty() || root.empty()) return false;
  if (resolved == root) return true;
  // The root already ends in the separator, so the test below would look at the wrong character:
  // in "/etc" the one at index 1 is "e".
  if (root == "/") return HasPrefix(resolved, "/");
  // The character after the root must be a separator; without that, "/work2" would count as inside
  // "/work".
  return resolved.size() > root.size() && HasPrefix(resolved, root) && resolved[root.size()] == '/';
}

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// A line break would add header keys (a tools grant) or close the block.
// U+2028 LINE SEPARATOR or U+2029 PARAGRAPH SEPARATOR (E2 80 A8/A9 in
// UTF-8): line breaks to a YAML reader of the header block.
bool hasUnicodeLineBreak(std::string_view s) {
  return s.find("\xe2\x80\xa8") != std::string_view::npos || s.find("\xe2\x80\xa9") != std::string_view::npos;
}

bool hasControlChar(std::string_view s) {
  if (hasUnicodeLineBreak(s)) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F (NEL among them) in UTF-8.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// The quoted form of a description: what unescapeValue restores exactly.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, because a plain char may be negative for UTF-8 bytes, and those would then fall
    // under the c < 0x20 test and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        // A control character without a short form becomes two hex digits: byte 1 is written as
        // \x01. Bytes from 0x80 up are copied, so UTF-8 text stays readable in the file.
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Surrounding quote characters trimmed, then one left-to-right pass over the
// escapes; an unknown escape stays as written.
std::string unescapeValue(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  std::string out;
  out.reserve(v.size());
  // Each escape is consumed as a pair, which matters for a doubled backslash followed by "n": it
  // gives a backslash and the letter, not a line break. Replacing one kind of escape after another
  // would get this wrong.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char next = v[i + 1];
    // Zero stands for "no known escape".
    char got = 0;
    switch (next) {
      case '\\': got = '\\'; break;
      case '"': got = '"'; break;
      case '\'': got = '\''; break;
      case 'n': got = '\n'; break;
      case 't': got = '\t'; break;
      case 'r': got = '\r'; break;
      case 'x':
        // Needs two hex digits within the value. The byte is written here directly, because \x00
        // yields a zero that the check on got would take for an unknown escape.
        if (i + 3 < v.size() && HexDigitValue(v[i + 2]) >= 0 && HexDigitValue(v[i + 3]) >= 0) {
          out.push_back(static_cast<char>(HexDigitValue(v[i + 2]) * 16 + HexDigitValue(v[i + 3])));
          i += 3;
          continue;
        }
        break;
      default: break;
    }
    // Emits just the backslash; the character after it is copied by the next round.
    if (got == 0) {
      out.push_back('\\');
      continue;
    }
    out.push_back(got);
    ++i;
  }
  return out;
}

// Unknown keys are dropped, and a repeated key overwrites the earlier value, so the last one wins.
void setField(AgentDefinition& a, std::string_view key, std::string value) {
  if (key == "name") {
    a.Name = std::move(value);
  } else if (key == "description") {
    a.Description = std::move(value);
  } else if (key == "model") {
    a.Model = std::move(value);
  } else if (key == "color") {
    a.Color = std::move(value);
  } else if (key == "memory") {
    a.Memory = std::move(value);
  }
}

struct SaveRequest {
  std::string Name, Description, Model, Color, Memory, Scope, ProjectPath, Body;
};

// A wrongly typed field is an error, not an empty value; a key that is absent leaves its field
// empty.
Result<SaveRequest> decodeSaveRequest(std::string_view body) {
  auto doc = jsonread::ParseBody(body);
  if (!doc) return Fail(doc.error());
  SaveRequest req;
  // A JSON null acts as an empty request, which the handler then refuses for its missing name.
  if (doc->is_null()) return req;
  if (!doc->is_object()) return Fail(InvalidInputError("request body is not an object"));
  if (auto st = jsonread::Strict(*doc)
                    .String("name", &req.Name)
                    .String("description", &req.Description)
                    .String("model", &req.Model)
                    .String("color", &req.Color)
                    .String("memory", &req.Memory)
                    .String("scope", &req.Scope)
                    .String("projectPath", &req.ProjectPath)
                    .String("body", &req.Body)
                    .Check();
      !st) {
    return Fail(st.error());
  }
  return req;
}

// Name, model, color and memory go in as they are, so the caller must have refused control
// characters and line breaks in them first. Empty optional fields get no line.
std::string composeAgentMD(const SaveRequest& req) {
  std::string out = "---\nname: " + req.Name + "\n";
  if (!req.Description.empty()) {
    out.append("description: ");
    appendQuoted(out, req.Description);
    out.push_back('\n');
  }
  const std::pair<const char*, const std::string*> plain[] = {
      {"model", &req.Model}, {"color", &req.Color}, {"memory", &req.Memory}};
  for (const auto& [key, value] : plain) {
    if (!value->empty()) out.append(key).append(": ").append(*value).push_back('\n');
  }
  out.append("---\n\n").append(req.Body);
  // An empty body also gets a line break, so the file then ends with two blank lines after the
  // closing dashes.
  if (!HasSuffix(req.Body, "\n")) out.push_back('\n');
  return out;
}

struct AgentFolder {
  std::string dir;
  std::string scope;
  std::string project;
};

// The project and global folders the listing scans, without the plugins':
// the working folder's, the home's, and each project Claude Code knows of.
std::vector<AgentFolder> agentFolders(const LocalDeps& deps) {
  const std::string& home = deps.home_dir;
  std::vector<AgentFolder> out;
  // Project paths already listed. Folder names hold no "/", so two of them cannot decode to the
  // same path; what this skips is the working folder, which was added first.
  std::set<std::string> done;
  if (!deps.work_dir.empty()) {
    out.push_back({path::Join({deps.work_dir, ".claude", "agents"}), "project", deps.work_dir});
    done.insert(deps.work_dir);
  }
  // The folders are not tested for existence here; one that is absent simply reads as empty later.
  out.push_back({path::Join({home, ".claude", "agents"}), "global", ""});
  for (const auto& e : readDirSorted(path::Join({home, ".claude", "projects"}))) {
    if (!e.is_dir) continue;
    std::string project = decodeProjectDirName(e.name);
    if (!done.insert(project).second) continue;
    out.push_back({path::Join({project, ".claude", "agents"}), "project", project});
  }
  return out;
}

// Sort key of the listing: project, then global, then anything else, which in practice is the
// plugin scope.
int scopeRank(std::string_view scope) {
  if (scope == "project") return 0;
  if (scope == "global") return 1;
  return 2;
}

Result<std::string> encodeDefinitions(const std::vector<AgentDefinition>& defs) {
  JsonWriter j;
  // No definitions are answered as null, not as an empty array; clients see this form.
  if (defs.empty()) return j.Null().Finish();
  j.BeginArray();
  for (const auto& d : defs) {
    j.BeginObject()
        .Field("name", d.Name)
        .Field("description", d.Description)
        .Field("model", d.Model)
        .Field("color", d.Color)
        .Field("memory", d.Memory)
        .Field("scope", d.Scope);
    if (!d.ProjectPath.empty()) j.Field("projectPath", d.ProjectPath);
    j.Field("filePath", d.FilePath).Field("body", d.Body).EndObject();
  }
  return j.EndArray().Finish();
}

}  // namespace

// Scope and project come from the caller, since parseAgentMD never sets them. A file that cannot
// be read is skipped and the rest still listed.
std::vector<AgentDefinition> scanAgentDir(const std::string& dir, std::string_view scope,
                                          std::string_view projectPath) {
  std::vector<AgentDefinition> out;
  for (const auto& e : readDirSorted(dir)) {
    if (e.is_dir || !HasSuffix(e.name, ".md")) continue;
    auto content = file::ReadAll(e.path);
    if (!content) continue;
    AgentDefinition a = parseAgentMD(*content);
    // The suffix test above guarantees at least three characters, so the subtraction cannot wrap.
    if (a.Name.empty()) a.Name = e.name.substr(0, e.name.size() - 3);
    a.Scope = std::string(scope);
    a.ProjectPath = std::string(projectPath);
    a.FilePath = e.path;
    out.push_back(std::move(a));
  }
  return out;
}

// Never fails: content in neither form comes back as body alone, and scanAgentDir then supplies
// the name.
AgentDefinition parseAgentMD(std::string_view content) {
  AgentDefinition a;
  if (HasPrefix(content, "---\n")) {
    // For "---\nname: a\n---\nbody" the match is at 11, the header is the 7 bytes from 4, and the
    // body starts at 15. Searching from 4 keeps close - 4 from wrapping below zero.
    const std::size_t close = content.find("\n---", 4);
    if (close == std::string_view::npos) {
      a.Body = std::string(content);
      return a;
    }
    a.Body = std::string(TrimSpace(content.substr(close + 4)));
    for (std::string_view raw : Split(content.substr(4, close - 4), "\n")) {
      const std::string_view line = TrimSpace(raw);
      // The first colon splits the line, so a value may contain more of them: "description: a: b"
      // gives "a: b".
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      setField(a, TrimSpace(line.substr(0, colon)), unescapeValue(TrimSpace(line.substr(colon + 1))));
    }
    return a;
  }
  // In this form the body is the whole content, heading included and untrimmed, unlike the header
  // form.
  a.Body = std::string(content);
  // At most ten pieces, the tenth holding the rest.
  std::vector<std::string_view> pieces;
  std::string_view rest = content;
  while (pieces.size() < 9) {
    const std::size_t nl = rest.find('\n');
    // Content with fewer breaks stops early, and what follows the last break is still a piece, so
    // a heading without a final line break is found.
    if (nl == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  pieces.push_back(rest);
  for (std::string_view raw : pieces) {
    const std::string_view line = TrimSpace(raw);
    // The description is looked for only once a name is set, so text above the heading is ignored;
    // blank lines and further headings are passed over.
    if (a.Name.empty()) {
      if (HasPrefix(line, "# ")) a.Name = std::string(TrimSpace(line.substr(2)));
    } else if (a.Description.empty() && !line.empty() && !HasPrefix(line, "#")) {
      a.Description = std::string(line);
    }
  }
  return a;
}

// " My Agent! " gives "my-agent". Dots and slashes are dropped, so the stem cannot name another
// folder. Different names can share a stem, and saving one then replaces the other's file.
std::string sanitizeFilename(std::string_view name) {
  std::string out;
  for (char c : ToLower(TrimSpace(name))) {
    if (c == ' ') c = '-';
    // isalnum needs a non-negative value, and the 0x80 bound keeps the locale from admitting other
    // letters.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x80 && std::isalnum(u) != 0) || c == '_' || c == '-') out.push_back(c);
  }
  return out.empty() ? "unnamed-agent" : out;
}

std::string decodeProjectDirName(std::string_view name) { return ReplaceAll(name, "-", "/"); }

void handleAgentDefinitions(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest&) {
  const std::string& home = deps.home_dir;
  // Without a home the answer is null even if the working folder holds definitions.
  if (home.empty()) return WriteJSON(w, 200, JsonWriter().Null().Finish());
  std::vector<AgentDefinition> defs;
  const auto add = [&defs](std::vector<AgentDefinition> more) {
    defs.insert(defs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  for (const auto& f : agentFolders(deps)) add(scanAgentDir(f.dir, f.scope, f.project));
  // The walk follows no link below its root, so a plugin cannot point the
  // listing at arbitrary folders. A walk cut short by a lack of descriptors
  // lists the definitions it reached: a listing, not figures.
  (void)path::Walk(path::Join({home, ".claude", "plugins", "marketplaces"}), [&](const path::WalkEntry& e) {
    // The project path of a plugin's definition is the name of the folder above "agents":
    // ".../toolkit/agents" gives "toolkit".
    if (e.is_dir && e.name == "agents") add(scanAgentDir(e.path, "plugin", path::Base(path::Dir(e.path))));
    return path::WalkAction::kContinue;
  });
  // Stable, so equal names within a scope keep the scan order, the working folder's first. Names
  // compare by bytes, which puts "Gamma" before "alpha".
  std::stable_sort(defs.begin(), defs.end(), [](const AgentDefinition& a, const AgentDefinition& b) {
    const int ra = scopeRank(a.Scope);
    const int rb = scopeRank(b.Scope);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
  WriteJSON(w, 200, encodeDefinitions(defs));
}

void handleSaveAgentDefinition(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  auto body = r.Body();
  if (!body) return WriteError(w, 400, "invalid request body", &body.error());
  auto req = decodeSaveRequest(*body);
  if (!req) return WriteError(w, 400, "invalid request body", &req.error());
  if (req->Name.empty()) return WriteError(w, 400, "name is required");
  const std::pair<const char*, const std::string*> header[] = {
      {"name", &req->Name}, {"model", &req->Model}, {"color", &req->Color}, {"memory", &req->Memory}};
  // These four are written unquoted, so a line break in one would start a new header line.
  for (const auto& [key, value] : header) {
    if (hasControlChar(*value)) return WriteError(w, 400, sprintf("invalid %s", key));
  }
  // The description is quoted, which escapes the ASCII breaks but not these.
  if (hasUnicodeLineBreak(req->Description)) return WriteError(w, 400, "invalid description");
  const std::string stem = sanitizeFilename(req->Name);

  // Without a home the global folder is the working folder's, as "" joins.
  const bool global = req->Scope == "global";
  std::string dir;
  if (global) {
    dir = path::Join({deps.home_dir.empty() ? deps.work_dir : deps.home_dir, ".claude", "agents"});
  } else {
    // Refused as written, before the join could fold ".." away.
    if (path::IsAbs(req->ProjectPath) || PathHasParentTraversal(req->ProjectPath)) {
      return WriteError(w, 400, "invalid projectPath");
    }
    dir = path::Join({deps.work_dir, req->ProjectPath, ".claude", "agents"});
  }
  // A link inside the working folder must not carry the write out of it;
  // checked before the folders are made and again once they exist.
  const bool underWork = !global || deps.home_dir.empty();
  // If the working folder cannot be resolved this is empty, and contained() then refuses each save
  // that is bound to it.
  const std::string root = resolvePath(deps.work_dir);
  // Resolves dir afresh on every call, which is why it is a lambda: the answer can change once the
  // folders exist. With "out" a link to /other, "out/.claude/agents" resolves under /other and is
  // refused.
  const auto contained = [&] { return !underWork || (!root.empty() && isWithin(resolvePath(dir), root)); };
  const char* outside = global ? "invalid agent file path" : "invalid projectPath";
  if (!contained()) return WriteError(w, 400, outside);
  if (auto st = file::MakeDirs(dir, kDirMode); !st) {
    return WriteError(w, 500, "failed to create agents directory", &st.error());
  }
  if (!contained()) return WriteError(w, 400, outside);

  // The rename replaces a link of that name instead of writing through it.
  const std::string target = path::Join({dir, stem + ".md"});
  if (auto st = file::WriteAtomic(target, composeAgentMD(*req), kFileMode); !st) {
    return WriteError(w, 500, "failed to write agent file", &st.error());
  }
  JsonWriter j;
  j.BeginObject().Field("filePath", target).Field("status", "ok").EndObject();
  WriteJSON(w, 200, j.Finish());
}

// Works in stages: a test on the text of the path, a match of its resolved folder against the
// scanned ones, then a look at the file itself. Plugin files are listed but refused here, as
// agentFolders leaves their folders out.
void handleDeleteAgentDefinition(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  const std::string given = r.Query("filePath");
  if (given.empty()) return WriteError(w, 400, "filePath is required");
  const std::string cleaned = path::Clean(given);
  // Used for the text checks alone, so that a backslash before ".." counts as a separator there;
  // the file is opened under its real spelling.
  const std::string slashed = ReplaceAll(cleaned, "\\", "/");
  const auto refuse = [&w] { WriteError(w, 400, "invalid agent file path"); };
  if (!Contains(slashed, ".claude/agents/") || !HasSuffix(slashed, ".md") || PathHasParentTraversal(slashed)) {
    return refuse();
  }
  // Only files directly inside a folder the listing scans; without a home it scans none.
  if (deps.home_dir.empty()) return refuse();
  const std::string full = path::IsAbs(cleaned) ? cleaned : path::Join({deps.work_dir, cleaned});
  // Only the folder is resolved. Resolving the whole path would follow a link of that name and
  // hide it from the check on the file.
  const std::string parent = resolvePath(path::Dir(full));
  const auto folders = agentFolders(deps);
  // The empty test is needed because a scanned folder that fails to resolve also gives "", and the
  // two would match.
  const bool scanned = !parent.empty() && std::any_of(folders.begin(), folders.end(), [&](const AgentFolder& f) {
    return resolvePath(f.dir) == parent;
  });
  if (!scanned) return refuse();

  // The check and the removal go through one descriptor of the folder.
  const file::UniqueFd dfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // The path was resolved already, so a link in its last place means it has changed since; that is
  // refused too.
  if (!dfd.Valid()) return refuse();
  const std::string name = path::Base(full);
  struct stat st {};
  // An absent file, a directory and a link get the same answer.
  if (::fstatat(dfd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return refuse();
  if (::unlinkat(dfd.Get(), name.c_str(), 0) != 0) {
    const Error err = file::ErrnoError("remove " + full, errno);
    return WriteError(w, 500, "failed to delete agent file", &err);
  }
  WriteJSON(w, 200, JsonWriter().BeginObject().Field("status", "ok").EndObject().Finish());
}

}  // namespace pellomar::api
