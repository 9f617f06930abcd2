// Project names from folder paths that the tools wrote, possibly on another
// system: both "/" and "\" separate elements.
#pragma once

#include <string>
#include <string_view>

namespace pellomar::parser {

// The last element, trailing separators ignored; "" for ""; "/" for a path of
// separators only.
inline std::string lastPathElement(std::string_view p) {
  if (p.empty()) return "";
  std::size_t end = p.find_last_not_of("/\\");
  if (end == std::string_view::npos) return std::string(1, p.front());
  std::size_t start = p.find_last_of("/\\", end);
  start = start == std::string_view::npos ? 0 : start + 1;
  return std::string(p.substr(start, end + 1 - start));
}

}  // namespace pellomar::parser
