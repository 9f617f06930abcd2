#include "db/pg.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/strings.h"
#include "db/ids.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

std::string option(const pg::ConnSettings& s, std::string_view key) {
  for (const auto& [k, v] : s.options) {
    if (k == key) return v;
  }
  return "<unset>";
}

TEST(ParseConnString, ReadsBothFormsAndDropsPoolSettings) {
  struct Case {
    const char* conn;
    const char* host;
    const char* dbname;
  };
  const Case cases[] = {
      {"postgresql://u:pw@db.example:5433/app?sslmode=disable&pool_max_conns=50", "db.example", "app"},
      {"postgres://u@h/app?pool_min_conns=1&pool_max_conn_lifetime=1h", "h", "app"},
      {"host=h dbname=app pool_max_conns=50 password='a b'", "h", "app"},
      {"host = h   dbname=app", "h", "app"},
  };
  for (const auto& c : cases) {
    auto s = pg::ParseConnString(c.conn);
    ASSERT_OK(s) << c.conn;
    EXPECT_EQ(option(*s, "host"), c.host) << c.conn;
    EXPECT_EQ(option(*s, "dbname"), c.dbname) << c.conn;
    for (const auto& [k, v] : s->options) EXPECT_FALSE(HasPrefix(k, "pool_")) << c.conn;
  }
}

TEST(ParseConnString, ErrorNeverRepeatsTheText) {
  const char* cases[] = {
      "postgresql://user:s3cretpw@host/db?bogus=s3cretpw",
      "host=h s3cretpw",
      "host=h password='s3cretpw",
      "postgresql://user:s3cretpw@[::1/db",
      // A quote inside the text must not shift what counts as quoted.
      "postgresql://user:se\"cr3tpw@[::1/db",
      "host=h pass\"s3cretpw",
      "host=h pa\"ss s3cretpw\" x",
  };
  for (const char* c : cases) {
    auto s = pg::ParseConnString(c);
    ASSERT_FALSE(s.has_value()) << c;
    EXPECT_FALSE(Contains(s.error().Message(), "s3cretpw")) << s.error().Message();
    EXPECT_FALSE(Contains(s.error().Message(), "cr3tpw")) << s.error().Message();
    EXPECT_TRUE(Is(s.error(), ErrorKind::kInvalidInput));
  }
}

TEST(ParseTimestamp, ReadsTheServersOutputForms) {
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos;
  };
  const Case cases[] = {
      {"2026-01-02 15:04:05+00", 1767366245, 0},
      {"2026-01-02 15:04:05.123456+00", 1767366245, 123456000},
      {"2026-01-02 15:04:05.5+01", 1767366245 - 3600, 500000000},
      {"2026-01-02 15:04:05-05:30", 1767366245 + 5 * 3600 + 1800, 0},
      {"1969-12-31 23:59:59.999999+00", -1, 999999000},
  };
  for (const auto& c : cases) {
    auto t = pg::ParseTimestamp(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
  }
  for (const char* bad :
       {"", "infinity", "2026-01-02", "2026-01-02 15:04:05", "2026-01-02 15:04:05.+00", "2026-01-02 15:04:05+00 BC"}) {
    EXPECT_FALSE(pg::ParseTimestamp(bad).has_value()) << bad;
  }
}

TEST(Ids, ParseCanonicalisesAndRejects) {
  auto id = UserID::Parse("A0000000-0000-0000-0000-0000000000FF");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->String(), "a0000000-0000-0000-0000-0000000000ff");
  EXPECT_EQ(UserID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(UserID().IsNil());
  for (const char* bad : {"", "a0000000-0000-0000-0000-0000000000f", "a0000000x0000-0000-0000-0000000000ff",
                          "g0000000-0000-0000-0000-0000000000ff", "'; DROP TABLE users; --"}) {
    auto r = TeamID::Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrorKind::kInvalidInput));
  }
  // Different kinds of id do not convert into each other.
  static_assert(!std::is_convertible_v<UserID, TeamID>);
  static_assert(!std::is_convertible_v<TeamID, AlertID>);
}

