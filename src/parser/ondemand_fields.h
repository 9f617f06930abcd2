// Typed reads of simdjson on-demand values under the decoding rules of the
// tools' records: null counts as absent, a listed key of another JSON type
// fails its record, an integer may be written as 1.0 but not as 1.5.
// Used by the readers that parse large logs in place (Codex CLI, aider,
// Cline and Roo Code), one walk over an object's fields for all of them.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "common/strings.h"

namespace pellomar::parser::fields {

namespace od = simdjson::ondemand;

enum class Got {
  kAbsent,     // null
  kOk,         // read into *out
  kWrongType,  // another JSON type (or a broken value); *out unchanged
};

// True when the value is the literal null (anything else is left unread).
inline bool IsNull(od::value& v) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS || t != od::json_type::null) return false;
  bool null = false;
  return v.is_null().get(null) == simdjson::SUCCESS && null;
}

// The view points into the parser's buffer and lives as long as the document.
inline Got String(od::value& v, std::string_view* out) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return Got::kWrongType;
  if (t == od::json_type::null) return IsNull(v) ? Got::kAbsent : Got::kWrongType;
  if (t != od::json_type::string) return Got::kWrongType;
  return v.get_string().get(*out) == simdjson::SUCCESS ? Got::kOk : Got::kWrongType;
}

inline Got String(od::value& v, std::string* out) {
  std::string_view s;
  Got g = String(v, &s);
  if (g == Got::kOk) out->assign(s);
  return g;
}

inline Got Int64(od::value& v, std::int64_t* out) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return Got::kWrongType;
  if (t == od::json_type::null) return IsNull(v) ? Got::kAbsent : Got::kWrongType;
  if (t != od::json_type::number) return Got::kWrongType;
  std::int64_t i = 0;
  if (v.get_int64().get(i) == simdjson::SUCCESS) {
    *out = i;
    return Got::kOk;
  }
  double d = 0;
  if (v.get_double().get(d) != simdjson::SUCCESS) return Got::kWrongType;
  // 2^63 is the first double outside the range.
  if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return Got::kWrongType;
  }
  *out = static_cast<std::int64_t>(d);
  return Got::kOk;
}

inline Got Double(od::value& v, double* out) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return Got::kWrongType;
  if (t == od::json_type::null) return IsNull(v) ? Got::kAbsent : Got::kWrongType;
  if (t != od::json_type::number) return Got::kWrongType;
  return v.get_double().get(*out) == simdjson::SUCCESS ? Got::kOk : Got::kWrongType;
}

inline Got Bool(od::value& v, bool* out) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return Got::kWrongType;
  if (t == od::json_type::null) return IsNull(v) ? Got::kAbsent : Got::kWrongType;
  if (t != od::json_type::boolean) return Got::kWrongType;
  return v.get_bool().get(*out) == simdjson::SUCCESS ? Got::kOk : Got::kWrongType;
}

inline Got Object(od::value& v, od::object* out) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return Got::kWrongType;
  if (t == od::json_type::null) return IsNull(v) ? Got::kAbsent : Got::kWrongType;
  if (t != od::json_type::object) return Got::kWrongType;
  return v.get_object().get(*out) == simdjson::SUCCESS ? Got::kOk : Got::kWrongType;
}

// How a walk over an object's fields ended.
struct FieldWalk {
  simdjson::error_code error = simdjson::SUCCESS;  // the parser's, when the object does not decode
  bool refused = false;                            // the visitor refused the value of `key`
  std::string_view key;                            // lives as long as the document

  bool ok() const { return error == simdjson::SUCCESS && !refused; }
  // A refusal reads as INCORRECT_TYPE.
  simdjson::error_code code() const { return refused ? simdjson::INCORRECT_TYPE : error; }
};

// Reads the keys of an object with `visit(key, value)`, which returns false
// when a value has the wrong type. Stops at the first refusal or error and
// gives false; `how` says which it was.
template <typename Visit>
bool EachField(od::object& obj, FieldWalk* how, Visit&& visit) {
  FieldWalk w;
  for (auto f : obj) {
    od::field fld;
    if ((w.error = std::move(f).get(fld)) != simdjson::SUCCESS) break;
    if ((w.error = fld.unescaped_key().get(w.key)) != simdjson::SUCCESS) break;
    if (!visit(w.key, fld.value())) {
      w.refused = true;
      break;
    }
  }
  if (how != nullptr) *how = w;
  return w.ok();
}

template <typename Visit>
bool EachField(od::object& obj, Visit&& visit) {
  return EachField(obj, nullptr, std::forward<Visit>(visit));
}

// Starts a document on text that has at least SIMDJSON_PADDING readable bytes
// after `size`. Text with invalid UTF-8 is parsed again from a copy in which
// each bad sequence is U+FFFD (how the tools' own JSON readers take it), so
// one broken byte does not cost a whole record; `scratch` holds that copy.
// A parser is sized once for most lines and grows by doubling beyond them:
// growing to each longer line in turn gave back and faulted in fresh pages,
// file after file. Only the pages a line uses are touched.
inline constexpr std::size_t kParserCapacity = std::size_t{1} << 20;

inline simdjson::error_code Iterate(od::parser& parser, const char* data, std::size_t size, std::size_t capacity,
                                    std::string& scratch, od::document* doc) {
  if (parser.capacity() < size + simdjson::SIMDJSON_PADDING) {
    const std::size_t want = std::max(kParserCapacity, std::bit_ceil(size + simdjson::SIMDJSON_PADDING));
    if (auto err = parser.allocate(want, parser.max_depth()); err != simdjson::SUCCESS) return err;
  }
  auto err = parser.iterate(simdjson::padded_string_view(data, size, capacity)).get(*doc);
  if (err != simdjson::UTF8_ERROR) return err;
  scratch = SanitizeUTF8(std::string_view(data, size));
  std::size_t n = scratch.size();
  scratch.resize(n + simdjson::SIMDJSON_PADDING);
  return parser.iterate(simdjson::padded_string_view(scratch.data(), n, scratch.size())).get(*doc);
}

// True when nothing but white space follows the root value just read.
inline bool AtEnd(od::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

}  // namespace pellomar::parser::fields
