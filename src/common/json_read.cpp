#include "common/json_read.h"

#include <cmath>
#include <limits>
#include <string>

namespace pellomar::jsonread {

namespace {

using json = nlohmann::json;

// The key's value, or nullptr when the key is missing, null, or obj is no object.
const json* lookup(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An integral JSON number that fits in int64 (1.0 counts, 1.5 does not).
bool toInt64(const json& v, std::int64_t* out) {
  switch (v.type()) {
    case json::value_t::number_integer: *out = v.get<std::int64_t>(); return true;
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      *out = static_cast<std::int64_t>(u);
      return true;
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return false;
      }
      *out = static_cast<std::int64_t>(d);
      return true;
    }
    default: return false;
  }
}

bool toInt(const json& v, int* out) {
  std::int64_t x = 0;
  if (!toInt64(v, &x) || x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
    return false;
  }
  *out = static_cast<int>(x);
  return true;
}

// Whether the text's arrays and objects nest deeper than `max` (brackets
// inside strings not counted). Checked before parsing, so that no value
// deeper than that is ever built.
bool nestsDeeper(std::string_view text, int max) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, int max_depth) {
  if (nestsDeeper(text, max_depth)) {
    return Fail(InvalidInputError("invalid JSON: nested deeper than " + std::to_string(max_depth) + " levels"));
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // nlohmann's own text quotes the input; only the position is kept so that
    // no record content reaches a log.
    return Fail(InvalidInputError("invalid JSON at byte " + std::to_string(e.byte)));
  } catch (const std::exception&) {
    return Fail(InvalidInputError("invalid JSON"));
  }
}

Field GetString(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  if (!v->is_string()) return Field::kWrongType;
  *out = v->get_ref<const std::string&>();
  return Field::kOk;
}

Field GetBool(const nlohmann::json& obj, std::string_view key, bool* out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  if (!v->is_boolean()) return Field::kWrongType;
  *out = v->get<bool>();
  return Field::kOk;
}

Field GetInt64(const nlohmann::json& obj, std::string_view key, std::int64_t* out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  std::int64_t x = 0;
  if (!toInt64(*v, &x)) return Field::kWrongType;
  *out = x;
  return Field::kOk;
}

Field GetInt(const nlohmann::json& obj, std::string_view key, int* out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  int x = 0;
  if (!toInt(*v, &x)) return Field::kWrongType;
  *out = x;
  return Field::kOk;
}

Field GetDouble(const nlohmann::json& obj, std::string_view key, double* out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  if (!v->is_number()) return Field::kWrongType;
  *out = v->get<double>();
  return Field::kOk;
}

Field GetValue(const nlohmann::json& obj, std::string_view key, const nlohmann::json** out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  *out = v;
  return Field::kOk;
}

Field GetStringMap(const nlohmann::json& obj, std::string_view key, std::map<std::string, std::string>* out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  if (!v->is_object()) return Field::kWrongType;
  std::map<std::string, std::string> m;
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) continue;  // a null entry is an absent one
    if (!item.is_string()) return Field::kWrongType;
    m.emplace(k, item.get_ref<const std::string&>());
  }
  *out = std::move(m);
  return Field::kOk;
}

Field GetIntList(const nlohmann::json& obj, std::string_view key, std::vector<int>* out) {
  const json* v = lookup(obj, key);
  if (v == nullptr) return Field::kAbsent;
  if (!v->is_array()) return Field::kWrongType;
  std::vector<int> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    // A null inside the list has no sensible integer; the list is malformed.
    int x = 0;
    if (!toInt(item, &x)) return Field::kWrongType;
    list.push_back(x);
  }
  *out = std::move(list);
  return Field::kOk;
}

Strict& Strict::note(std::string_view key, Field f) {
  if (f == Field::kWrongType && !bad_) {
    bad_ = true;
    bad_key_ = std::string(key);
  }
  return *this;
}

Status Strict::Check() const {
  if (!obj_.is_object()) return Fail(InvalidInputError("invalid type: not a JSON object"));
  if (bad_) return Fail(InvalidInputError("invalid type for key " + bad_key_));
  return {};
}

}  // namespace pellomar::jsonread
