#include "parser/project.h"

#include "common/path.h"
#include "common/strings.h"

namespace pellomar::parser {

std::string humanizeProjectPath(std::string_view name) {
  if (name.starts_with('-')) name.remove_prefix(1);
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"-code-mw-", "mw"}, {"-code-", "code"}, {"-projects-", "projects"},
      {"-repos-", "repos"}, {"-src-", "src"},  {"-home-", "home"},
  };
  for (const auto& [marker, word] : kMarkers) {
    auto pos = name.rfind(marker);
    if (pos == std::string_view::npos) continue;
    std::string_view rest = name.substr(pos + marker.size());
    return std::string(rest.empty() ? word : rest);
  }
  auto parts = Split(name, "-");
  if (parts.size() < 3) return std::string(name);
  return std::string(parts[parts.size() - 2]) + "-" + std::string(parts.back());
}

std::string resolvePathGreedy(const std::string& base, const std::vector<std::string_view>& parts) {
  if (parts.empty()) return base;
  std::size_t limit = std::min<std::size_t>(4, parts.size());
  std::string segment;
  for (std::size_t i = 1; i <= limit; ++i) {
    if (i > 1) segment += '-';
    segment += parts[i - 1];
    // An empty segment (from "--") leaves the base itself.
    std::string candidate = segment.empty() ? base : path::Join({base, segment});
    if (!path::IsDir(candidate)) continue;
    std::vector<std::string_view> rest(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
    std::string found = resolvePathGreedy(candidate, rest);
    if (!found.empty()) return found;
  }
  return "";
}

std::string decodeProjectPath(std::string_view name) {
  if (name.starts_with('-')) name.remove_prefix(1);
  if (name.empty()) return "";
  if (auto pos = name.find("--claude-worktrees"); pos != std::string_view::npos) {
    name = name.substr(0, pos);
  }
  std::string direct = "/" + ReplaceAll(name, "-", "/");
  if (path::IsDir(direct)) return direct;
  return resolvePathGreedy("/", Split(name, "-"));
}

ProjectInfo deriveProject(std::string_view data_dir, std::string_view log_path) {
  auto rel = path::Rel(data_dir, log_path);
  if (!rel) return {};
  auto parts = Split(*rel, "/");
  if (parts.size() >= 2 && parts[0] == "projects") {
    std::string_view folder = parts[1];
    return {humanizeProjectPath(folder), decodeProjectPath(folder)};
  }
  return {path::Base(log_path), ""};
}

}  // namespace pellomar::parser
