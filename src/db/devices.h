// The statements' shared pieces for readers of one series per (member,
// device): each member's snapshots form one series per device id, the empty
// id (snapshots stored before devices had ids) being one device too.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/time.h"

namespace pellomar::db {

// A recursive CTE "dev(id, device)" with one row per device of each member
// that `members` selects (a FROM item "... m" with a column id), and one row
// with a NULL device per member: the callers keep "dev.device IS NOT NULL".
// Each step is one descent of the (user, device, time, cost) index, so a
// member's thousands of snapshots are not read to list their few devices.
inline std::string DevicesCte(std::string_view members) {
  return "WITH RECURSIVE dev(id, device) AS (SELECT m.id, "
         "(SELECT min(ms.device_id) FROM metrics_snapshots ms WHERE ms.user_id = m.id) FROM " +
         std::string(members) +
         " UNION ALL SELECT dev.id, (SELECT min(ms.device_id) FROM metrics_snapshots ms "
         "WHERE ms.user_id = dev.id AND ms.device_id > dev.device) FROM dev WHERE dev.device IS NOT NULL) ";
}

// The members of team $1, and the one user $1, as `members` for DevicesCte.
inline constexpr std::string_view kTeamMembers =
    "(SELECT tm.user_id AS id FROM team_members tm WHERE tm.team_id = $1) m";
inline constexpr std::string_view kOneUser = "(SELECT $1::uuid AS id) m";

// A timestamptz[] literal of the instants.
inline std::string TimeArray(std::span<const Instant> bounds) {
  std::string out = "{";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendRFC3339(out, bounds[i]);
  }
  out.push_back('}');
  return out;
}

}  // namespace pellomar::db
