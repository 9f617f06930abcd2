// The records the team store reads and writes, and their JSON forms (the
// cloud service writes most of them unchanged as its answers, so the keys
// are a wire format).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The declarations only: the records hold JSON values, and what reads
// or builds them includes <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

#include "common/time.h"
#include "db/ids.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::db {

struct User {
  db::UserID ID;
  std::string Email;
  std::string PasswordHash;  // bcrypt bytes; never written to JSON
  std::string Name;
  Instant CreatedAt;
  Instant UpdatedAt;
};

struct SyncKey {
  db::SyncKeyID ID;
  db::UserID UserID;
  std::string KeyHash;               // lower-case hex SHA-256 of the key
  std::string KeyPrefix;             // the key's first 12 characters
  std::optional<Instant> ExpiresAt;  // absent: never expires
  Instant CreatedAt;
};

struct TeamSyncKey {
  db::SyncKeyID ID;
  db::UserID UserID;
  std::string Email;
  std::string Name;
  std::string KeyPrefix;
  std::optional<Instant> ExpiresAt;
  Instant CreatedAt;
};

struct Team {
  db::TeamID ID;
  std::string Name;
  db::UserID OwnerID;
  Instant CreatedAt;
};

struct TeamInvite {
  db::InviteID ID;
  db::TeamID TeamID;
  std::string Code;
  db::UserID CreatedBy;
  std::optional<std::string> Email;  // the only address that may use it
  std::int64_t MaxUses = 0;          // 0: no limit
  std::int64_t Uses = 0;
  std::optional<Instant> ExpiresAt;
  Instant CreatedAt;
};

// One stored snapshot with its member; Snapshot is the raw JSON document.
struct SnapshotHistoryRow {
  db::UserID UserID;
  std::string Email;
  std::string Name;
  std::string Snapshot;
  Instant CreatedAt;
};

// One member's snapshots of a period, oldest first; Dates[i] is the storing
// time of Snapshots[i].
struct MemberUsageDetailRow {
  db::UserID UserID;
  std::string Email;
  std::string Name;
  std::vector<std::string> Snapshots;
  std::vector<Instant> Dates;
};

// What a daily read works out. kEnds reads two index entries per member
// and day: Max and Count are then 0. kAll also reads every snapshot of the
// range for the largest cost and the count.
enum class DayFigures { kEnds, kAll };

// One member device's snapshots of one day: the first, last and largest cost
// and how many there were. Day indexes the bounds the caller gave. Each
// device pushes its own cumulative cost, so a series is per (member, device).
struct MemberDayCost {
  db::UserID UserID;
  std::string Email;
  std::string Name;
  std::string Device;
  int Day = 0;
  double First = 0;
  double Last = 0;
  double Max = 0;
  std::int64_t Count = 0;
};

// A daily read: MemberDayCost rows held as members, their devices (one
// series each) and the cells of each series, so that a large team's hundreds
// of thousands of cells carry no text of their own. Devices come grouped by
// member, cells by device then day, in the read's order (member id, device).
struct DayCosts {
  struct Member {
    db::UserID UserID;
    std::string Email;
    std::string Name;
  };
  struct Device {
    std::uint32_t Member = 0;  // index in Members
    std::string Name;
  };
  struct Cell {
    std::uint32_t Device = 0;  // index in Devices
    int Day = 0;
    double First = 0;
    double Last = 0;
    double Max = 0;
    std::int64_t Count = 0;
  };
  std::vector<Member> Members;
  std::vector<Device> Devices;
  std::vector<Cell> Cells;

  std::size_t size() const { return Cells.size(); }
  bool empty() const { return Cells.empty(); }
  const Member& MemberOf(const Cell& c) const { return Members[Devices[c.Device].Member]; }
  // The cells as rows, each with its texts.
  std::vector<MemberDayCost> Rows() const;
  // Rows grouped by member and device become members, devices and cells.
  static DayCosts FromRows(const std::vector<MemberDayCost>& rows);
  // Another read's members, devices and cells after these.
  void Append(DayCosts&& more);
};

