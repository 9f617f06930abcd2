#include "db/pg.h"

#include <gtest/gtest.h>

#include "common/strings.h"
#include "db/ids.h"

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
    ASSERT_TRUE(s.has_value()) << c.conn << ": " << s.error().Message();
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
  for (const char* bad : {"", "infinity", "2026-01-02", "2026-01-02 15:04:05", "2026-01-02 15:04:05.+00",
                          "2026-01-02 15:04:05+00 BC"}) {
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

}  // namespace
}  // namespace pellomar::db
