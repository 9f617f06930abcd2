// A team read cut into parts that run at once, each on a connection of its
// own: the database works a statement on one core, and a large team's days
// and documents take several.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "db/pg.h"

namespace pellomar::db {

// Members per part below which a read is not cut further: a part's round
// trips and thread cost more than a hundred members' rows.
inline constexpr std::size_t kMembersPerPart = 96;
// At most this many parts, so that one read leaves most of the pool's
// connections to other requests.
inline constexpr std::size_t kMaxParts = 8;

inline std::size_t PartCount(std::size_t members) {
  const std::size_t cores = std::max<std::size_t>(1, AvailableProcessors());
  const std::size_t wanted = (members + kMembersPerPart - 1) / kMembersPerPart;
  return std::clamp<std::size_t>(wanted, 1, std::min(cores, kMaxParts));
}

// The lowest id of part k of n when a read is cut by ranges of ids rather
// than by a list of its members: the id space cut evenly on its first two
// bytes (ids are spread evenly over it), the text a uuid parameter takes.
inline std::string PartStartId(std::size_t k, std::size_t n) {
  const auto lead = static_cast<unsigned>(k * 0x10000 / n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "0000";
  for (int i = 0; i < 4; ++i) id[static_cast<std::size_t>(3 - i)] = kHex[(lead >> (4 * i)) & 0xf];
  return id + "0000-0000-0000-0000-000000000000";
}

// Part k of n's range of ids as two parameters: its lowest id, and the next
// part's (NULL for the last: no end).
inline void AddPartRange(pg::Params& p, std::size_t k, std::size_t n) {
  p.Text(PartStartId(k, n));
  if (k + 1 < n) {
    p.Text(PartStartId(k + 1, n));
  } else {
    p.Null();
  }
}

// part(k) for each of the parts at once, each on a worker of its own (on
// this thread when there is one).
template <typename Part>
Status RunParts(std::size_t parts, Part part) {
  if (parts == 1) {
    part(std::size_t{0});
    return {};
  }
  ParallelOptions o;
  o.max_workers = static_cast<unsigned>(parts);
  return ParallelForEach(parts, o, part);
}

// part(begin, end) for consecutive slices of the n members, at once; the
// slices' items in member order, or the first failure.
template <typename T, typename Part>
Result<std::vector<T>> InParts(std::size_t n, Part part) {
  const std::size_t parts = PartCount(n);
  if (parts <= 1) return part(std::size_t{0}, n);
  std::vector<std::optional<Result<std::vector<T>>>> got(parts);
  const auto st = RunParts(parts, [&](std::size_t i) { got[i].emplace(part(n * i / parts, n * (i + 1) / parts)); });
  if (!st) return Fail(st.error());
  std::size_t total = 0;
  for (auto& g : got) {
    if (!g) return Fail("a part of the read did not run");
    if (!*g) return Fail(g->error());
    total += (*g)->size();
  }
  std::vector<T> out;
  out.reserve(total);
  for (auto& g : got) std::move((*g)->begin(), (*g)->end(), std::back_inserter(out));
  return out;
}

}  // namespace pellomar::db
