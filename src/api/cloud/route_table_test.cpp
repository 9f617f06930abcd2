// The README's table of the team service's routes against the routes the
// service registers.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "common/file.h"

namespace pellomar::api::cloud {
namespace {

// The part of the README under `heading`, up to the next heading of its level.
std::string section(const std::string& readme, const std::string& heading) {
  const auto start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  const auto end = readme.find("\n## ", start + heading.size() + 2);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every route as its source registers it: the sub-router's prefix and the
// methods a caller uses (the CORS pre-flight's OPTIONS left out).
TEST(CloudRouteTable, ReadmeListsEveryRoute) {
  const auto source = file::ReadAll(std::string(PELLOMAR_SOURCE_DIR) + "/src/api/cloud/service.cpp");
  const auto readme = file::ReadAll(std::string(PELLOMAR_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(source.has_value());
  ASSERT_TRUE(readme.has_value());
  const std::map<std::string, std::string> prefixes = {
      {"open", "/api/auth"}, {"api", "/api"}, {"pushes", "/api"}, {"root", ""}};
  const std::map<std::string, std::set<std::string>> named_methods = {
      {"kPost", {"POST"}}, {"get_options", {"GET"}}, {"put", {"PUT"}}};
  using Route = std::pair<std::string, std::string>;
  std::set<Route> registered, documented;
  const std::regex handle(R"re((open|api|pushes|root)\.Handle(?:Quick)?\(\s*(\{[^}]*\}|[a-z_A-Z]+)\s*,\s*"([^"]+)")re");
  const std::regex method(R"re("([A-Z]+)")re");
  for (auto it = std::sregex_iterator(source->begin(), source->end(), handle); it != std::sregex_iterator(); ++it) {
    const std::string router = (*it)[1], methods = (*it)[2], path = prefixes.at(router) + (*it)[3].str();
    std::set<std::string> listed;
    if (methods.starts_with("{")) {
      for (auto m = std::sregex_iterator(methods.begin(), methods.end(), method); m != std::sregex_iterator(); ++m) {
        if ((*m)[1] != "OPTIONS") listed.insert((*m)[1]);
      }
    } else {
      ASSERT_TRUE(named_methods.contains(methods)) << "a method list the test does not know: " << methods;
      listed = named_methods.at(methods);
    }
    for (const auto& m : listed) registered.insert({m, path});
  }
  const std::string team = section(*readme, "## The team service");
  const std::regex row(R"re(\n\| (GET|POST|PUT|DELETE) \| (/api/[^ |]*) \|)re");
  for (auto it = std::sregex_iterator(team.begin(), team.end(), row); it != std::sregex_iterator(); ++it) {
    documented.insert({(*it)[1], (*it)[2]});
  }
  ASSERT_GE(registered.size(), 35u) << "the route pattern no longer matches the source";
  EXPECT_EQ(registered, documented);
}

}  // namespace
}  // namespace pellomar::api::cloud
