// The JSON forms of the store's records (wire formats of the cloud service).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/strings.h"
#include "db/records.h"

namespace pellomar::db {
namespace {

// A writer error comes back as text, so a failed comparison shows its message instead of
// dereferencing an empty result.
template <typename T>
std::string json(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  auto out = w.Finish();
  return out ? *out : "error: " + out.error().Message();
}

// Half a second past the full second, to show that the fraction is written as .5 without trailing
// zeros.
const Instant kT = Instant::FromCivil(2026, 5, 4, 3, 2, 1, 500000000, 0);

// Covers both forms of a missing value: keys that disappear (expires_at, an invite's email) and
// keys that stay with null (budgets and thresholds).
TEST(RecordsJson, OptionalFieldsAreLeftOutOrNull) {
  User u;
  u.ID = *UserID::Parse("a0000000-0000-0000-0000-000000000001");
  u.Email = "a@example.com";
  u.PasswordHash = "$2a$10$secret";
  u.CreatedAt = u.UpdatedAt = kT;
  // Compares the whole text, not a part of it, so a password hash that found its way into the
  // output would fail here.
  EXPECT_EQ(json(u), R"({"id":"a0000000-0000-0000-0000-000000000001","email":"a@example.com","name":"",)"
                     R"("created_at":"2026-05-04T03:02:01.5Z","updated_at":"2026-05-04T03:02:01.5Z"})");

  SyncKey k;
  k.KeyHash = "h";
  k.KeyPrefix = "pm_";
  k.CreatedAt = kT;
  EXPECT_FALSE(Contains(json(k), "expires_at"));
  k.ExpiresAt = kT;
  EXPECT_TRUE(Contains(json(k), R"("expires_at":"2026-05-04T03:02:01.5Z")"));

  TeamInvite inv;
  inv.Code = "c";
  inv.MaxUses = 3;
  // One text serves both checks, and is printed if either key turns up.
  const std::string no_opt = json(inv);
  EXPECT_FALSE(Contains(no_opt, "\"email\"") || Contains(no_opt, "expires_at")) << no_opt;
  inv.Email = "x@example.com";
  EXPECT_TRUE(
      Contains(json(inv),
               R"("created_by":"00000000-0000-0000-0000-000000000000","email":"x@example.com","max_uses":3,"uses":0)"));

  TeamBudget b;
  b.PerMemberBudget = 12.35;
  EXPECT_TRUE(Contains(json(b), R"("monthlyBudget":null,"perMemberBudget":12.35,"alertThresholds":null)")) << json(b);
  b.AlertThresholds = std::vector<int>{75, 90};
  EXPECT_TRUE(Contains(json(b), R"("alertThresholds":[75,90])"));
}

TEST(RecordsJson, AlertConfigKeepsItsValuesUnderOurRules) {
  TeamAlert a;
  a.AlertType = "budget_threshold";
  a.Channel = "webhook";
  // The braces of "list" make an array: nlohmann builds an object only when each element is itself
  // a pair that starts with a string.
  a.Config = AlertConfig{{"url", "https://h.example/?a=1&b=<2>"}, {"n", 3.0}, {"list", {1, "x", nullptr}}};
  a.Enabled = true;
  EXPECT_TRUE(Contains(
      json(a),
      R"("config":{"list":[1,"x",null],"n":3,"url":"https://h.example/?a=1\u0026b=\u003c2\u003e"},"enabled":true)"))
      << json(a);
  a.Config.reset();
  EXPECT_TRUE(Contains(json(a), R"("config":null)"));
}

// Separate from json() because a bare nlohmann value goes through WriteJsonValue, not through a
// WriteJson overload.
std::string valueJson(const nlohmann::json& v) {
  JsonWriter w;
  WriteJsonValue(w, v);
  auto out = w.Finish();
  return out ? *out : "error: " + out.error().Message();
}

// Covers empty containers at the root and nested, siblings that follow a closed container, and key
// sorting at two levels. 18446744073709551615 is the largest unsigned 64-bit number: read as
// signed it would turn negative, and as a double it would be rounded.
TEST(RecordsJson, AnyJsonValue) {
  const struct {
    nlohmann::json value;
    const char* want;
  } cases[] = {
      {nullptr, "null"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::parse(R"({"b":[[],{}],"a":{"y":[1,[2,[3]]],"x":true},"c":"<"})"),
       R"({"a":{"x":true,"y":[1,[2,[3]]]},"b":[[],{}],"c":"\u003c"})"},
      {nlohmann::json::parse(R"([{"k":[{"k":{}}]},-1,18446744073709551615,0.5])"),
       R"([{"k":[{"k":{}}]},-1,18446744073709551615,0.5])"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueJson(c.value), c.want);
}

TEST(RecordsJson, DeepValueWritesWithoutRecursion) {
  // Built by moves (a copy of it would recurse); far deeper than the call
  // stack would hold one frame per level.
  constexpr int kLevels = 100000;
  nlohmann::json v = 7;
  // Wraps from the inside out: even levels are arrays and odd ones objects, so the innermost
  // wrapper is an array and the outermost, level 99999, an object.
  for (int i = 0; i < kLevels; ++i) {
    nlohmann::json outer = i % 2 == 0 ? nlohmann::json::array() : nlohmann::json::object();
    if (outer.is_array()) {
      outer.push_back(std::move(v));
    } else {
      outer["k"] = std::move(v);
    }
    v = std::move(outer);
  }
  std::string want;
  // Opening marks run from the outermost level down to 0, closing marks from 0 back up, matching
  // the order in which the writer meets them.
  for (int i = kLevels - 1; i >= 0; --i) want += i % 2 == 0 ? "[" : "{\"k\":";
  want += "7";
  for (int i = 0; i < kLevels; ++i) want += i % 2 == 0 ? "]" : "}";
  EXPECT_EQ(valueJson(v), want);
}

// The session count of 3000000000 is above the signed 32-bit maximum of 2147483647, so a narrowing
// on the way to the text would show.
TEST(RecordsJson, DashboardMembersAndHistoryRows) {
  TeamDashboard d;
  d.Members = std::vector<TeamMemberSummary>{
      {*UserID::Parse("a0000000-0000-0000-0000-000000000002"), "m@example.com", "M", 1.5, 3000000000LL, kT}};
  d.TotalCost = 1.5;
  d.TotalSessions = 3000000000LL;
  EXPECT_TRUE(Contains(
      json(d), R"("members":[{"userId":"a0000000-0000-0000-0000-000000000002","email":"m@example.com",)"
               R"("name":"M","totalCost":1.5,"totalSessions":3000000000,"lastSync":"2026-05-04T03:02:01.5Z"}])"))
      << json(d);

  SnapshotHistoryRow h;
  // The space after the colon must survive: it shows that the stored document is passed through as
  // it is, not parsed and written again.
  h.Snapshot = R"({"a": 1})";
  h.CreatedAt = kT;
  EXPECT_TRUE(Contains(json(h), R"("snapshot":{"a": 1},"createdAt")")) << json(h);
}

}  // namespace
}  // namespace pellomar::db
