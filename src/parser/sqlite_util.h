// Read-only access to SQLite files that belong to other programs (the
// editors' state databases, Cursor's code-tracking database).
//
// Every file is opened with SQLITE_OPEN_READONLY on its plain path, so
// nothing is ever created or written beside it; every outside value is a
// bound parameter; and the caller's Context is polled through SQLite's
// progress handler, so a long statement stops soon after cancellation.
// The editors hold their databases open while they run: a statement that
// meets a writer's lock waits for it up to kBusyTimeout (less when the
// context ends first) before it fails with "database is locked".
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pellomar::parser::sqlite {

class Stmt;

inline constexpr std::chrono::milliseconds kBusyTimeout{2000};

struct BusyWait;

class Db {
 public:
  // Opens `path` read-only. The context must outlive the connection: it is
  // consulted by every statement run on it.
  static Result<Db> OpenReadOnly(const std::string& path, const Context& ctx);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Prepares `sql` and binds `params` as text, in order, to ?1, ?2, ...
  // Fails at once when the context is already done. The statement must not
  // outlive this connection.
  Result<Stmt> Query(std::string_view sql, std::initializer_list<std::string_view> params = {}) const;

 private:
  Db(sqlite3* db, const Context* ctx, std::unique_ptr<BusyWait> busy);
  sqlite3* db_ = nullptr;
  const Context* ctx_ = nullptr;
  std::unique_ptr<BusyWait> busy_;  // SQLite's busy handler points at it
};

// One prepared statement and its current row.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Advances to the next row: true with a row, false at the end. An
  // interruption by the context is reported as the context's own error.
  Result<bool> Step();

  // The column as text (integers and reals in SQLite's text form); nullopt
  // for NULL. The view is valid until the next Step.
  std::optional<std::string_view> Text(int col) const;
  // The column as a signed 64-bit integer: integers as they are, reals with
  // no fraction, and text that is a whole decimal number; nullopt otherwise
  // (NULL included).
  std::optional<std::int64_t> Int64(int col) const;

  // Binds an integer to ?index (from 1), before the first Step.
  Status BindInt64(int index, std::int64_t value);

 private:
  friend class Db;
  Stmt(sqlite3_stmt* stmt, sqlite3* db, const Context* ctx) : stmt_(stmt), db_(db), ctx_(ctx) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  const Context* ctx_ = nullptr;
};

}  // namespace pellomar::parser::sqlite
