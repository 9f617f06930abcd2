// Reads one row into a record, column after column; the first cell that
// cannot be read becomes the row's error.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "db/pg.h"
#include "db/records.h"

namespace pellomar::db {

class RowReader {
 public:
  RowReader(const pg::Rows& rows, int row) : rows_(rows), row_(row) {}

  template <typename Tag>
  RowReader& Id(db::Id<Tag>* out) {
    if (auto c = next()) {
      auto v = rows_.Id<Tag>(row_, *c);
      if (v) {
        *out = std::move(*v);
      } else {
        err_ = v.error();
      }
    }
    return *this;
  }
  RowReader& Text(std::string* out);
  RowReader& OptText(std::optional<std::string>* out);
  RowReader& Int(std::int64_t* out);
  RowReader& Double(double* out);
  RowReader& OptDouble(std::optional<double>* out);
  // NULL reads as false.
  RowReader& Bool(bool* out);
  RowReader& Time(Instant* out);
  RowReader& OptTime(std::optional<Instant>* out);
  RowReader& Bytes(std::string* out);
  // jsonb list of integers: JSON null or SQL NULL leave it absent.
  RowReader& IntList(Thresholds* out);
  // jsonb object: JSON null leaves it absent, SQL NULL gives an empty map.
  RowReader& Config(std::optional<AlertConfig>* out);

  Status Done() const;

 private:
  // The next column when no error so far and the cell is not NULL (a NULL
  // where a value is required is an error).
  std::optional<int> next();
  std::optional<int> nextNullable(bool* is_null);

  const pg::Rows& rows_;
  int row_;
  int col_ = 0;
  std::optional<Error> err_;
};

// The one row of a single-row read; no row wraps the no-row error.
template <typename T>
Result<T> OneRow(Result<pg::Rows> rows, Result<T> (*scan)(const pg::Rows&, int), std::string_view phrase) {
  if (!rows) return Fail(Wrap(phrase, rows.error()));
  if (rows->Count() == 0) return Fail(Wrap(phrase, NoRowsError()));
  auto v = scan(*rows, 0);
  if (!v) return Fail(Wrap(phrase, v.error()));
  return v;
}

// What a listing does with a row it cannot read.
enum class BadRow {
  kFail,  // the first one ends the listing with its error
  kSkip,  // it is left out and the listing goes on
};

// Every row through `scan` (a Result<T>(const pg::Rows&, int)). A row that
// ends the listing gives its error wrapped under `phrase`, or unwrapped when
// the phrase is empty.
template <typename Scan, typename T = typename std::invoke_result_t<Scan&, const pg::Rows&, int>::value_type>
Result<std::vector<T>> ScanRows(const pg::Rows& rows, Scan scan, std::string_view phrase, BadRow bad = BadRow::kFail) {
  std::vector<T> out;
  out.reserve(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) {
    auto v = scan(rows, i);
    if (v) {
      out.push_back(std::move(*v));
    } else if (bad == BadRow::kFail) {
      return Fail(phrase.empty() ? v.error() : Wrap(phrase, v.error()));
    }
  }
  return out;
}

// A listing's query and its rows: a failed query wraps under query_phrase.
template <typename Scan>
auto ManyRows(Result<pg::Rows> rows, Scan scan, std::string_view query_phrase, std::string_view scan_phrase)
    -> decltype(ScanRows(*rows, scan, scan_phrase)) {
  if (!rows) return Fail(Wrap(query_phrase, rows.error()));
  return ScanRows(*rows, scan, scan_phrase);
}

// Page bounds of the listings: a limit of 0 or less is 50, a negative offset 0.
inline int PageLimit(int limit) { return limit <= 0 ? 50 : limit; }
inline int PageOffset(int offset) { return offset < 0 ? 0 : offset; }

}  // namespace pellomar::db
