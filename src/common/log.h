// The structured logger: levels, a short lower-case message and ordered
// key-value attributes, written by a JSON handler (one object per line) or a
// plain-text handler. `main` installs the process's handler once; until then
// records go to a text handler on standard error at level info.
// Never log a secret, a token, a password, a key or a user's transcript text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"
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
};

// {"time":"...","level":"INFO","msg":"...","key":value,...}\n
// Durations are written as integer nanoseconds, instants as RFC 3339 text.
class JsonHandler final : public Handler {
 public:
  JsonHandler(std::FILE* out, Level min_level) : out_(out), min_(min_level) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;

 private:
  std::mutex mu_;
  std::FILE* out_;
  Level min_;
};

// time=... level=INFO msg="..." key=value ...\n (values quoted when needed).
class TextHandler final : public Handler {
 public:
  TextHandler(std::FILE* out, Level min_level) : out_(out), min_(min_level) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;

 private:
  std::mutex mu_;
  std::FILE* out_;
  Level min_;
};

// Installs the process's handler (main does this once; tests may swap it).
// Returns the previous one.
std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> CurrentHandler();

bool Enabled(Level level);
void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kError, m, a); }

// Text form of a value as the text handler writes it (unquoted).
std::string ValueText(const Value& v);

}  // namespace pellomar::log
