#include "common/log.h"
#include "common/testing/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellomar::log {
namespace {

std::string captureWith(Format format, Level min, const std::function<void(Handler&)>& emit) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  {
    LineHandler h(format, f, min);
    emit(h);
  }
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

TEST(LogTest, JsonWritesOneObjectPerRecord) {
  std::vector<Attr> attrs{{"file", "/a/b.jsonl"},   {"line", 12},   {"ok", true}, {"ratio", 0.5},
                          {"took", Duration(1500)}, {"html", "<x>"}};
  std::string out = captureWith(Format::kJson, Level::kInfo, [&](Handler& h) {
    Record r{*ParseRFC3339("2026-02-01T10:00:00Z"), Level::kWarn, "parse error", &attrs};
    h.Handle(r);
  });
  EXPECT_EQ(out,
            "{\"time\":\"2026-02-01T10:00:00Z\",\"level\":\"WARN\",\"msg\":\"parse error\","
            "\"file\":\"/a/b.jsonl\",\"line\":12,\"ok\":true,\"ratio\":0.5,\"took\":1500,"
            "\"html\":\"\\u003cx\\u003e\"}\n");
}

TEST(LogTest, JsonKeepsTheLocalOffsetAndTheFraction) {
  const pellomar::Error cause = Wrap("reading config", pellomar::Error("permission denied"));
  std::vector<Attr> attrs{{"error", cause}, {"took", Duration(2 * kSecond.Nanoseconds() + 5)}};
  std::string out = captureWith(Format::kJson, Level::kInfo, [&](Handler& h) {
    Record r{Instant::FromCivil(2026, 2, 1, 11, 0, 0, 123450000, 3600), Level::kError, "failed", &attrs};
    h.Handle(r);
  });
  EXPECT_EQ(out,
            "{\"time\":\"2026-02-01T11:00:00.12345+01:00\",\"level\":\"ERROR\",\"msg\":\"failed\","
            "\"error\":\"reading config: permission denied\",\"took\":2000000005}\n");
}

TEST(LogTest, TextQuotesWhenNeeded) {
  std::vector<Attr> attrs{{"count", 3}, {"error", "a b"}, {"empty", ""}};
  std::string out = captureWith(Format::kText, Level::kInfo, [&](Handler& h) {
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

// An output whose writes wait at a gate the test opens, and that keeps
// what it was given: the stalled standard error of a real process.
class GatedOutput {
 public:
  GatedOutput() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* buf, std::size_t n) -> ssize_t {
      return static_cast<GatedOutput*>(self)->write(buf, n);
    };
    file_ = fopencookie(this, "w", io);
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~GatedOutput() { std::fclose(file_); }
  std::FILE* File() const { return file_; }

  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a write is held at the closed gate.
  void AwaitHeldWrite() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  std::string Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  ssize_t write(const char* buf, std::size_t n) {
    std::unique_lock lock(mu_);
    held_ = !open_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    held_ = false;
    got_.append(buf, n);
    return static_cast<ssize_t>(n);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool held_ = false;
  std::string got_;
  std::FILE* file_ = nullptr;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(text.substr(from, nl - from));
  }
  EXPECT_EQ(from, text.size()) << "a line without its break";
  return lines;
}

// Several threads logging at once through the process's handler: every
// line arrives whole, each thread's lines in the order it logged them, and
// one thread's lines in exact order.
TEST(BufferedSinkTest, KeepsEveryLineInOrderUnderManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  GatedOutput out;
  {
    auto sink = std::make_shared<BufferedSink>(out.File());
    auto prev = SetHandler(std::make_shared<LineHandler>(Format::kJson, sink, Level::kInfo));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Info("request", {{"thread", t}, {"seq", i}, {"path", "/api/analytics"}});
      });
    }
    for (auto& th : threads) th.join();
    Flush();
    SetHandler(prev);
  }
  const auto lines = splitLines(out.Got());
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << line;
    const int t = doc["thread"].get<int>();
    ASSERT_EQ(doc["seq"].get<int>(), next.at(t)) << line;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// With the output stalled, callers still log (their lines wait in memory);
// once it moves again, a flush writes all of them, in order, after the one
// that was held.
TEST(BufferedSinkTest, AStalledOutputHoldsUpNoCaller) {
  GatedOutput out;
  BufferedSink sink(out.File());
  out.Close();
  sink.Write("held\n");
  out.AwaitHeldWrite();
  // Far more than a pipe holds: a caller that waited on the output would
  // never get past this loop.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 5000; ++i) sink.Write("t" + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(out.Got(), "");
  out.Open();
  sink.Flush();
  const auto lines = splitLines(out.Got());
  ASSERT_EQ(lines.size(), 1u + 4 * 5000);
  EXPECT_EQ(lines[0], "held");
  std::vector<int> next(4, 0);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const int t = lines[k][1] - '0';
    ASSERT_EQ(lines[k], "t" + std::to_string(t) + " line " + std::to_string(next.at(t))) << k;
    ++next[t];
  }
}

// What the process ends with: a flush, or the sink's end, writes every line
// written before it, even those that waited behind a stalled write.
TEST(BufferedSinkTest, FlushAndTheEndWriteEverything) {
  for (const bool by_flush : {true, false}) {
    GatedOutput out;
    std::string expected;
    {
      BufferedSink sink(out.File());
      out.Close();
      sink.Write("first\n");
      out.AwaitHeldWrite();
      for (int i = 0; i < 1000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        sink.Write(line);
        expected += line;
      }
      out.Open();
      if (by_flush) {
        sink.Flush();
        EXPECT_EQ(out.Got(), "first\n" + expected);
      }
    }
    EXPECT_EQ(out.Got(), "first\n" + expected) << (by_flush ? "flush" : "end");
  }
}

// The handlers' lines are the same bytes through either sink.
TEST(BufferedSinkTest, HandlersWriteTheSameLinesThroughIt) {
  std::vector<Attr> attrs{{"count", 3}, {"error", "a b"}};
  const Record r{*ParseRFC3339("2026-02-01T10:00:00Z"), Level::kInfo, "parsed sessions", &attrs};
  for (const Format format : {Format::kJson, Format::kText}) {
    const std::string direct = captureWith(format, Level::kInfo, [&](Handler& h) { h.Handle(r); });
    GatedOutput out;
    {
      auto sink = std::make_shared<BufferedSink>(out.File());
      LineHandler h(format, sink, Level::kInfo);
      h.Handle(r);
      h.Flush();
      EXPECT_EQ(out.Got(), direct);
    }
  }
}

}  // namespace
}  // namespace pellomar::log
