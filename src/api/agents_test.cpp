/*
 * Runs the agent definition parser directly and the three routes through a test server on
 * temporary home and working folders. The AgentRoutes fixture wraps the requests, so a test reads
 * as save, list or delete followed by a look at the disk. Both sides are checked: the reply, and
 * what was or was not written. Several tests clear home_dir in the server's dependencies midway,
 * which affects the requests after it, so those steps come last.
 */
#include "api/agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <tuple>

#include "api/testing/home_routes.h"
#include "common/file.h"

namespace pellomar::api {
namespace {

namespace fs = std::filesystem;
using pellomar::testing::TempDir;

// A file that cannot be read gives a marker text, so a comparison fails with a clear message and
// nothing is dereferenced.
std::string readFile(const std::string& p) { return file::ReadAll(p).value_or("<missing>"); }

// The assertion leaves only this helper, not the calling test, which goes on after a failed write.
void writeAt(const std::string& p, std::string_view content) {
  fs::create_directories(fs::path(p).parent_path());
  ASSERT_TRUE(file::WriteFile(p, content, 0644)) << p;
}

struct AgentRoutes : testing::HomeRoutes {
  // Takes parsed JSON, so bodies that are malformed or must keep their exact text go through
  // server->Call instead.
  testing::Reply Save(const nlohmann::json& body) const {
    return server->Call("POST", "/api/agent-definitions", body.dump());
  }
  // The path is escaped because it travels in the query string, where characters such as "&" or
  // "%" would change it.
  testing::Reply Delete(std::string_view filePath) const {
    return server->Call("DELETE", "/api/agent-definitions?filePath=" + testing::QueryEscape(filePath));
  }
  // Gives a JSON null when there are no definitions, so a test for an empty listing uses
  // is_null().
  nlohmann::json List() const {
    const auto r = server->Get("/api/agent-definitions");
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }
  std::string WorkAgents() const { return work.Path() + "/.claude/agents"; }
};

// Covers both forms a file can take and the ways each falls short. The body is trimmed after a
// header block but kept whole after a heading, and a header that never closes leaves all fields
// but the body empty.
TEST(AgentParse, HeaderBlockAndHeadingForms) {
  const struct {
    const char* name;
    const char* content;
    AgentDefinition want;
  } cases[] = {
      {"header with quoted description",
       "---\nname: reviewer\ndescription: \"Says \\\"no\\\" often\"\nmodel: opus\n---\n\n  Review it.  \n",
       {.Name = "reviewer", .Description = "Says \"no\" often", .Model = "opus", .Body = "Review it."}},
      {"later key wins, odd lines ignored",
       "---\nname: a\n: no key\nnot a pair\ncolor: red\nname: b\nmemory: 'project'\n---\nbody",
       {.Name = "b", .Color = "red", .Memory = "project", .Body = "body"}},
      {"heading then plain line",
       "# Planner \n\nPlans the work.\nMore.\n",
       {.Name = "Planner", .Description = "Plans the work.", .Body = "# Planner \n\nPlans the work.\nMore.\n"}},
      {"plain line before the heading gives nothing",
       "intro\n# Title\n## sub\ntext",
       {.Name = "Title", .Description = "text", .Body = "intro\n# Title\n## sub\ntext"}},
      {"header never closes", "---\nname: x\nbody", {.Body = "---\nname: x\nbody"}},
      {"neither form", "just text\n", {.Body = "just text\n"}},
  };
  // Each field is compared with the row's name attached; a field that a row leaves out is expected
  // to be empty.
  for (const auto& c : cases) {
    const AgentDefinition got = parseAgentMD(c.content);
    EXPECT_EQ(got.Name, c.want.Name) << c.name;
    EXPECT_EQ(got.Description, c.want.Description) << c.name;
    EXPECT_EQ(got.Model, c.want.Model) << c.name;
    EXPECT_EQ(got.Color, c.want.Color) << c.name;
    EXPECT_EQ(got.Memory, c.want.Memory) << c.name;
    EXPECT_EQ(got.Body, c.want.Body) << c.name;
  }
}

TEST(AgentParse, ProjectFolderNames) {
  EXPECT_EQ(decodeProjectDirName("-home-u-my-app"), "/home/u/my/app");  // the dash in my-app is lost
  EXPECT_EQ(decodeProjectDirName("plain"), "plain");
}

// Goes through the save route, so the stem is checked in the reply and on disk as well.
TEST(AgentRoutes, FileNames) {
  AgentRoutes t;
  // The literal with the umlauts is split after its first escape because the "b" that follows is a
  // hex digit and would be read as part of it.
  const std::pair<const char*, const char*> cases[] = {
      {" My Agent! ", "my-agent.md"},
      {"!!!", "unnamed-agent.md"},
      {"\xc3\x9c"
       "ber K\xc3\xa4se_2",
       "ber-kse_2.md"},  // only ASCII letters, digits, "_" and "-" stay
      {"UPPER-case", "upper-case.md"},
  };
  for (const auto& [name, file] : cases) {
    const auto r = t.Save({{"name", name}, {"scope", "global"}});
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(nlohmann::json::parse(r.body)["filePath"], t.home.Join(std::string(".claude/agents/") + file)) << name;
    EXPECT_TRUE(fs::is_regular_file(t.home.Join(std::string(".claude/agents/") + file))) << name;
  }
  // A line break is refused before a file name is derived; sanitizing would have dropped it and
  // hidden it from the stem, while the header would still hold it.
  const auto broken = t.Save({{"name", "two\nlines"}, {"scope", "global"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, testing::ErrorBody("invalid name"));
}

// What the file holds is what the listing gives back: tabs, backslashes, a
// literal "\n" and inner quotes survive the description's quoted form.
TEST(AgentRoutes, SaveListDeleteRoundTrip) {
  AgentRoutes t;
  // Holds the characters with an escape of their own and one, \x01, that needs the hex form. The
  // backslash before "n" is literal text and must not come back as a line break.
  const std::string description = "Tabs\there, C:\\path\\n stays, \"quoted\" and\nnext line\r\x01 end";
  // No scope is given, so this is a project save in the working folder; the unknown key is
  // ignored.
  const auto saved = t.Save({{"name", " My Agent! "},
                             {"description", description},
                             {"model", "sonnet"},
                             {"color", "blue"},
                             {"body", ""},
                             {"unknown", 1}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string target = t.WorkAgents() + "/my-agent.md";
  EXPECT_EQ(saved.body, "{\"filePath\":\"" + target + "\",\"status\":\"ok\"}\n");
  // The name is written with its blanks, hence the two spaces after "name:", and is trimmed when
  // read back. Of the three final line breaks one ends the dashes, one is the blank line and one
  // stands for the empty body.
  EXPECT_EQ(readFile(target),
            "---\nname:  My Agent! \ndescription: \"Tabs\\there, C:\\\\path\\\\n stays, \\\"quoted\\\" and\\nnext "
            "line\\r\\x01 end\"\nmodel: sonnet\ncolor: blue\n---\n\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const nlohmann::json list = t.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "My Agent!");
  EXPECT_EQ(list[0]["description"], description);
  EXPECT_EQ(list[0]["scope"], "project");
  // The request named no project; the listing adds the folder it scanned.
  EXPECT_EQ(list[0]["projectPath"], t.work.Path());
  EXPECT_EQ(list[0]["filePath"], target);
  EXPECT_EQ(list[0]["body"], "");

  // Saving again replaces the file.
  ASSERT_EQ(t.Save({{"name", "my agent"}, {"body", "v2\n"}}).status, 200);
  // "my agent" and " My Agent! " share the stem my-agent, so the same file is replaced.
  // Description, model and color are gone: a save writes the whole file and merges nothing.
  EXPECT_EQ(readFile(target), "---\nname: my agent\n---\n\nv2\n");

  const auto del = t.Delete(target);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(fs::exists(target));
  // With its only definition deleted the listing is null, not an empty array.
  EXPECT_TRUE(t.List().is_null());
}

// One level more is refused in SaveRefusalsWriteNothing, where 64 arrays sit inside the object.
// The description holds U+2027 and U+202A, the direct neighbours of the two refused separators,
// which must pass.
TEST(AgentRoutes, BodyOfTheDeepestNestingTaken) {
  AgentRoutes t;
  // The object and 63 arrays: 64 levels.
  const std::string body = R"({"name": "deep", "description": "a\u2027\u202ab", "extra": )" + std::string(63, '[') +
                           std::string(63, ']') + "}";
  const auto r = t.server->Call("POST", "/api/agent-definitions", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The escapes were decoded by the JSON reader, so the file holds the characters themselves in
  // UTF-8.
  EXPECT_EQ(readFile(t.WorkAgents() + "/deep.md"), "---\nname: deep\ndescription: \"a\u2027\u202ab\"\n---\n\n\n");
}

// Shows how scope and projectPath choose the folder. A global save ignores projectPath, and
// missing project folders are created on the way.
TEST(AgentRoutes, SaveTargets) {
  AgentRoutes t;
  const struct {
    nlohmann::json body;
    std::string file;
  } cases[] = {
      {{{"name", "g"}, {"scope", "global"}, {"projectPath", "ignored"}}, t.home.Join(".claude/agents/g.md")},
      {{{"name", "p"}, {"scope", "Global"}}, t.WorkAgents() + "/p.md"},  // anything else is a project
      {{{"name", "e"}, {"projectPath", ""}}, t.WorkAgents() + "/e.md"},
      {{{"name", "s"}, {"projectPath", "sub/app"}}, t.work.Path() + "/sub/app/.claude/agents/s.md"},
      // Backslashes and drive letters are plain names here.
      {{{"name", "b"}, {"projectPath", "\\x"}}, t.work.Path() + "/\\x/.claude/agents/b.md"},
      {{{"name", "c"}, {"projectPath", "C:\\x"}}, t.work.Path() + "/C:\\x/.claude/agents/c.md"},
  };
  for (const auto& c : cases) {
    const auto r = t.Save(c.body);
    ASSERT_EQ(r.status, 200) << c.body.dump() << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["filePath"], c.file) << c.body.dump();
    EXPECT_TRUE(fs::is_regular_file(c.file)) << c.file;
  }

  // A link of the file's name is replaced, never written through.
  TempDir outside{"agents-outside"};
  // The link's target lies outside the working folder, so writing through the link would change
  // this file.
  const std::string victim = outside.Write("victim.md", "keep");
  fs::create_directories(t.WorkAgents());
  fs::create_symlink(victim, t.WorkAgents() + "/l.md");
  ASSERT_EQ(t.Save({{"name", "l"}}).status, 200);
  EXPECT_EQ(readFile(victim), "keep");
  // The link itself is gone, replaced by a regular file.
  EXPECT_FALSE(fs::is_symlink(t.WorkAgents() + "/l.md"));

  // Without a home a global agent lands in the working folder.
  t.deps->home_dir = "";
  ASSERT_EQ(t.Save({{"name", "nohome"}, {"scope", "global"}}).status, 200);
  EXPECT_TRUE(fs::is_regular_file(t.WorkAgents() + "/nohome.md"));
}

// Every row must be refused before a folder is made, which the three checks after the loop
// confirm. Rows with several faults would get the message of whichever check comes first, so most
// of the value lies in rows with a single one.
TEST(AgentRoutes, SaveRefusalsWriteNothing) {
  AgentRoutes t;
  TempDir outside{"agents-outside"};
  // Makes "out" look like a folder of the working one. "out/deeper" does not exist, yet it
  // resolves through the link to a place outside and is refused as well.
  fs::create_symlink(outside.Path(), t.work.Path() + "/out");
  const struct {
    std::string body;
    const char* message;
  } cases[] = {
      {"not json", "invalid request body"},
      {"", "invalid request body"},
      {"[1]", "invalid request body"},
      {R"({"name": 5})", "invalid request body"},
      {R"({"name": "x", "body": null, "scope": 1})", "invalid request body"},
      {R"({})", "name is required"},
      {R"({"name": ""})", "name is required"},
      {R"({"name": "x\ntools: Bash"})", "invalid name"},
      {R"({"name": "x", "model": "opus\n---"})", "invalid model"},
      {R"({"name": "x", "color": "red\r"})", "invalid color"},
      {R"({"name": "x", "memory": "a\u0085b"})", "invalid memory"},
      {R"({"name": "x", "memory": "a\u007f"})", "invalid memory"},
      {R"({"name": "x\u2028tools: Bash"})", "invalid name"},
      {R"({"name": "x\u2029tools: Bash"})", "invalid name"},
      {R"({"name": "x", "model": "opus\u2028"})", "invalid model"},
      {R"({"name": "x", "description": "a\u2028tools: Bash"})", "invalid description"},
      {R"({"name": "x", "description": "a\u2029b"})", "invalid description"},
      {R"({"name": "x", "description": "a\u2027\u202a", "memory": "\u2029"})", "invalid memory"},
      // Nested far beyond any real body, in a key the route ignores.
      {R"({"name": "x", "extra": )" + std::string(30000, '[') + std::string(30000, ']') + "}", "invalid request body"},
      {R"({"name": "x", "extra": )" + std::string(64, '[') + std::string(64, ']') + "}", "invalid request body"},
      {R"({"name": "x", "projectPath": "/abs"})", "invalid projectPath"},
      {R"({"name": "x", "projectPath": "../x"})", "invalid projectPath"},
      {R"({"name": "x", "projectPath": "a/../b"})", "invalid projectPath"},
      {R"({"name": "x", "projectPath": "a\\..\\b"})", "invalid projectPath"},
      {R"({"name": "x", "projectPath": "out"})", "invalid projectPath"},
      {R"({"name": "x", "projectPath": "out/deeper"})", "invalid projectPath"},
  };
  for (const auto& c : cases) {
    const auto r = t.server->Call("POST", "/api/agent-definitions", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The message names the field, so a row also fails when the wrong check does the refusing.
    EXPECT_EQ(r.body, testing::ErrorBody(c.message)) << c.body;
  }
  // Checked once after all rows: a single row that created folders too early would leave one of
  // these behind.
  EXPECT_FALSE(fs::exists(t.work.Path() + "/.claude"));
  EXPECT_FALSE(fs::exists(t.home.Join(".claude")));
  EXPECT_TRUE(fs::is_empty(outside.Path()));
}

// Each refused path fails at a different stage: the text of the path, its folder, or the kind of
// file. The reply is the same for all of them except the empty path.
TEST(AgentRoutes, DeleteOnlyFilesOfScannedFolders) {
  AgentRoutes t;
  TempDir outside{"agents-outside"};
  // Its path contains ".claude/agents/" and ends in ".md", so it passes the text test and is
  // stopped by the folder match.
  const std::string kept = outside.Write(".claude/agents/kept.md", "x");
  const std::string agents = t.WorkAgents();
  writeAt(agents + "/notes.txt", "x");
  writeAt(agents + "/nested/deep.md", "x");
  // A directory with the right suffix in the right folder; only the check for a regular file stops
  // it.
  fs::create_directories(agents + "/folder.md");
  // The link's own folder is scanned, so it gets as far as the check on the file, which must see
  // the link and not its target.
  fs::create_symlink(kept, agents + "/link.md");
  // The listing shows plugin definitions, but their folders are not among those a delete accepts.
  const std::string plugin = t.home.Write(".claude/plugins/marketplaces/m/p/agents/plug.md", "x");
  const struct {
    std::string filePath;
    int status;
    const char* message;
  } cases[] = {
      {"", 400, "filePath is required"},
      {kept, 400, "invalid agent file path"},  // outside every scanned folder
      {outside.Join("x.md"), 400, "invalid agent file path"},
      {"../.claude/agents/x.md", 400, "invalid agent file path"},
      {agents + "/../../../" + outside.Path() + "/.claude/agents/kept.md", 400, "invalid agent file path"},
      {agents + "/notes.txt", 400, "invalid agent file path"},
      {agents + "/nested/deep.md", 400, "invalid agent file path"},
      {agents + "/folder.md", 400, "invalid agent file path"},
      {agents + "/link.md", 400, "invalid agent file path"},
      {agents + "/missing.md", 400, "invalid agent file path"},
      {plugin, 400, "invalid agent file path"},
  };
  for (const auto& c : cases) {
    const auto r = t.Delete(c.filePath);
    EXPECT_EQ(r.status, c.status) << c.filePath;
    EXPECT_EQ(r.body, testing::ErrorBody(c.message)) << c.filePath;
  }
  // Refusals are checked on disk too: neither the linked file nor the link may have been touched.
  EXPECT_EQ(readFile(kept), "x");
  EXPECT_TRUE(fs::is_symlink(agents + "/link.md"));
  EXPECT_TRUE(fs::exists(agents + "/nested/deep.md"));
  EXPECT_TRUE(fs::is_regular_file(plugin));

  // Relative paths are the working folder's; without a home nothing is scanned.
  writeAt(agents + "/rel.md", "x");
  // The counterpart to the refusals: a plain file in a scanned folder is removed, here by a path
  // relative to the working folder.
  EXPECT_EQ(t.Delete(".claude/agents/rel.md").status, 200);
  writeAt(agents + "/nohome.md", "x");
  t.deps->home_dir = "";
  const auto r = t.Delete(agents + "/nohome.md");
  EXPECT_EQ(r.body, testing::ErrorBody("invalid agent file path"));
  // The file lies in the same folder as the one just deleted, so the missing home is the only
  // difference.
  EXPECT_TRUE(fs::exists(agents + "/nohome.md"));
}

// Puts definitions in each source, with names chosen so that the wanted order differs from the
// order in which the folders are scanned.
TEST(AgentRoutes, ListingOrderAndSources) {
  AgentRoutes t;
  // The listing reaches this folder only by decoding a name under projects, so its path must hold
  // no "-": each would come back as "/".
  testing::PlainDir other;
  writeAt(t.WorkAgents() + "/beta.md", "---\nname: beta\n---\n");
  writeAt(t.WorkAgents() + "/notes.txt", "ignored");
  fs::create_directories(t.WorkAgents() + "/dir.md");
  t.home.Write(".claude/agents/gamma.md", "# Gamma\n\nThird.\n");
  // Neither a header nor a heading, so the name "alpha" comes from the file name.
  t.home.Write(".claude/agents/alpha.md", "no header");
  t.home.Write(".claude/plugins/marketplaces/market/toolkit/agents/plug.md", "---\nname: plug\n---\n");
  TempDir elsewhere{"agents-elsewhere"};
  elsewhere.Write("kit/agents/evil.md", "---\nname: evil\n---\n");
  // The walk must not go through this link; otherwise "evil" would join the plugin entries.
  fs::create_symlink(elsewhere.Path(), t.home.Join(".claude/plugins/marketplaces/linked"));
  writeAt(other.Path() + "/.claude/agents/zeta.md", "---\nname: zeta\n---\n");
  writeAt(other.Path() + "/.claude/agents/aardvark.md", "---\nname: aardvark\n---\n");
  // The working folder again, another project, and one that no longer exists.
  t.home.Mkdir(".claude/projects/" + t.work.Encoded());
  t.home.Mkdir(".claude/projects/" + other.Encoded());
  t.home.Mkdir(".claude/projects/-nowhere-at-all");

  std::vector<std::tuple<std::string, std::string, std::string>> got;
  // Global entries carry no projectPath key, so the lookup needs a default.
  for (const auto& d : t.List()) got.emplace_back(d["scope"], d["name"], d.value("projectPath", ""));
  // Scope ranks first, so aardvark and zeta surround beta although they come from another project.
  // "Gamma" precedes "alpha" because capital letters have smaller byte values, and the plugin's
  // entry shows its folder name as the project.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"project", "aardvark", other.Path()},
      {"project", "beta", t.work.Path()},
      {"project", "zeta", other.Path()},
      {"global", "Gamma", ""},
      {"global", "alpha", ""},
      {"plugin", "plug", "toolkit"},
  };
  EXPECT_EQ(got, want);

  t.deps->home_dir = "";
  // The working folder still holds beta.md, yet the answer is null: without a home nothing is
  // scanned.
  EXPECT_TRUE(t.List().is_null());
}

}  // namespace
}  // namespace pellomar::api
