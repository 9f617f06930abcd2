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

// The team dashboard's figures of a document's "estimatedCostUsd" and
// "totalSessions" (jsonb values). Members push these documents themselves,
// so one member's odd figure (a string, an array, a fraction, a number
// beyond the column type) counts as 0 instead of failing the whole team's
// read. CASE arms run in order, so a value is cast only once its JSON type is
// known; AND gives no such order. Costs are capped so that no sum reaches
// infinity, and one too small for a double is 0 (the cast would fail).
inline std::string DashboardCost(std::string_view v) {
  const std::string x(v);
  return "CASE WHEN jsonb_typeof(" + x + ") IS DISTINCT FROM 'number' THEN 0 WHEN (" + x +
         ")::numeric BETWEEN 0 AND 2.4703282292062328e-324 THEN 0 WHEN (" + x + ")::numeric BETWEEN 0 AND 1e15 THEN (" +
         x + ")::numeric::float8 ELSE 0 END";
}
inline std::string DashboardSessions(std::string_view v) {
  const std::string x(v);
  return "CASE WHEN jsonb_typeof(" + x + ") IS DISTINCT FROM 'number' THEN 0 WHEN (" + x +
         ")::numeric BETWEEN 0 AND 9223372036854775807 AND (" + x + ")::numeric = trunc((" + x + ")::numeric) THEN (" +
         x + ")::numeric ELSE 0 END";
}

// "newest(id, device, at, sid, cost, sessions)": each device's newest
// snapshot of the members `members` selects, with its dashboard figures,
// from the devices' rows; a member without any row has its devices listed by
// DevicesCte's descents and each one's newest found at the end of its index
// range. Starts the statement's WITH list.
inline std::string NewestPerDeviceCte(std::string_view members) {
  return "WITH RECURSIVE sel AS (SELECT m.id FROM " + std::string(members) +
         "), bare AS (SELECT sel.id FROM sel WHERE NOT EXISTS (SELECT 1 FROM metrics_snapshot_devices d "
         "WHERE d.user_id = sel.id)), "
         "dev(id, device) AS (SELECT b.id, (SELECT min(ms.device_id) FROM metrics_snapshots ms "
         "WHERE ms.user_id = b.id) FROM bare b UNION ALL SELECT dev.id, (SELECT min(ms.device_id) "
         "FROM metrics_snapshots ms WHERE ms.user_id = dev.id AND ms.device_id > dev.device) FROM dev "
         "WHERE dev.device IS NOT NULL), "
         "newest(id, device, at, sid, cost, sessions) AS (SELECT d.user_id, d.device_id, d.newest_at, d.newest_id, "
         "d.dash_cost, d.dash_sessions FROM metrics_snapshot_devices d JOIN sel ON d.user_id = sel.id "
         "UNION ALL SELECT dev.id, dev.device, s.created_at, s.id, " +
         DashboardCost("s.snapshot->'estimatedCostUsd'") + ", " + DashboardSessions("s.snapshot->'totalSessions'") +
         " FROM dev CROSS JOIN LATERAL (SELECT ms.id, ms.created_at, ms.snapshot FROM metrics_snapshots ms "
         "WHERE ms.user_id = dev.id AND ms.device_id = dev.device ORDER BY ms.created_at DESC LIMIT 1) s "
         "WHERE dev.device IS NOT NULL) ";
}

// The device row of the snapshots `from` gives (columns user_id, device_id,
// created_at, estimated_cost_usd, id and snapshot), to insert or keep by
// kKeepNewestDevice.
inline std::string DeviceRowSelect(std::string_view from) {
  return "SELECT user_id, device_id, created_at, estimated_cost_usd, id, " +
         DashboardCost("snapshot->'estimatedCostUsd'") + ", " + DashboardSessions("snapshot->'totalSessions'") +
         " FROM " + std::string(from);
}
inline constexpr std::string_view kDeviceRowColumns =
    "metrics_snapshot_devices AS t (user_id, device_id, newest_at, newest_cost, newest_id, dash_cost, dash_sessions)";

// The ON CONFLICT action that keeps a device's row on its newest snapshot
// (EXCLUDED the candidate, t the row): later, or of one instant with a cost
// at least as high, a cost that is no number counting highest, as the
// (user, device, time, cost) index orders them.
inline constexpr std::string_view kKeepNewestDevice =
    "ON CONFLICT (user_id, device_id) DO UPDATE SET newest_at = EXCLUDED.newest_at, "
    "newest_cost = EXCLUDED.newest_cost, newest_id = EXCLUDED.newest_id, dash_cost = EXCLUDED.dash_cost, "
    "dash_sessions = EXCLUDED.dash_sessions "
    "WHERE EXCLUDED.newest_at > t.newest_at OR (EXCLUDED.newest_at = t.newest_at AND "
    "(EXCLUDED.newest_cost IS NULL OR (t.newest_cost IS NOT NULL AND EXCLUDED.newest_cost >= t.newest_cost)))";

// The members of team $1, the one user $1, and the users listed in the
// array $1, as `members` for DevicesCte.
inline constexpr std::string_view kTeamMembers =
    "(SELECT tm.user_id AS id FROM team_members tm WHERE tm.team_id = $1) m";
inline constexpr std::string_view kOneUser = "(SELECT $1::uuid AS id) m";
inline constexpr std::string_view kListedUsers = "(SELECT unnest($1::uuid[]) AS id) m";

// An array literal ("{a,b}") of the items, each written by `append`.
template <typename T, typename Append>
std::string ArrayLiteral(std::span<const T> items, Append append) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append(out, items[i]);
  }
  out.push_back('}');
  return out;
}

// A timestamptz[] literal of the instants.
inline std::string TimeArray(std::span<const Instant> bounds) {
  return ArrayLiteral(bounds, [](std::string& out, const Instant& t) { AppendRFC3339(out, t); });
}

// An int[] literal.
inline std::string IntArray(std::span<const int> v) {
  return ArrayLiteral(v, [](std::string& out, int n) { out += std::to_string(n); });
}

// One element of a text[] literal, quoted.
inline void AppendArrayText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A text[] literal, each element quoted.
inline std::string TextArray(std::span<const std::string> v) {
  return ArrayLiteral(v, [](std::string& out, const std::string& text) { AppendArrayText(out, text); });
}

}  // namespace pellomar::db
