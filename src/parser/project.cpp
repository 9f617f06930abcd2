#include "parser/project.h"

#include <optional>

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

namespace {

// The folder name a log's project comes from, or nothing when the log does
// not lie below "projects".
std::optional<std::string> projectFolder(std::string_view data_dir, std::string_view log_path, bool* relative) {
  auto rel = path::Rel(data_dir, log_path);
  *relative = rel.has_value();
  if (!rel) return std::nullopt;
  auto parts = Split(*rel, "/");
  if (parts.size() >= 2 && parts[0] == "projects") return std::string(parts[1]);
  return std::nullopt;
}

}  // namespace

ProjectInfo deriveProject(std::string_view data_dir, std::string_view log_path) {
  bool relative = false;
  auto folder = projectFolder(data_dir, log_path, &relative);
  if (!relative) return {};
  if (folder) return {humanizeProjectPath(*folder), decodeProjectPath(*folder)};
  return {path::Base(log_path), ""};
}

const ProjectInfo& ProjectCache::Get(std::string_view data_dir, std::string_view log_path) {
  bool relative = false;
  auto folder = projectFolder(data_dir, log_path, &relative);
  // Logs outside "projects" are named after themselves: key them by path.
  std::string key = folder ? "d:" + *folder : "f:" + std::string(log_path);
  auto [it, fresh] = by_key_.try_emplace(std::move(key));
  if (fresh) it->second = deriveProject(data_dir, log_path);
  return it->second;
}

}  // namespace pellomar::parser
