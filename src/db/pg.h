// A small RAII layer over libpq: owned connections and results, bound
// parameters, typed reads of text-format values, and statements that honour a
// Context (sent asynchronously, cancelled on the server when the context ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/reactor.h"
#include "common/time.h"
#include "db/ids.h"

// libpq's handles, declared as libpq-fe.h does, so that includers of the
// store's headers need not see libpq itself.
// NOLINTBEGIN(modernize-use-using): word for word as libpq-fe.h has them
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
// NOLINTEND(modernize-use-using)

namespace pellomar::db::pg {

struct ConnDeleter {
  void operator()(PGconn* c) const;
};
struct ResultDeleter {
  void operator()(PGresult* r) const;
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Connection settings as libpq keywords, checked when they are read.
struct ConnSettings {
  std::vector<std::pair<std::string, std::string>> options;
  // False behind a transaction-mode pooler: each transaction may run on
  // another server connection, where a statement prepared by name is
  // missing or is another client's, so every statement goes unnamed.
  bool named_statements = true;
};

// Reads a connection URL or key/value string. Pool settings that the text
// carries ("pool_max_conns" and the like) are dropped: the pool's own win.
// The error never repeats the text, which may hold a password.
Result<ConnSettings> ParseConnString(std::string_view conn);

// The same settings pointed at another database, as a key/value string
// (tests and the bench work in databases of their own).
Result<std::string> ConnStringWithDatabase(std::string_view conn, std::string_view dbname);

// Opens a connection under ctx; notices are silenced and the session is set
// to UTC with ISO dates, so that values read back have one text form.
Result<ConnPtr> Connect(const Context& ctx, const ConnSettings& settings);

// Bound parameters in text form (bytes in binary form); nullopt is SQL NULL.
class Params {
 public:
  Params& Text(std::string_view v);
  Params& Int(std::int64_t v);
  // Shortest round-trip text; the caller rejects non-finite values.
  Params& Double(double v);
  Params& Bool(bool v);
  Params& Time(const Instant& t);
  Params& Bytes(std::string_view raw);
  Params& Null();
  template <typename Tag>
  Params& Id(const db::Id<Tag>& id) {
    return Text(id.String());
  }
  template <typename T>
  Params& Optional(const std::optional<T>& v) {
    if (!v) return Null();
    return Add(*v);
  }
  Params& Add(std::string_view v) { return Text(v); }
  Params& Add(const std::string& v) { return Text(v); }
  Params& Add(double v) { return Double(v); }
  Params& Add(std::int64_t v) { return Int(v); }
  Params& Add(const Instant& t) { return Time(t); }

  // Asks for the result in the binary format: no number or uuid is written
  // out as text by the server and read back here, which for a large read
  // is most of its cost. Rows then reads integers, doubles, text and ids.
  Params& BinaryResults() {
    binary_results_ = true;
    return *this;
  }
  bool WantsBinaryResults() const { return binary_results_; }

  int Count() const { return static_cast<int>(values_.size()); }
  // libpq reads text values as C strings: one holding a NUL byte would be
  // sent cut short, so it makes the statement fail before it is sent. The
  // error names the parameter's position, never its value.
  Status Check() const;
  // Arrays for PQsendQueryParams, valid while this object lives unchanged.
  std::vector<const char*> Values() const;
  std::vector<int> Lengths() const;
  std::vector<int> Formats() const;

 private:
  std::vector<std::optional<std::string>> values_;
  std::vector<int> formats_;
  int first_nul_ = 0;  // 1-based position of the first text value with a NUL
  bool binary_results_ = false;
};

// The text of a uuid in its 16-byte binary form; empty for another length.
std::string UUIDText(std::string_view raw);
// The 16 bytes of a uuid's canonical text (what a binary result holds).
std::string UUIDBytes(std::string_view text);

// An instant as the server holds it once it has parsed the text we send
// (Params::Time, array literals): microseconds since 2000-01-01 UTC, the
// fraction rounded as the server rounds it. Comparing these with cells read
// by Rows::Micros agrees with the server's own comparisons.
std::int64_t ServerMicros(const Instant& t);

// A buffered result set with typed reads of its cells, text or binary.
class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultPtr r) : res_(std::move(r)) {}

  int Count() const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t Affected() const;

  bool IsNull(int row, int col) const;
  // The cell's bytes: its text, or in a binary result the type's binary form
  // (the same for text types; 16 bytes for a uuid).
  std::string_view Text(int row, int col) const;
  Result<std::int64_t> Int(int row, int col) const;
  Result<double> Double(int row, int col) const;
  Result<bool> Bool(int row, int col) const;
  Result<Instant> Time(int row, int col) const;
  // A timestamptz cell as ServerMicros counts it.
  Result<std::int64_t> Micros(int row, int col) const;
  // bytea in its hex output form, decoded.
  Result<std::string> Bytes(int row, int col) const;
  // A binary one-dimensional array without NULLs of int8 or timestamptz (as
  // ServerMicros counts it), or of float8, appended to `out`: a row that
  // carries a device's days as arrays is read without a libpq call per day.
  Status Int64Array(int row, int col, std::vector<std::int64_t>* out) const;
  Status DoubleArray(int row, int col, std::vector<double>* out) const;
  template <typename Tag>
  Result<db::Id<Tag>> Id(int row, int col) const {
    if (binary(col)) return db::Id<Tag>::Parse(UUIDText(Text(row, col)));
    return db::Id<Tag>::Parse(Text(row, col));
  }

 private:
  bool binary(int col) const;
  // A binary cell of `size` bytes (0: a type not asked for) as a big-endian
  // integer; none for another size or a NULL.
  std::optional<std::uint64_t> binaryValue(int row, int col, std::size_t size) const;
  // The elements of a binary one-dimensional array of 8-byte values whose
  // element type is one of `types`: 12 bytes each, its length then its value.
  Result<std::string_view> array8(int row, int col, std::initializer_list<unsigned> types) const;
  ResultPtr res_;
};

// What a statement run on a connection yields. `broken` tells the pool to
// drop the connection: it failed, or a cancelled statement may still run.
struct [[nodiscard]] ExecOutcome {
  Result<Rows> rows;
  bool broken = false;
};

// The statement texts a connection keeps track of. A text is prepared on
// the connection at its second use and runs by name from then on; the least
// recently used text beyond this bound is forgotten and its statement
// deallocated, so dynamic SQL cannot grow a session without limit.
inline constexpr std::size_t kStatementTexts = 256;

// Runs one statement with bound parameters (extended protocol). A prepared
// statement that the server lost or whose plan a schema change made stale is
// prepared again and run once more, unless a transaction is open (its failure
// ended the transaction; the next use prepares afresh).
ExecOutcome Exec(const Context& ctx, PGconn* conn, std::string_view sql, const Params& params);
// The same without blocking the caller: the statement is sent at once and
// each wait for the server is left to `reactor`, until the context's deadline
// (a cancel without one is noticed when the server next answers). `done` runs
// once, on the reactor's thread or, when nothing had to wait, on the caller's.
// The connection must stay on loan until then.
void ExecAsync(const Context& ctx, PGconn* conn, Reactor& reactor, std::string sql, Params params,
               std::function<void(ExecOutcome)> done);
// Runs a whole script as one command over the simple query protocol. Any
// failing statement fails the command.
ExecOutcome ExecScript(const Context& ctx, PGconn* conn, std::string_view script);

// Parses a timestamptz in ISO output form ("2026-01-02 15:04:05.123456+00").
std::optional<Instant> ParseTimestamp(std::string_view text);

}  // namespace pellomar::db::pg
