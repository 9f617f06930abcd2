#include "parser/provider.h"

#include "common/log.h"

namespace pellomar::parser {

Result<std::vector<Session>> MultiProvider::ParseAll(const Context& ctx) const {
  std::vector<Session> all;
  for (const auto& p : providers_) {
    auto r = p->ParseAll(ctx);
    // A failing reader's partial list is dropped, never silently: the others
    // still run.
    if (!r) {
      log::Warn("reader failed", {{"provider", p->Name()}, {"error", r.error()}});
      continue;
    }
    if (all.empty()) {
      all = std::move(*r);
    } else {
      all.insert(all.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
  }
  return all;
}

std::vector<std::string> MultiProvider::Providers() const {
  std::vector<std::string> names;
  names.reserve(providers_.size());
  for (const auto& p : providers_) names.push_back(p->Name());
  return names;
}

}  // namespace pellomar::parser
