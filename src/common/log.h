// The structured logger: levels, a short lower-case message and ordered
// key-value attributes, written as JSON (one object per line) or plain
// text. `main` installs the process's handler once; until then records go
// as text to standard error at level info. A handler
// formats on the caller's thread and hands the line to its sink: a direct
// one writes it there and then, a buffered one leaves it to a writer thread
// so that a slow output never holds up the caller.
// Never log a secret, a token, a password, a key or a user's transcript text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread.h"
#include "common/time.h"

namespace pellomar::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

class Value {
 public:
  using Variant =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Duration, Instant>;
  Value() : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const Error& e) : v_(e.Message()) {}
  Value(Duration d) : v_(d) {}
  Value(Instant t) : v_(t) {}

  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  Instant time;
  Level level = Level::kInfo;
  std::string_view message;
  const std::vector<Attr>* attrs = nullptr;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
  // Returns once every record handled before the call has reached the output.
  virtual void Flush() {}
};

// Where a handler's formatted lines go, each whole, line break included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Returns once every line written before the call has reached the output.
  virtual void Flush() = 0;
};

// Writes and flushes each line on the caller's thread, under a lock: for
// tests and short commands, where a blocked output may block the caller.
class DirectSink final : public Sink {
 public:
  explicit DirectSink(std::FILE* out) : out_(out) {}
  void Write(std::string_view line) override;
  void Flush() override {}

 private:
  Mutex mu_;  // one line at a time to out_
  std::FILE* out_;
};

// Appends each line to a buffer under a short lock; one thread of its own
// writes the buffer to `out` in the order the lines came, in batches a few
// milliseconds apart under load. A stalled output makes the buffer grow: no
// caller waits on it and no line is dropped. Destruction writes what is
// left, then ends the thread ("log-writer").
class BufferedSink final : public Sink {
 public:
  explicit BufferedSink(std::FILE* out);
  ~BufferedSink() override;
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;
  void Write(std::string_view line) override;
  // Waits for the writer, however long the output takes.
  void Flush() override;

 private:
  void run();

  std::FILE* out_;  // the writer's alone
  Mutex mu_;
  std::condition_variable work_;  // the writer waits for lines or the stop
  std::condition_variable done_;  // flushes wait for the writer
  std::string pending_ GUARDED_BY(mu_);
  std::uint64_t appended_ GUARDED_BY(mu_) = 0;  // bytes, ever
  std::uint64_t written_ GUARDED_BY(mu_) = 0;   // bytes, ever
  bool idle_ GUARDED_BY(mu_) = false;           // the writer waits: the next line wakes it
  int flushes_ GUARDED_BY(mu_) = 0;             // flushes waiting: the writer lingers not
  bool stop_ GUARDED_BY(mu_) = false;
  std::jthread writer_;  // last: it starts once the rest is built
};

// How a handler lays out its lines.
enum class Format {
  // {"time":"...","level":"INFO","msg":"...","key":value,...}\n
  // Durations are written as integer nanoseconds, instants as RFC 3339 text.
  kJson,
  // time=... level=INFO msg="..." key=value ...\n (values quoted when needed).
  kText,
};

// Formats each record enabled as one line of its format and hands it to
// its sink.
class LineHandler final : public Handler {
 public:
  // Written on the caller's thread (DirectSink).
  LineHandler(Format format, std::FILE* out, Level min_level)
      : LineHandler(format, std::make_shared<DirectSink>(out), min_level) {}
  LineHandler(Format format, std::shared_ptr<Sink> sink, Level min_level)
      : format_(format), sink_(std::move(sink)), min_(min_level) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;
  void Flush() override { sink_->Flush(); }

 private:
  Format format_;
  std::shared_ptr<Sink> sink_;
  Level min_;
};

// Installs the process's handler (main does this once; tests may swap it).
// Returns the previous one.
std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> CurrentHandler();
// Flushes the process's handler: before the process ends without running
// destructors (_exit), so that no line logged before is lost.
void Flush();

bool Enabled(Level level);
void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
// The same with attributes gathered at run time.
void Log(Level level, std::string_view message, std::vector<Attr> attrs);
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kError, m, a); }

// Text form of a value as the text handler writes it (unquoted).
std::string ValueText(const Value& v);

}  // namespace pellomar::log
