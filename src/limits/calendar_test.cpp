// Day and week starts across daylight-saving changes. CTest runs this with a
// zone that has them; a bare run sets the same zone itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/testing/fake_clock.h"
#include "common/testing/status.h"
#include "limits/limits.h"
#include "limits/testing/fixtures.h"
#include "parser/testing/sqlite.h"

namespace pellomar::limits {
namespace {

using testing::SetMtime;
using testing::TempDir;
using testing::WriteText;

constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class CalendarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("TZ") == nullptr) setenv("TZ", kZone, 1);
    tzset();
  }
};

constexpr std::int32_t kCET = 3600, kCEST = 7200;

// Noon some days after a change; the week start lies before it, so it is
// seven calendar days back, not 7 × 24 hours.
struct Case {
  std::string name;
  Instant now;
  Instant week;  // local midnight seven calendar days before today's
};

const Case kCases[] = {
    {"after the spring change", Instant::FromCivil(2026, 4, 1, 12, 0, 0, 0, kCEST),
     Instant::FromCivil(2026, 3, 25, 0, 0, 0, 0, kCET)},
    {"after the autumn change", Instant::FromCivil(2026, 10, 28, 12, 0, 0, 0, kCET),
     Instant::FromCivil(2026, 10, 21, 0, 0, 0, 0, kCEST)},
};

TEST_F(CalendarTest, ZoneIsInPlace) {
  EXPECT_EQ(LocalOffsetAt(kCases[0].now.Unix()), kCEST);
  EXPECT_EQ(LocalOffsetAt(kCases[1].now.Unix()), kCET);
}

TEST_F(CalendarTest, CodexWeekStartsSevenCalendarDaysBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const Instant naive = StartOfLocalDay(c.now).Add(Duration(-7LL * 86400 * 1000000000));
    const std::pair<const char*, Instant> files[] = {
        {"a.jsonl", c.week},                             // at the start: not counted
        {"b.jsonl", c.week.Add(kSecond)},                // counted
        {"c.jsonl", naive.Add(kSecond)},                 // counted only in the autumn
        {"d.jsonl", c.week.Add(Duration(-1000000000))},  // before
    };
    for (const auto& [name, t] : files) {
      WriteText(tmp.Join(std::string("sessions/x/") + name), "");
      ASSERT_TRUE(SetMtime(tmp.Join(std::string("sessions/x/") + name), t));
    }
    auto got = NewCodexChecker(tmp.Path(), "max", std::make_shared<FakeClock>(c.now))->Check(Context::Background());
    ASSERT_OK(got);
    // In spring 7 × 24 h reaches an hour too far back, in autumn an hour short.
    const std::int64_t want = naive > c.week ? 2 : 1;
    EXPECT_EQ(got->Activity->SessionsWeek, want);
    EXPECT_EQ(got->Activity->SessionsToday, 0);
  }
}

TEST_F(CalendarTest, CursorWeekStartsSevenCalendarDaysBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("ai-tracking/ai-code-tracking.db");
    std::filesystem::create_directories(tmp.Join("ai-tracking"));
    {
      parser::testing::FixtureDb db(path);
      db.Exec("CREATE TABLE ai_code_hashes (hash TEXT PRIMARY KEY, createdAt INTEGER)");
      const std::int64_t w = c.week.UnixMilli();
      for (std::int64_t ms : {w - 1, w, w + 1, w - std::int64_t{3600} * 1000, w + std::int64_t{3600} * 1000 - 1}) {
        db.Run("INSERT INTO ai_code_hashes (hash, createdAt) VALUES (?, ?)", {std::to_string(ms), ms});
      }
    }
    auto got = NewCursorChecker(tmp.Path(), "max", std::make_shared<FakeClock>(c.now))->Check(Context::Background());
    ASSERT_OK(got);
    EXPECT_EQ(got->Activity->RequestsWeek, 3);
    EXPECT_EQ(got->Activity->RequestsToday, 0);
  }
}

}  // namespace
}  // namespace pellomar::limits
