/*
 * Turns the store's records into JSON through a JsonWriter, and converts daily costs between flat
 * rows and the indexed DayCosts form. Each WriteJson overload writes one object with its keys in a
 * fixed order, and nested records, lists and free-form values go back through these functions on
 * the same writer. Nothing here returns a status; a caller learns of a writer error from the
 * writer itself. DayCosts links cells to devices and devices to members by position, so the code
 * that builds or joins such reads must keep those indexes in step.
 */
#include "db/records.h"

#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace pellomar::db {

namespace {

// Without a time the key itself is left out, unlike nullableDouble, which keeps the key and writes
// null. A reader of the JSON can tell the two forms apart, so the helpers can't be swapped.
void optTime(JsonWriter& w, std::string_view key, const std::optional<Instant>& t) {
  if (t) w.Key(key).Time(*t);
}

// The key is written in both cases: an absent budget gives "monthlyBudget":null, while a budget of
// 0 gives 0.
void nullableDouble(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

// Absent thresholds and an empty list stay distinct: the first is written as null, the second as
// [].
void thresholds(JsonWriter& w, const Thresholds& t) {
  w.Key("alertThresholds");
  if (!t) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (int v : *t) w.Int(v);
  w.EndArray();
}

}  // namespace

// Writes one value of any type and depth. Each pass of the loop writes the value in cur, if there
// is one, then takes the next step in the innermost open container. For [1,{"k":2}] the passes
// open the array, write 1, open the object, write k and 2, close the object, close the array, and
// return with the stack empty. The stack holds pointers and iterators into v, so v must not change
// meanwhile.
void WriteJsonValue(JsonWriter& w, const nlohmann::json& v) {
  // An explicit stack of open containers, not recursion: however deep the
  // value, the call stack stays flat.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* cur = &v;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        // Binary and discarded values have no JSON text, so they become null and the output stays
        // well formed.
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary: w.Null(); break;
        case nlohmann::json::value_t::boolean: w.Bool(cur->get<bool>()); break;
        case nlohmann::json::value_t::number_integer: w.Int(cur->get<std::int64_t>()); break;
        // Unsigned numbers have a case of their own because those above the signed 64-bit maximum
        // would not survive Int.
        case nlohmann::json::value_t::number_unsigned: w.Uint(cur->get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_float: w.Double(cur->get<double>()); break;
        case nlohmann::json::value_t::string: w.String(cur->get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::array:
          w.BeginArray();
          open.push_back({cur, cur->begin()});
          break;
        case nlohmann::json::value_t::object:
          // nlohmann's default object is a std::map: keys come in byte order.
          w.BeginObject();
          open.push_back({cur, cur->begin()});
          break;
      }
    }
    // Reached at once for a scalar, and for a container on the pass after its own end was written.
    if (open.empty()) return;
    Open& top = open.back();
    // An empty container ends here on the very pass that opened it, which gives [] or {}.
    if (top.next == top.container->end()) {
      if (top.container->is_array()) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      open.pop_back();
      // The closed container was written in full, so the next pass must skip the switch and go on
      // with its parent.
      cur = nullptr;
      continue;
    }
    // Only objects have keys; nlohmann's key() throws on an array's iterator.
    if (top.container->is_object()) w.Key(top.next.key());
    cur = &*top.next;
    // Moved on before the child is visited, so that the parent resumes at the next sibling. It
    // must happen now: opening the child pushes onto the vector, which may move its elements and
    // leave top dangling.
    ++top.next;
  }
}

