/*
 * Reads one result row column by column into typed fields. Each call takes the next column and
 * returns the reader, so calls are chained in the order of the query's select list. The first
 * error is kept, and later calls then leave their targets alone, so a chain needs just one check,
 * Done, at its end. Until Done reports success the fields may be only partly filled.
 */
#include "db/scan.h"

#include "common/json_read.h"
#include "common/strings.h"

namespace pellomar::db {

// For columns that must have a value: NULL becomes the error, naming the column's index. An empty
// result means an error is already held, and the caller then leaves its target untouched.
std::optional<int> RowReader::next() {
  bool is_null = false;
  auto c = nextNullable(&is_null);
  if (c && is_null) {
    err_ = Error(sprintf("cannot scan NULL into column %d", *c));
    return std::nullopt;
  }
  return c;
}

// Every reading method passes through here once, which keeps calls and columns aligned. After an
// error it returns nothing and does not set is_null, so callers test the result before the flag.
std::optional<int> RowReader::nextNullable(bool* is_null) {
  const int c = col_++;
  if (err_) return std::nullopt;
  *is_null = rows_.IsNull(row_, c);
  return c;
}

// Stores the converted value or the error. It runs only while no error is held, since the column
// lookup stops first, so an earlier error is not overwritten.
template <typename T>
static void take(Result<T> v, T* out, std::optional<Error>* err) {
  if (v) {
    *out = std::move(*v);
  } else {
    *err = v.error();
  }
}

RowReader& RowReader::Text(std::string* out) {
  if (auto c = next()) *out = std::string(rows_.Text(row_, *c));
  return *this;
}

// NULL clears the target, while an empty text is kept as a present, empty string.
RowReader& RowReader::OptText(std::optional<std::string>* out) {
  bool is_null = false;
  if (auto c = nextNullable(&is_null)) {
    if (is_null) {
      out->reset();
    } else {
      *out = std::string(rows_.Text(row_, *c));
    }
  }
  return *this;
}

RowReader& RowReader::Int(std::int64_t* out) {
  if (auto c = next()) take(rows_.Int(row_, *c), out, &err_);
  return *this;
}

RowReader& RowReader::Double(double* out) {
  if (auto c = next()) take(rows_.Double(row_, *c), out, &err_);
  return *this;
}

RowReader& RowReader::OptDouble(std::optional<double>* out) {
  bool is_null = false;
  if (auto c = nextNullable(&is_null)) {
    if (is_null) {
      out->reset();
    } else {
      // Converted through a local because take needs a plain double to write to, not an optional.
      double v = 0;
      take(rows_.Double(row_, *c), &v, &err_);
      *out = v;
    }
  }
  return *this;
}

// NULL reads as false and is no error, unlike in Int, Double and Time.
RowReader& RowReader::Bool(bool* out) {
  bool is_null = false;
  if (auto c = nextNullable(&is_null)) {
    if (is_null) {
      *out = false;
    } else {
      take(rows_.Bool(row_, *c), out, &err_);
    }
  }
  return *this;
}

RowReader& RowReader::Time(Instant* out) {
  if (auto c = next()) take(rows_.Time(row_, *c), out, &err_);
  return *this;
}

RowReader& RowReader::OptTime(std::optional<Instant>* out) {
  bool is_null = false;
  if (auto c = nextNullable(&is_null)) {
    if (is_null) {
      out->reset();
    } else {
      Instant t;
      take(rows_.Time(row_, *c), &t, &err_);
      *out = t;
    }
  }
  return *this;
}

RowReader& RowReader::Bytes(std::string* out) {
  if (auto c = next()) take(rows_.Bytes(row_, *c), out, &err_);
  return *this;
}

// A document that does not decode is never an error here: the record keeps
// what could be read.
RowReader& RowReader::IntList(Thresholds* out) {
  bool is_null = false;
  auto c = nextNullable(&is_null);
  if (!c) return *this;
  // Cleared before the document is looked at, so NULL, unreadable text and anything but an array
  // all leave the thresholds absent, whatever the target held before.
  out->reset();
  if (is_null) return *this;
  auto doc = jsonread::Parse(rows_.Text(row_, *c));
  if (!doc || !doc->is_array()) return *this;
  std::vector<int> list;
  for (const auto& e : *doc) {
    // Stops at the first element that is not an integer and keeps those before it: [75,"x",90]
    // gives [75], and ["x"] gives an empty list, not an absent one.
    if (!e.is_number_integer()) break;
    list.push_back(e.get<int>());
  }
  *out = std::move(list);
  return *this;
}

namespace {
// Numbers in a channel's settings read back as double precision.
nlohmann::json numbersAsDouble(const nlohmann::json& v) {
  // Containers are rebuilt with their numbers converted at each level; text, booleans and null
  // pass through unchanged. A stored 3 becomes 3.0, and integers beyond 2^53 may lose their last
  // digits.
  if (v.is_number()) return v.get<double>();
  if (v.is_array()) {
    auto out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(numbersAsDouble(e));
    return out;
  }
  if (v.is_object()) {
    auto out = nlohmann::json::object();
    for (const auto& [k, e] : v.items()) out[k] = numbersAsDouble(e);
    return out;
  }
  return v;
}
}  // namespace

// A NULL column, unreadable text or a document that is no object gives empty settings, whereas the
// JSON value null gives absent ones. The difference shows in the record's JSON, as {} against
// null.
RowReader& RowReader::Config(std::optional<AlertConfig>* out) {
  bool is_null = false;
  auto c = nextNullable(&is_null);
  if (!c) return *this;
  *out = AlertConfig{};
  if (is_null) return *this;
  auto doc = jsonread::Parse(rows_.Text(row_, *c));
  if (!doc) return *this;
  if (doc->is_null()) {
    out->reset();
    return *this;
  }
  if (!doc->is_object()) return *this;
  // The first star reaches the optional and the second its map, which was set to an empty one
  // above.
  for (const auto& [k, e] : doc->items()) (**out)[k] = numbersAsDouble(e);
  return *this;
}

// The only place where a failed read shows. Call it after the last column and before the fields
// are used.
Status RowReader::Done() const {
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace pellomar::db
