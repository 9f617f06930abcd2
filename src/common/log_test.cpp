#include "common/log.h"
#include "common/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace pellomar::log {
namespace {

std::string captureWith(bool json, Level min, const std::function<void(Handler&)>& emit) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  {
    std::unique_ptr<Handler> h;
    if (json) {
      h = std::make_unique<JsonHandler>(f, min);
    } else {
      h = std::make_unique<TextHandler>(f, min);
    }
    emit(*h);
  }
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

TEST(LogTest, JsonHandlerWritesOneObjectPerRecord) {
  std::vector<Attr> attrs{{"file", "/a/b.jsonl"},   {"line", 12},   {"ok", true}, {"ratio", 0.5},
                          {"took", Duration(1500)}, {"html", "<x>"}};
  std::string out = captureWith(true, Level::kInfo, [&](Handler& h) {
    Record r{*ParseRFC3339("2026-02-01T10:00:00Z"), Level::kWarn, "parse error", &attrs};
    h.Handle(r);
  });
  EXPECT_EQ(out,
            "{\"time\":\"2026-02-01T10:00:00Z\",\"level\":\"WARN\",\"msg\":\"parse error\","
            "\"file\":\"/a/b.jsonl\",\"line\":12,\"ok\":true,\"ratio\":0.5,\"took\":1500,"
            "\"html\":\"\\u003cx\\u003e\"}\n");
}

TEST(LogTest, JsonHandlerKeepsTheLocalOffsetAndTheFraction) {
  const pellomar::Error cause = Wrap("reading config", pellomar::Error("permission denied"));
  std::vector<Attr> attrs{{"error", cause}, {"took", Duration(2 * kSecond.Nanoseconds() + 5)}};
  std::string out = captureWith(true, Level::kInfo, [&](Handler& h) {
    Record r{Instant::FromCivil(2026, 2, 1, 11, 0, 0, 123450000, 3600), Level::kError, "failed", &attrs};
    h.Handle(r);
  });
  EXPECT_EQ(out,
            "{\"time\":\"2026-02-01T11:00:00.12345+01:00\",\"level\":\"ERROR\",\"msg\":\"failed\","
            "\"error\":\"reading config: permission denied\",\"took\":2000000005}\n");
}

TEST(LogTest, TextHandlerQuotesWhenNeeded) {
  std::vector<Attr> attrs{{"count", 3}, {"error", "a b"}, {"empty", ""}};
  std::string out = captureWith(false, Level::kInfo, [&](Handler& h) {
    Record r{*ParseRFC3339("2026-02-01T10:00:00Z"), Level::kInfo, "parsed sessions", &attrs};
    h.Handle(r);
  });
  EXPECT_EQ(out, "time=2026-02-01T10:00:00Z level=INFO msg=\"parsed sessions\" count=3 error=\"a b\" empty=\"\"\n");
}

TEST(LogTest, LevelsFilterAndCaptureRestores) {
  auto before = CurrentHandler();
  {
    ScopedCapture cap(Level::kInfo);
    Debug("hidden");
    Info("shown", {{"count", 2}});
    Warn("warned", {{"error", pellomar::Error("boom")}});
    auto all = cap.Handler().Entries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message, "shown");
    EXPECT_EQ(all[0].Get("count"), "2");
    EXPECT_EQ(cap.Handler().Find("warned").at(0).Get("error"), "boom");
    EXPECT_EQ(all[1].level, Level::kWarn);
  }
  EXPECT_EQ(CurrentHandler(), before);
}

}  // namespace
}  // namespace pellomar::log
