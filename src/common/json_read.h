// Reading JSON records with nlohmann-json under the rules our formats need:
// null counts as absent, unknown keys are ignored, and a listed key with the
// wrong JSON type is reported so that the caller can fail the record (or, for
// lenient formats, leave that one field empty).
// Large inputs (the tools' logs) use simdjson directly instead.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace pellomar::jsonread {

// Nesting beyond any record we read. Copying a parsed value recurses once
// per level, so this bound is also the bound of every later copy.
inline constexpr int kMaxDepth = 512;
// What a request body may nest: far beyond any real body.
inline constexpr int kMaxBodyDepth = 64;

// Parses text without throwing. A value nested deeper than `max_depth`
// arrays and objects is an invalid-input error.
Result<nlohmann::json> Parse(std::string_view text, int max_depth = kMaxDepth);
// A request body: Parse bounded at kMaxBodyDepth.
inline Result<nlohmann::json> ParseBody(std::string_view text) { return Parse(text, kMaxBodyDepth); }

enum class Field {
  kAbsent,     // no such key, or null
  kOk,         // read into *out
  kWrongType,  // present with another JSON type; *out unchanged
};

// `obj` must be an object (other values give kAbsent for every key).
Field GetString(const nlohmann::json& obj, std::string_view key, std::string* out);
Field GetBool(const nlohmann::json& obj, std::string_view key, bool* out);
// Integers: a JSON number with no fraction that fits; 1.0 is accepted, 1.5 is
// the wrong type (as a strict decoder into an integer field would say).
Field GetInt64(const nlohmann::json& obj, std::string_view key, std::int64_t* out);
Field GetInt(const nlohmann::json& obj, std::string_view key, int* out);
Field GetDouble(const nlohmann::json& obj, std::string_view key, double* out);
// The sub-document, not decoded further (objects and arrays included).
Field GetValue(const nlohmann::json& obj, std::string_view key, const nlohmann::json** out);
Field GetStringMap(const nlohmann::json& obj, std::string_view key, std::map<std::string, std::string>* out);
Field GetIntList(const nlohmann::json& obj, std::string_view key, std::vector<int>* out);

// Collects the first wrongly typed key over several reads, so that a strict
// record decoder reads as a list of Get calls followed by one check.
class Strict {
 public:
  explicit Strict(const nlohmann::json& obj) : obj_(obj) {}
  Strict& String(std::string_view key, std::string* out) { return note(key, GetString(obj_, key, out)); }
  Strict& Bool(std::string_view key, bool* out) { return note(key, GetBool(obj_, key, out)); }
  Strict& Int64(std::string_view key, std::int64_t* out) { return note(key, GetInt64(obj_, key, out)); }
  Strict& Int(std::string_view key, int* out) { return note(key, GetInt(obj_, key, out)); }
  Strict& Double(std::string_view key, double* out) { return note(key, GetDouble(obj_, key, out)); }
  // The record's outcome: an "invalid type for key %s" error for the first bad key.
  Status Check() const;

 private:
  Strict& note(std::string_view key, Field f);
  const nlohmann::json& obj_;
  std::string bad_key_;
  bool bad_ = false;  // a wrongly typed key was seen (the key may be "")
};

}  // namespace pellomar::jsonread