// A device's newest snapshot: its id, and its document unless the reader's
// caller said it holds that one already (a stored snapshot never changes).
struct DeviceDoc {
  SnapshotID ID;
  std::optional<std::string> Doc;
};
// Whether the caller holds the document of a snapshot; null: it holds none.
using HeldDoc = std::function<bool(const SnapshotID&)>;

// One member's use of a period: of the given days they were in the team for
// (from the one they joined on, counted whole), how many there are and on how
// many they pushed; and the newest snapshot of each of their devices, newest
// first.
struct MemberActivity {
  db::UserID UserID;
  std::int64_t ActiveDays = 0;
  std::int64_t DaysInTeam = 0;
  std::vector<DeviceDoc> Latest;
};

// Thresholds are percentages; absent is the JSON value null.
using Thresholds = std::optional<std::vector<int>>;
// A channel's settings: text keys to any JSON value.
using AlertConfig = std::map<std::string, nlohmann::json>;

struct TeamBudget {
  db::BudgetID ID;
  db::TeamID TeamID;
  std::optional<double> MonthlyBudget;
  std::optional<double> PerMemberBudget;
  Thresholds AlertThresholds;
  Instant CreatedAt;
  Instant UpdatedAt;
};

struct TeamProjectBudget {
  db::BudgetID ID;
  db::TeamID TeamID;
  std::string ProjectName;
  std::optional<double> MonthlyCap;
  std::optional<double> DailyCap;
  std::optional<double> PellomarCap;  // cap on hourly spend
  Thresholds AlertThresholds;
  Instant CreatedAt;
  Instant UpdatedAt;
};

struct TeamAlert {
  db::AlertID ID;
  db::TeamID TeamID;
  std::string AlertType;              // such as "budget_threshold"
  std::string Channel;                // such as "email" or "webhook"
  std::optional<AlertConfig> Config;  // absent when the stored document is null
  bool Enabled = false;
  Instant CreatedAt;
  Instant UpdatedAt;
};

// One member's line of the team dashboard (not the analytics' record of the
// same name).
struct TeamMemberSummary {
  db::UserID UserID;
  std::string Email;
  std::string Name;
  double TotalCost = 0;
  std::int64_t TotalSessions = 0;
  Instant LastSync;
};

struct TeamDashboard {
  db::Team Team;
  std::optional<std::vector<TeamMemberSummary>> Members;  // highest cost first; null without members
  double TotalCost = 0;
  std::int64_t TotalSessions = 0;
  // Always present and empty: the store fills no per-project, per-model or
  // per-provider figures.
  std::map<std::string, double> ProjectCosts;
  std::map<std::string, std::int64_t> ModelUsage;
  std::map<std::string, double> ProviderUsage;
};

void WriteJson(JsonWriter& w, const User& v);
void WriteJson(JsonWriter& w, const SyncKey& v);
void WriteJson(JsonWriter& w, const TeamSyncKey& v);
void WriteJson(JsonWriter& w, const Team& v);
void WriteJson(JsonWriter& w, const TeamInvite& v);
void WriteJson(JsonWriter& w, const SnapshotHistoryRow& v);
void WriteJson(JsonWriter& w, const TeamBudget& v);
void WriteJson(JsonWriter& w, const TeamProjectBudget& v);
void WriteJson(JsonWriter& w, const TeamAlert& v);
void WriteJson(JsonWriter& w, const TeamMemberSummary& v);
void WriteJson(JsonWriter& w, const TeamDashboard& v);

// A list as a JSON array of the records above.
template <typename T>
void WriteJson(JsonWriter& w, const std::vector<T>& list);

// Any nlohmann value through our writer (keys in byte order, our number and
// escaping rules).
void WriteJsonValue(JsonWriter& w, const nlohmann::json& v);

}  // namespace pellomar::db
