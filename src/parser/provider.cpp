#include "parser/provider.h"

#include <limits>
#include <optional>

#include "common/log.h"

namespace pellomar::parser {

Result<Provider::Reading> Provider::ReadSince(const Context& ctx, std::uint64_t /*since*/) const {
  auto r = ParseAll(ctx);
  if (!r) return Fail(r.error());
  return Reading{0, std::make_shared<const std::vector<Session>>(std::move(*r))};
}

Result<SessionSource::Reading> SessionSource::ReadSince(const Context& ctx, const Version& /*since*/) const {
  auto r = ParseAll(ctx);
  if (!r) return Fail(r.error());
  return Reading{{}, std::make_shared<const std::vector<Session>>(std::move(*r))};
}

namespace {

// A failed reader's entry: it contributes nothing, the same each time.
constexpr std::uint64_t kFailedReader = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void AppendSessions(std::vector<Session>& all, std::vector<Session>&& more) {
  if (all.empty()) {
    all = std::move(more);
  } else {
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
}

Result<std::vector<Session>> MultiProvider::ParseAll(const Context& ctx) const {
  std::vector<Session> all;
  for (const auto& p : providers_) {
    auto r = p->ParseAll(ctx);
    // A failing reader's partial list is dropped, never silently: the others
    // still run. A reader out of descriptors or memory fails the reading:
    // without its sessions the figures would pass for whole ones.
    if (!r) {
      if (Is(r.error(), ErrorKind::kExhausted)) return Fail(r.error());
      log::Warn("reader failed", {{"provider", p->Name()}, {"error", r.error()}});
      continue;
    }
    AppendSessions(all, std::move(*r));
  }
  return all;
}

Result<SessionSource::Reading> MultiProvider::ReadSince(const Context& ctx, const Version& since) const {
  const std::size_t n = providers_.size();
  Reading out;
  out.version.assign(n, kFailedReader);
  std::vector<std::shared_ptr<const std::vector<Session>>> got(n);
  std::optional<Error> exhausted;  // a reader that ran out of descriptors or memory
  PhaseTimer timer;
  // Asks reader i; false when it failed (logged, as ParseAll does).
  // A reader asked again, for its unchanged sessions, is timed apart.
  auto ask = [&](std::size_t i, std::uint64_t since_i, bool again = false) {
    auto r = providers_[i]->ReadSince(ctx, since_i);
    timer.Mark(providers_[i]->Name() + (again ? ".again" : ""), r ? r->phases : Phases{});
    if (!r) {
      if (Is(r.error(), ErrorKind::kExhausted)) {
        if (!exhausted) exhausted = r.error();
        return false;
      }
      log::Warn("reader failed", {{"provider", providers_[i]->Name()}, {"error", r.error()}});
      out.version[i] = kFailedReader;
      got[i].reset();
      return false;
    }
    out.version[i] = r->version;
    got[i] = std::move(r->sessions);
    return true;
  };
  // An empty `since` names no result, so it is never unchanged: with no
  // readers at all the answer is still an (empty) list.
  bool changed = since.empty() || since.size() != n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t since_i = since.size() == n ? since[i] : 0;
    if (!ask(i, since_i)) {
      changed = changed || since_i != kFailedReader;
      continue;
    }
    changed = changed || got[i] != nullptr;
  }
  // As in ParseAll: the reading fails, and what was read before stands.
  if (exhausted) return Fail(*exhausted);
  if (!changed) {
    out.phases = timer.Take();
    return out;
  }

  // The readers that had not changed give their sessions again. One
  // reader's list is passed on as it is; several are joined into a copy.
  std::vector<const std::vector<Session>*> lists;
  for (std::size_t i = 0; i < n; ++i) {
    if (out.version[i] != kFailedReader && !got[i] && !ask(i, 0, true)) continue;
    if (got[i] && !got[i]->empty()) lists.push_back(got[i].get());
  }
  if (exhausted) return Fail(*exhausted);
  out.phases = timer.Take();
  if (lists.size() == 1) {
    for (auto& g : got) {
      if (g.get() == lists[0]) out.sessions = std::move(g);
    }
    return out;
  }
  std::vector<Session> all;
  for (const auto* l : lists) all.insert(all.end(), l->begin(), l->end());
  out.sessions = std::make_shared<const std::vector<Session>>(std::move(all));
  return out;
}

std::vector<std::string> MultiProvider::Providers() const {
  std::vector<std::string> names;
  names.reserve(providers_.size());
  for (const auto& p : providers_) names.push_back(p->Name());
  return names;
}

}  // namespace pellomar::parser