class BindTest : public testing::StoreTest {
 protected:
  // Rows of every table a text parameter below could write to.
  static std::string stored() {
    auto r = db().GetPool().Exec(ctx(),
                                 "SELECT (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM teams), "
                                 "(SELECT COUNT(*) FROM team_invites), (SELECT COUNT(*) FROM metrics_snapshots), "
                                 "(SELECT COUNT(*) FROM team_project_budgets), (SELECT COUNT(*) FROM team_alert_log), "
                                 "(SELECT COUNT(*) FROM team_members)");
    if (!r) return r.error().Message();
    std::string out;
    for (int c = 0; c < 7; ++c) out += std::string(r->Text(0, c)) + " ";
    return out;
  }
};

// libpq would read each of these up to the NUL: the lookups would find the
// victim's rows and the writes would store the text cut short.
TEST_F(BindTest, TextWithANulByteFailsBeforeItIsSent) {
  auto victim = NewUser("nul-victim@x.example", "Victim");
  auto team = NewTeam(victim, "nul-team");
  ASSERT_OK(db().CreateTeamInvite(ctx(), team, victim, "nul-code", std::nullopt, 0, std::nullopt));
  auto alert = db().CreateTeamAlert(ctx(), team, "budget_threshold", "email", {}, true);
  ASSERT_OK(alert);
  const auto nul = [](std::string_view head, std::string_view tail) {
    return std::string(head) + std::string(1, '\0') + std::string(tail);
  };
  using Op = std::function<Status()>;
  const auto status = [](const auto& r) -> Status {
    if (!r) return Fail(r.error());
    return {};
  };
  const std::pair<const char*, Op> cases[] = {
      {"email lookup", [&] { return status(db().GetUserByEmail(ctx(), nul("nul-victim@x.example", "attacker"))); }},
      {"new user's email",
       [&] { return status(db().CreateUser(ctx(), nul("nul-new@x.example", "attacker"), "h", "")); }},
      {"new user's name",
       [&] { return status(db().CreateUser(ctx(), "nul-name@x.example", "h", nul("Ann", "attacker"))); }},
      {"member by email", [&] { return db().AddTeamMember(ctx(), nul("nul-victim@x.example", "attacker"), team); }},
      {"team name", [&] { return status(db().CreateTeam(ctx(), nul("team", "attacker"), victim)); }},
      {"invite code",
       [&] {
         return status(
             db().CreateTeamInvite(ctx(), team, victim, nul("code", "attacker"), std::nullopt, 0, std::nullopt));
       }},
      {"invite e-mail",
       [&] {
         return status(
             db().CreateTeamInvite(ctx(), team, victim, "nul-code-2", nul("a@x.example", "attacker"), 0, std::nullopt));
       }},
      {"invite lookup", [&] { return status(db().GetTeamInviteByCode(ctx(), nul("nul-code", "attacker"))); }},
      {"snapshot document",
       [&] { return db().StoreMetricsSnapshot(ctx(), victim, "dev", nul(R"({"totalSessions": 1})", R"({"x": 2})")); }},
      {"device id", [&] { return db().StoreMetricsSnapshot(ctx(), victim, nul("dev", "attacker"), "{}"); }},
      {"sync key hash", [&] { return status(db().GetSyncKeyByHash(ctx(), nul("abc", "attacker"))); }},
      {"project name",
       [&] {
         return db().UpsertTeamProjectBudget(ctx(), team, nul("proj", "attacker"), 1.0, std::nullopt, std::nullopt,
                                             std::nullopt);
       }},
      {"alert log message",
       [&] { return db().LogAlertFired(ctx(), team, alert->ID, "budget_threshold", 80, nul("msg", "attacker")); }},
  };
  const std::string before = stored();
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    Status st = op();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrorKind::kInvalidInput)) << st.error().Message();
    EXPECT_TRUE(Contains(st.error().Message(), "holds a NUL byte")) << st.error().Message();
    EXPECT_FALSE(Contains(st.error().Message(), "attacker")) << st.error().Message();
  }
  EXPECT_EQ(stored(), before);
  // Nothing was sent, so the connections stay in use; bytes may hold a NUL.
  EXPECT_GT(db().GetPool().GetStats().idle, 0);
  ASSERT_OK(db().CreateUser(ctx(), "nul-bytes@x.example", nul("hash", "bytes"), "Bytes"));
}

}  // namespace
}  // namespace pellomar::db
