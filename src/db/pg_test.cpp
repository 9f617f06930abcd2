#include "db/pg.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "common/testing/loopback.h"
#include "common/testing/poll_reactor.h"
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

// Who waits for the server: the caller (pg::Exec) or an event loop
// (pg::ExecAsync); the statements' rules are the same for both.
enum class Driver { kBlocking, kEventLoop };
void PrintTo(Driver d, std::ostream* out) { *out << (d == Driver::kBlocking ? "blocking" : "event loop"); }

// Raw connections of the suite's database, each with its own session.
class RawConnTest : public testing::StoreTest {
 protected:
  static pg::ConnPtr connect() {
    auto settings = pg::ParseConnString(database().ConnString());
    EXPECT_OK(settings);
    if (!settings) return nullptr;
    auto c = pg::Connect(ctx(), *settings);
    EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }
};

// Statements on raw connections, so that what a session has prepared can be
// read back.
class StatementsTest : public RawConnTest, public ::testing::WithParamInterface<Driver> {
 protected:
  // One statement through the driver under test.
  pg::ExecOutcome exec(PGconn* conn, std::string_view sql, const pg::Params& params = {}) const {
    if (GetParam() == Driver::kBlocking) return pg::Exec(ctx(), conn, sql, params);
    std::promise<pg::ExecOutcome> out;
    pg::ExecAsync(ctx(), conn, *reactor_, std::string(sql), params,
                  [&out](pg::ExecOutcome o) { out.set_value(std::move(o)); });
    return out.get_future().get();
  }

  // The one-column, one-row answer of a statement, or its error.
  std::string one(PGconn* conn, std::string_view sql, const pg::Params& params = {}) const {
    auto out = exec(conn, sql, params);
    EXPECT_FALSE(out.broken);
    if (!out.rows) return "error: " + out.rows.error().Message();
    if (out.rows->Count() != 1) return "rows: " + std::to_string(out.rows->Count());
    return std::string(out.rows->Text(0, 0));
  }

  // Statements this session holds prepared whose text is `sql` (all when empty).
  static std::int64_t prepared(PGconn* conn, std::string_view sql = "") {
    auto r = pg::Exec(ctx(), conn, "SELECT COUNT(*) FROM pg_prepared_statements WHERE $1 = '' OR statement = $1",
                      pg::Params().Text(sql));
    if (!r.rows) return -1;
    return r.rows->Int(0, 0).value_or(-1);
  }

  const std::shared_ptr<pellomar::testing::PollReactor> reactor_ = pellomar::testing::PollReactor::Start();
};

INSTANTIATE_TEST_SUITE_P(Drivers, StatementsTest, ::testing::Values(Driver::kBlocking, Driver::kEventLoop),
                         [](const auto& info) { return info.param == Driver::kBlocking ? "Blocking" : "EventLoop"; });

TEST_P(StatementsTest, PreparedOnceASessionAndBoundEveryTime) {
  auto a = connect(), b = connect();
  ASSERT_TRUE(a && b);
  const std::string sql = "SELECT $1::int * 10 + $2::int";
  // The first use runs unnamed; from the second on, by name.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(one(a.get(), sql, pg::Params().Int(i).Int(7)), std::to_string(i * 10 + 7));
    EXPECT_EQ(prepared(a.get(), sql), i == 0 ? 0 : 1) << i;
  }
  // Another session has prepared nothing of its own yet.
  EXPECT_EQ(prepared(b.get(), sql), 0);
  EXPECT_EQ(one(b.get(), sql, pg::Params().Int(1).Int(2)), "12");
  EXPECT_EQ(one(b.get(), sql, pg::Params().Int(3).Int(4)), "34");
  EXPECT_EQ(prepared(b.get(), sql), 1);
  // NULLs, bytes and errors come back as they do unprepared.
  const std::string bytes = "SELECT encode($1::bytea, 'hex') || coalesce($2::text, 'null')";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one(a.get(), bytes, pg::Params().Bytes(std::string("\0\x01", 2)).Null()), "0001null");
    EXPECT_EQ(one(a.get(), "SELECT 1 / $1::int", pg::Params().Int(0)),
              "error: ERROR: division by zero (SQLSTATE 22012)");
  }
}

