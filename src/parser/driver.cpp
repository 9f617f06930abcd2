/*
 * Holds the parts of the read loop that need no template: writing one failed item's log line, and
 * ranking items so that ReadItems hands them out by falling size.
 */
#include "parser/driver.h"

#include "common/strings.h"

namespace pellomar::parser {

namespace internal {

void LogFailure(const ReadPass& pass, const ReadItem& item, const Error& err) {
  if (pass.item_key.empty()) {
    log::Log(pass.failure_level, pass.failure_message, {{"error", err}});
  } else {
    log::Log(pass.failure_level, pass.failure_message, {{pass.item_key, item.path}, {"error", err}});
  }
}

std::vector<std::size_t> LargestFirst(const std::vector<ReadItem>& items) {
  std::vector<std::pair<std::int64_t, std::size_t>> sized(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::int64_t size = items[i].size;
    // A path whose size cannot be had counts as 0 and goes last; its failure is left to the
    // worker.
    if (size < 0) {
      struct stat st {};
      size = ::stat(items[i].path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    }
    sized[i] = {size, i};
  }
  // Largest first, so that no worker is left with a big one at the end.
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Sizes 10, 30, 20 give the order 1, 2, 0.
  std::vector<std::size_t> order(items.size());
  for (std::size_t k = 0; k < sized.size(); ++k) order[k] = sized[k].second;
  return order;
}

}  // namespace internal
}  // namespace pellomar::parser
