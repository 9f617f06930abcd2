// The one JSON writer, with the system's rules:
// - fields in the order they are written; Map() writes map keys in byte order;
// - numbers in shortest round-trip form ("1", "0.5", "1e-7", "1e+21"), no ".0";
// - "<", ">", "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029;
// - invalid UTF-8 written as U+FFFD;
// - compact, or indented by two spaces ("{}" and "[]" when empty);
// - a non-finite number is an encoding error, reported by Finish().
// Callers decide per field between null, [] and leaving the key out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace pellomar {

class Instant;
class Duration;

class JsonWriter {
 public:
  // indent: two spaces per level and a line break before each element.
  explicit JsonWriter(bool indent = false);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next value is this key's.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // RFC 3339 text of the instant (the unset instant as "0001-01-01T00:00:00Z").
  JsonWriter& Time(const Instant& t);
  // Already encoded JSON, copied as it stands (compact input expected).
  JsonWriter& Raw(std::string_view json);
  // Room for `bytes` more of output, so that a large answer built from known
  // pieces grows once.
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  // Key plus value in one call.
  JsonWriter& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  JsonWriter& Field(std::string_view key, double v) { return Key(key).Double(v); }
  JsonWriter& Field(std::string_view key, const Instant& v) { return Key(key).Time(v); }
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) JsonWriter& Field(std::string_view key, I v) {
    if constexpr (std::is_signed_v<I>) {
      return Key(key).Int(static_cast<std::int64_t>(v));
    } else {
      return Key(key).Uint(static_cast<std::uint64_t>(v));
    }
  }

  // A map from text to integer as an object, keys in byte order.
  template <typename M>
  JsonWriter& IntMap(const M& m) {
    std::map<std::string_view, std::int64_t> sorted;
    for (const auto& [k, v] : m) sorted.emplace(k, static_cast<std::int64_t>(v));
    BeginObject();
    for (const auto& [k, v] : sorted) Key(k).Int(v);
    return EndObject();
  }

  // The document, or the first encoding error (a non-finite number, an
  // unbalanced structure). The writer is spent afterwards.
  Result<std::string> Finish();

 private:
  void beforeValue();
  void newline();
  void writeString(std::string_view s);

  std::string out_;
  bool indent_;
  int depth_ = 0;
  bool first_ = true;       // no element yet at this level
  bool after_key_ = false;  // a key was written, its value comes next
  std::string stack_;       // open containers, '{' or '[' per level
  std::string error_;
};

// Escapes a string as a JSON string literal (quotes included) under the rules above.
void AppendJsonString(std::string& out, std::string_view s);
// Shortest round-trip text of a finite double; false for NaN and infinities.
bool AppendJsonNumber(std::string& out, double v);

}  // namespace pellomar