// A binary result reads as the text one does, unnamed or prepared: integers
// of each width, doubles to the bit, text and ids; a cell of another type, or
// a NULL, is an error rather than a wrong figure.
TEST_P(StatementsTest, BinaryResultsReadAsTheTextOnesDo) {
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string sql =
      "SELECT $1::int8, $1::int4, $1::int2, $2::float8, $2::float4, $3::text, $3::varchar(8), "
      "'6f1c2d4e-0a1b-4c2d-8e3f-a1b2c3d4e5f6'::uuid, now(), NULL::int8";
  const double x = 0.1 + 0.2;
  for (int i = 0; i < 3; ++i) {
    auto out = exec(c.get(), sql, pg::Params().Int(-12345).Double(x).Text("dev é").BinaryResults());
    ASSERT_OK(out.rows);
    const pg::Rows& r = *out.rows;
    for (int col = 0; col < 3; ++col) EXPECT_EQ(r.Int(0, col).value_or(0), -12345) << col;
    EXPECT_EQ(r.Double(0, 3).value_or(0), x);
    EXPECT_EQ(r.Double(0, 4).value_or(0), static_cast<double>(static_cast<float>(x)));
    EXPECT_EQ(r.Text(0, 5), "dev é");
    EXPECT_EQ(r.Text(0, 6), "dev é");
    auto id = r.Id<UserTag>(0, 7);
    ASSERT_OK(id);
    EXPECT_EQ(id->String(), "6f1c2d4e-0a1b-4c2d-8e3f-a1b2c3d4e5f6");
    EXPECT_FALSE(r.Int(0, 3)) << "a double is no integer";
    EXPECT_FALSE(r.Double(0, 0)) << "an integer is no double";
    EXPECT_FALSE(r.Time(0, 8)) << "times are read from text results only";
    EXPECT_FALSE(r.Int(0, 9));
  }
  EXPECT_EQ(prepared(c.get(), sql), 1);
}

// Binary arrays of 8-byte values read element by element, appended to what
// the vector holds; a NULL element, another element type, two dimensions or
// a text result is an error, an empty array none.
TEST_F(RawConnTest, BinaryArraysReadTheirElements) {
  auto c = connect();
  ASSERT_TRUE(c);
  const Instant t = Instant::FromUnix(1800000000, 123456000, 0);
  auto out = pg::Exec(ctx(), c.get(),
                      "SELECT ARRAY[-3, 9223372036854775807]::int8[], ARRAY[$1::timestamptz, $1 + interval '1 day'], "
                      "ARRAY[0.1::float8 + 0.2::float8, '-0'::float8, 'Infinity'::float8], '{}'::int8[], "
                      "ARRAY[1, NULL]::int8[], ARRAY[1, 2]::int4[], '{{1,2},{3,4}}'::int8[], NULL::int8[]",
                      pg::Params().Time(t).BinaryResults());
  ASSERT_OK(out.rows);
  const pg::Rows& r = *out.rows;
  std::vector<std::int64_t> ints = {7};
  ASSERT_OK(r.Int64Array(0, 0, &ints));
  EXPECT_EQ(ints, (std::vector<std::int64_t>{7, -3, std::numeric_limits<std::int64_t>::max()}));
  std::vector<std::int64_t> times;
  ASSERT_OK(r.Int64Array(0, 1, &times));
  EXPECT_EQ(times, (std::vector<std::int64_t>{pg::ServerMicros(t), pg::ServerMicros(t) + 86400000000}));
  std::vector<double> reals;
  ASSERT_OK(r.DoubleArray(0, 2, &reals));
  ASSERT_EQ(reals.size(), 3u);
  EXPECT_EQ(reals[0], 0.1 + 0.2);
  EXPECT_TRUE(reals[1] == 0 && std::signbit(reals[1]));
  EXPECT_EQ(reals[2], std::numeric_limits<double>::infinity());
  std::vector<std::int64_t> none;
  ASSERT_OK(r.Int64Array(0, 3, &none));
  EXPECT_TRUE(none.empty());
  for (int col : {4, 5, 6, 7}) EXPECT_FALSE(r.Int64Array(0, col, &none)) << col;
  EXPECT_FALSE(r.DoubleArray(0, 0, &reals)) << "integers are no doubles";
  EXPECT_FALSE(r.Int64Array(0, 2, &none)) << "doubles are no integers";
  auto text = pg::Exec(ctx(), c.get(), "SELECT ARRAY[1]::int8[]", pg::Params());
  ASSERT_OK(text.rows);
  EXPECT_FALSE(text.rows->Int64Array(0, 0, &none)) << "arrays are read from binary results only";
}