void WriteJson(JsonWriter& w, const User& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("email", v.Email);
  w.Field("name", v.Name);
  w.Field("created_at", v.CreatedAt);
  w.Field("updated_at", v.UpdatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const SyncKey& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("user_id", v.UserID.String());
  w.Field("key_hash", v.KeyHash);
  w.Field("key_prefix", v.KeyPrefix);
  optTime(w, "expires_at", v.ExpiresAt);
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TeamSyncKey& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("user_id", v.UserID.String());
  w.Field("email", v.Email);
  w.Field("name", v.Name);
  w.Field("key_prefix", v.KeyPrefix);
  optTime(w, "expires_at", v.ExpiresAt);
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Team& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("name", v.Name);
  w.Field("owner_id", v.OwnerID.String());
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

// An invite open to anyone has no "email" key at all, while max_uses is written even when it is 0.
void WriteJson(JsonWriter& w, const TeamInvite& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("team_id", v.TeamID.String());
  w.Field("code", v.Code);
  w.Field("created_by", v.CreatedBy.String());
  if (v.Email) w.Field("email", *v.Email);
  w.Field("max_uses", v.MaxUses);
  w.Field("uses", v.Uses);
  optTime(w, "expires_at", v.ExpiresAt);
  w.Field("created_at", v.CreatedAt);
  w.EndObject();
}

// From this record on the keys are camelCase, and in the ones above snake_case. Both are fixed by
// the wire format, so a new field follows the style of its own record.
void WriteJson(JsonWriter& w, const SnapshotHistoryRow& v) {
  w.BeginObject();
  w.Field("userId", v.UserID.String());
  w.Field("email", v.Email);
  w.Field("name", v.Name);
  // The stored document is JSON already; jsonb hands it back compact.
  w.Key("snapshot").Raw(v.Snapshot);
  w.Field("createdAt", v.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TeamBudget& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("teamId", v.TeamID.String());
  nullableDouble(w, "monthlyBudget", v.MonthlyBudget);
  nullableDouble(w, "perMemberBudget", v.PerMemberBudget);
  thresholds(w, v.AlertThresholds);
  w.Field("createdAt", v.CreatedAt);
  w.Field("updatedAt", v.UpdatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TeamProjectBudget& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("teamId", v.TeamID.String());
  w.Field("projectName", v.ProjectName);
  nullableDouble(w, "monthlyCap", v.MonthlyCap);
  nullableDouble(w, "dailyCap", v.DailyCap);
  nullableDouble(w, "pellomarCap", v.PellomarCap);
  thresholds(w, v.AlertThresholds);
  w.Field("createdAt", v.CreatedAt);
  w.Field("updatedAt", v.UpdatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TeamAlert& v) {
  w.BeginObject();
  w.Field("id", v.ID.String());
  w.Field("teamId", v.TeamID.String());
  w.Field("alertType", v.AlertType);
  w.Field("channel", v.Channel);
  w.Key("config");
  // A config that is present but empty is written as {}, an absent one as null. The outer map is a
  // std::map, so its keys come out in byte order like those of the values inside it.
  if (v.Config) {
    w.BeginObject();
    for (const auto& [k, e] : *v.Config) {
      w.Key(k);
      WriteJsonValue(w, e);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Field("enabled", v.Enabled);
  w.Field("createdAt", v.CreatedAt);
  w.Field("updatedAt", v.UpdatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TeamMemberSummary& v) {
  w.BeginObject();
  w.Field("userId", v.UserID.String());
  w.Field("email", v.Email);
  w.Field("name", v.Name);
  w.Field("totalCost", v.TotalCost);
  w.Field("totalSessions", v.TotalSessions);
  w.Field("lastSync", v.LastSync);
  w.EndObject();
}

// The totals are written as the record holds them, not summed from the members here, so whoever
// fills the record keeps them in agreement. Absent members give null, an empty list gives [].
void WriteJson(JsonWriter& w, const TeamDashboard& v) {
  w.BeginObject();
  w.Key("team");
  WriteJson(w, v.Team);
  w.Key("members");
  if (v.Members) {
    WriteJson(w, *v.Members);
  } else {
    w.Null();
  }
  w.Field("totalCost", v.TotalCost);
  w.Field("totalSessions", v.TotalSessions);
  w.Key("projectCosts").BeginObject();
  for (const auto& [k, e] : v.ProjectCosts) w.Key(k).Double(e);
  w.EndObject();
  w.Key("modelUsage").IntMap(v.ModelUsage);
  w.Key("providerUsage").BeginObject();
  for (const auto& [k, e] : v.ProviderUsage) w.Key(k).Double(e);
  w.EndObject();
  w.EndObject();
}

// The body is visible only in this source file, so other files link only against the
// instantiations listed below. A list of another record type needs a line there as well as a
// WriteJson for its element.
template <typename T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteJson(w, e);
  w.EndArray();
}

template void WriteJson(JsonWriter&, const std::vector<User>&);
template void WriteJson(JsonWriter&, const std::vector<SyncKey>&);
template void WriteJson(JsonWriter&, const std::vector<TeamSyncKey>&);
template void WriteJson(JsonWriter&, const std::vector<Team>&);
template void WriteJson(JsonWriter&, const std::vector<TeamInvite>&);
template void WriteJson(JsonWriter&, const std::vector<SnapshotHistoryRow>&);
template void WriteJson(JsonWriter&, const std::vector<TeamProjectBudget>&);
template void WriteJson(JsonWriter&, const std::vector<TeamAlert>&);
template void WriteJson(JsonWriter&, const std::vector<TeamMemberSummary>&);

// The inverse of FromRows: one row per cell, in cell order, with the member's and device's texts
// copied into each. The indexes are followed unchecked, so they must be valid.
std::vector<MemberDayCost> DayCosts::Rows() const {
  std::vector<MemberDayCost> out;
  out.reserve(Cells.size());
  for (const Cell& c : Cells) {
    const Member& m = MemberOf(c);
    out.push_back({m.UserID, m.Email, m.Name, Devices[c.Device].Name, c.Day, c.First, c.Last, c.Max, c.Count});
  }
  return out;
}

// Compares each row only with the one before it, so rows of one member, and of one device within
// it, must be adjacent; a group that comes back later gets a second entry. Rows (u1,a), (u1,a),
// (u1,b), (u2,b) give two members, three devices with Member 0, 0, 1, and four cells with Device
// 0, 0, 1, 2.
DayCosts DayCosts::FromRows(const std::vector<MemberDayCost>& rows) {
  DayCosts d;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MemberDayCost& r = rows[i];
    const bool same_member = i > 0 && rows[i - 1].UserID == r.UserID;
    if (!same_member) d.Members.push_back({r.UserID, r.Email, r.Name});
    // A new member starts a new device even if the device name is equal, since two members may use
    // the same name. The test of same_member comes first and also keeps rows[i - 1] from being
    // read at i = 0.
    if (!same_member || rows[i - 1].Device != r.Device) {
      d.Devices.push_back({static_cast<std::uint32_t>(d.Members.size() - 1), r.Device});
    }
    d.Cells.push_back({static_cast<std::uint32_t>(d.Devices.size() - 1), r.Day, r.First, r.Last, r.Max, r.Count});
  }
  return d;
}

// Shifts the indexes of the added read past the entries already here. With 2 members and 3 devices
// present, an added device with Member 0 gets 2 and an added cell with Device 1 gets 4. Day is
// left as it is, so both reads must count days from the same bounds. Entries are not merged: a
// member found in both reads is listed twice.
void DayCosts::Append(DayCosts&& more) {
  // Both sizes are taken before anything is added; read later, they would count the new entries
  // too and shift the indexes too far.
  const auto members = static_cast<std::uint32_t>(Members.size());
  const auto devices = static_cast<std::uint32_t>(Devices.size());
  std::move(more.Members.begin(), more.Members.end(), std::back_inserter(Members));
  for (auto& d : more.Devices) {
    d.Member += members;
    Devices.push_back(std::move(d));
  }
  for (auto c : more.Cells) {
    c.Device += devices;
    Cells.push_back(c);
  }
}

}  // namespace pellomar::db