// ServerMicros gives what the server holds for the text we send, so that a
// comparison made here with its cells agrees with one made there: fractions
// it rounds, ties (half a microsecond) among them, and times before its epoch.
TEST_F(RawConnTest, ServerMicrosAreWhatTheServerReadsFromOurText) {
  auto c = connect();
  ASSERT_TRUE(c);
  const std::int64_t day = 1'781'654'400;  // 2026-06-17 UTC
  const struct {
    std::int64_t unix;
    std::int32_t nanos, offset;
  } cases[] = {
      {day, 0, 0},           {day, 1'000, 0},
      {day, 1'499, 0},       {day, 1'500, 0},
      {day, 2'500, 0},       {day, 123'456'500, 0},
      {day, 999'999'499, 0}, {day, 999'999'500, 0},
      {day, 500, 7'200},     {day, 987'654'321, -18'000},
      {-1, 999'999'500, 0},  {946'684'799, 500, 0},
  };
  for (const auto& k : cases) {
    const Instant t = Instant::FromUnix(k.unix, k.nanos, k.offset);
    std::string literal = "{";
    AppendRFC3339(literal, t);
    literal += "}";
    auto out = pg::Exec(ctx(), c.get(), "SELECT $1::timestamptz, ($2::timestamptz[])[1], $1::timestamptz::text",
                        pg::Params().Time(t).Text(literal).BinaryResults());
    ASSERT_OK(out.rows);
    const std::string at = FormatRFC3339(t);
    EXPECT_EQ(out.rows->Micros(0, 0).value_or(0), pg::ServerMicros(t)) << at;
    EXPECT_EQ(out.rows->Micros(0, 1).value_or(0), pg::ServerMicros(t)) << at << " in an array";
    auto text = pg::Exec(ctx(), c.get(), "SELECT $1::timestamptz", pg::Params().Time(t));
    ASSERT_OK(text.rows);
    EXPECT_EQ(text.rows->Micros(0, 0).value_or(0), pg::ServerMicros(t)) << at << " read as text";
  }
  auto other = pg::Exec(ctx(), c.get(), "SELECT 1::int8, NULL::timestamptz", pg::Params().BinaryResults());
  ASSERT_OK(other.rows);
  EXPECT_FALSE(other.rows->Micros(0, 0)) << "an integer is no time";
  EXPECT_FALSE(other.rows->Micros(0, 1));
}

TEST_P(StatementsTest, AResetSessionStartsWithNoStatements) {
  auto a = connect();
  ASSERT_TRUE(a);
  const std::string sql = "SELECT $1::text || '!'";
  EXPECT_EQ(one(a.get(), sql, pg::Params().Text("x")), "x!");
  EXPECT_EQ(one(a.get(), sql, pg::Params().Text("y")), "y!");
  ASSERT_EQ(prepared(a.get(), sql), 1);
  PQreset(a.get());
  ASSERT_EQ(PQstatus(a.get()), CONNECTION_OK);
  // A first use again: unnamed, no lost statement to stumble on.
  EXPECT_EQ(one(a.get(), sql, pg::Params().Text("z")), "z!");
  EXPECT_EQ(prepared(a.get(), sql), 0);
  EXPECT_EQ(one(a.get(), sql, pg::Params().Text("w")), "w!");
  EXPECT_EQ(prepared(a.get(), sql), 1);
}

TEST_P(StatementsTest, ALostOrStaleStatementIsPreparedAgain) {
  auto a = connect(), other = connect();
  ASSERT_TRUE(a && other);
  // A table of each run's own: both share the suite's database.
  const std::string table = GetParam() == Driver::kBlocking ? "stmt_shape" : "stmt_shape_loop";
  ASSERT_OK(
      pg::ExecScript(ctx(), other.get(), "CREATE TABLE " + table + " (a int); INSERT INTO " + table + " VALUES (1)")
          .rows);
  const std::string sql = "SELECT * FROM " + table + " WHERE a = $1";
  auto shape = [&]() -> std::string {
    auto out = exec(a.get(), sql, pg::Params().Int(1));
    EXPECT_FALSE(out.broken);
    if (!out.rows) return "error: " + out.rows.error().Message();
    std::string cells;
    for (int c = 0; out.rows->Count() == 1 && c < 3; ++c) {
      if (auto v = out.rows->Text(0, c); !v.empty()) cells += std::string(v) + " ";
    }
    return cells;
  };
  EXPECT_EQ(shape(), "1 ");
  EXPECT_EQ(shape(), "1 ");
  ASSERT_EQ(prepared(a.get(), sql), 1);

  // A column added elsewhere changes the statement's result type.
  ASSERT_OK(pg::ExecScript(ctx(), other.get(), "ALTER TABLE " + table + " ADD COLUMN b text DEFAULT 'x'").rows);
  EXPECT_EQ(shape(), "1 x ");
  // The session dropped the statement behind the cache's back.
  ASSERT_OK(pg::ExecScript(ctx(), a.get(), "DEALLOCATE ALL").rows);
  EXPECT_EQ(shape(), "1 x ");
  EXPECT_EQ(prepared(a.get(), sql), 1);

  // Inside a transaction the failure ends it; the next use succeeds.
  ASSERT_OK(pg::ExecScript(ctx(), other.get(), "ALTER TABLE " + table + " ADD COLUMN c text DEFAULT 'y'").rows);
  ASSERT_OK(exec(a.get(), "BEGIN").rows);
  EXPECT_TRUE(HasPrefix(shape(), "error: ")) << shape();
  ASSERT_OK(exec(a.get(), "ROLLBACK").rows);
  EXPECT_EQ(shape(), "1 x y ");
  EXPECT_EQ(shape(), "1 x y ");
  // The stale statement was deallocated, not left behind.
  EXPECT_EQ(prepared(a.get(), sql), 1);
}

TEST_P(StatementsTest, DynamicTextsStayWithinTheBound) {
  auto a = connect();
  ASSERT_TRUE(a);
  const int texts = static_cast<int>(pg::kStatementTexts) + 40;
  // Each text twice, so that each is prepared and the oldest must go.
  for (int i = 0; i < texts; ++i) {
    const std::string sql = "SELECT $1::int + " + std::to_string(i);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(one(a.get(), sql, pg::Params().Int(round)), std::to_string(round + i));
    }
  }
  EXPECT_GT(prepared(a.get()), 0);
  EXPECT_LE(prepared(a.get()), static_cast<std::int64_t>(pg::kStatementTexts));
  // The texts still in use stay prepared and answer as before.
  const std::string last = "SELECT $1::int + " + std::to_string(texts - 1);
  EXPECT_EQ(one(a.get(), last, pg::Params().Int(5)), std::to_string(5 + texts - 1));
  EXPECT_EQ(prepared(a.get(), last), 1);
}

// What only an event loop can do to a statement: its deadline passes while
// it runs (the server stops it), or the loop stops under it. Either way the
// connection is given up, and a text the plan refuses is refused unsent.
TEST_F(RawConnTest, AnEventLoopsStatementEndsAtItsDeadlineOrWithTheLoop) {
  auto a = connect(), b = connect(), watch = connect();
  ASSERT_TRUE(a && b && watch);
  auto reactor = pellomar::testing::PollReactor::Start();
  const auto run = [&](PGconn* conn, Reactor& on, const Context& c, std::string sql, pg::Params params = {}) {
    std::promise<pg::ExecOutcome> out;
    pg::ExecAsync(c, conn, on, std::move(sql), std::move(params),
                  [&out](pg::ExecOutcome o) { out.set_value(std::move(o)); });
    return out.get_future().get();
  };

  auto [short_ctx, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(200));
  auto late = run(a.get(), *reactor, short_ctx, "SELECT pg_sleep(30) /* async-deadline */");
  cancel();
  ASSERT_FALSE(late.rows.has_value());
  EXPECT_TRUE(Is(late.rows.error(), ErrorKind::kDeadlineExceeded)) << late.rows.error().Message();
  EXPECT_TRUE(late.broken);
  // The server stopped the statement (the cancel request has a connection
  // of its own, so it is waited for without a bound of ours).
  const auto stillRunning = [&] {
    auto r = pg::Exec(ctx(), watch.get(),
                      "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 "
                      "AND pid <> pg_backend_pid()",
                      pg::Params().Text("%async-deadline%"));
    return r.rows ? r.rows->Int(0, 0).value_or(-1) : -1;
  };
  while (stillRunning() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto stopped = std::async(std::launch::async, [&] { return run(b.get(), *reactor, ctx(), "SELECT pg_sleep(30)"); });
  while (reactor->Asked() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reactor->Stop();
  auto gone = stopped.get();
  ASSERT_FALSE(gone.rows.has_value());
  EXPECT_TRUE(Is(gone.rows.error(), ErrorKind::kUnavailable)) << gone.rows.error().Message();
  EXPECT_TRUE(gone.broken);
  // Refused by the stopped loop before any wait, and a NUL refused unsent.
  auto c = connect();
  ASSERT_TRUE(c);
  auto refused = run(c.get(), *reactor, ctx(), "SELECT 1");
  EXPECT_TRUE(refused.broken);
  auto nul = run(c.get(), *reactor, ctx(), "SELECT $1::text", pg::Params().Text(std::string("a\0b", 3)));
  EXPECT_FALSE(nul.broken);
  EXPECT_TRUE(Is(nul.rows.error(), ErrorKind::kInvalidInput)) << nul.rows.error().Message();
}

// Runs `wait` on a thread under a context whose deadline is minutes away,
// cancels it once `waiting` says the wait is under way, and returns what the
// wait returned. Nothing else ends these waits before the deadline, so one
// that is back before it was ended by the cancel.
Status cancelWhileWaiting(const std::function<Status(const Context&)>& wait, const std::function<bool()>& waiting) {
  auto [c, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  std::promise<Status> out;
  std::thread t([&, c = c] { out.set_value(wait(c)); });
  const bool started = waiting();
  cancel();
  t.join();
  if (!started) return Fail("the wait never started");
  if (std::chrono::steady_clock::now() >= *c.Deadline()) return Fail("ended by the deadline, not by the cancel");
  return out.get_future().get();
}

// A blocking wait for the server ends at the cancel of its context, both for
// a statement's answer and in a connect's handshake; the statement is
// stopped on the server too.
TEST_F(RawConnTest, ACancelEndsAWaitForTheServerAtOnce) {
  auto conn = connect(), watch = connect();
  ASSERT_TRUE(conn && watch);
  const auto running = [&] {
    auto r = pg::Exec(ctx(), watch.get(),
                      "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 "
                      "AND pid <> pg_backend_pid()",
                      pg::Params().Text("%cancel-wakes%"));
    return r.rows ? r.rows->Int(0, 0).value_or(-1) : -1;
  };
  bool broken = false;
  const Status statement = cancelWhileWaiting(
      [&](const Context& c) -> Status {
        auto out = pg::Exec(c, conn.get(), "SELECT pg_sleep(3600) /* cancel-wakes */", {});
        broken = out.broken;
        if (!out.rows) return Fail(out.rows.error());
        return {};
      },
      [&] {
        while (running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return running() == 1;
      });
  ASSERT_FALSE(statement.has_value());
  EXPECT_TRUE(Is(statement.error(), ErrorKind::kCancelled)) << statement.error().Message();
  EXPECT_TRUE(broken) << "the connection is given up";
  while (running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // A server that takes the connection and never answers: the client has
  // sent its first packet once one is read here, and waits for the answer.
  int port = 0;
  int l = pellomar::testing::ListenOnLoopback(1, &port);
  ASSERT_NE(port, 0);
  auto settings = pg::ParseConnString("host=127.0.0.1 port=" + std::to_string(port) +
                                      " user=u dbname=x sslmode=disable gssencmode=disable");
  ASSERT_OK(settings);
  int accepted = -1;
  const Status handshake = cancelWhileWaiting(
      [&](const Context& c) -> Status {
        auto r = pg::Connect(c, *settings);
        if (!r) return Fail(r.error());
        return {};
      },
      [&] {
        pollfd p{l, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1) return false;
        accepted = ::accept(l, nullptr, nullptr);
        pollfd q{accepted, POLLIN, 0};
        char buf[64];
        return ::poll(&q, 1, 60'000) == 1 && ::read(accepted, buf, sizeof buf) > 0;
      });
  if (accepted >= 0) ::close(accepted);
  ::close(l);
  ASSERT_FALSE(handshake.has_value());
  EXPECT_TRUE(Is(handshake.error(), ErrorKind::kCancelled)) << handshake.error().Message();
}

}  // namespace
}  // namespace pellomar::db
