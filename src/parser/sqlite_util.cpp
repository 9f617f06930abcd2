#include "parser/sqlite_util.h"

#include "common/file.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/strings.h"

namespace pellomar::parser::sqlite {

namespace {

// How many virtual-machine steps pass between two looks at the context.
constexpr int kProgressSteps = 1000;

int ProgressHandler(void* arg) {
  const auto* ctx = static_cast<const Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

// SQLite's reason for `rc`; of kind kExhausted when SQLite ran out of memory
// or could not open a file for lack of descriptors (the database's pages and
// its journal are opened when first read, not at the open).
Error SqliteError(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  const bool exhausted = primary == SQLITE_NOMEM ||
                         (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) &&
                          file::IsExhaustion(sqlite3_system_errno(db)));
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc), exhausted ? ErrorKind::kExhausted : ErrorKind::kUnknown);
}

// The reason a statement failed: the context's own error when it ended the
// statement or its wait for a lock, else SQLite's message.
Error StatementError(sqlite3* db, int rc, const Context* ctx) {
  int primary = rc & 0xff;
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx != nullptr) {
    if (auto err = ctx->Err()) return *err;
  }
  return SqliteError(db, rc);
}

}  // namespace

// The state of one wait for a lock; SQLite restarts the count for each lock.
struct BusyWait {
  const Context* ctx = nullptr;
  std::chrono::steady_clock::time_point start;
};

namespace {

// How long a waiting statement sleeps between two tries of the lock.
constexpr std::chrono::milliseconds kBusyStep{10};

// Nonzero to try the lock again. The wait ends after kBusyTimeout, or at
// once when the context ends.
int BusyHandler(void* arg, int count) {
  auto* wait = static_cast<BusyWait*>(arg);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) wait->start = now;
  auto waited = now - wait->start;
  if (waited >= kBusyTimeout) return 0;
  auto step = std::min<std::chrono::nanoseconds>(kBusyStep, kBusyTimeout - waited);
  return wait->ctx->WaitFor(step) ? 0 : 1;
}

}  // namespace

Db::Db(sqlite3* db, const Context* ctx, std::unique_ptr<BusyWait> busy) : db_(db), ctx_(ctx), busy_(std::move(busy)) {}

Result<Db> Db::OpenReadOnly(const std::string& path, const Context& ctx) {
  // This SQLite is built to read URI file names everywhere; a relative path
  // that starts with "file:" must still name the file itself.
  std::string name = HasPrefix(path, "file:") ? "./" + path : path;
  // SQLite's open blocks on a FIFO and reads devices forever; only a
  // regular file (links followed) is a database.
  if (auto f = file::OpenRegular(name); !f) return Fail(f.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, rc);
    sqlite3_close(db);
    return Fail(std::move(err));
  }
  sqlite3_progress_handler(db, kProgressSteps, &ProgressHandler, const_cast<void*>(static_cast<const void*>(&ctx)));
  auto busy = std::make_unique<BusyWait>();
  busy->ctx = &ctx;
  sqlite3_busy_handler(db, &BusyHandler, busy.get());
  return Db(db, &ctx, std::move(busy));
}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), ctx_(std::exchange(other.ctx_, nullptr)), busy_(std::move(other.busy_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    ctx_ = std::exchange(other.ctx_, nullptr);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Db::~Db() { sqlite3_close(db_); }

Result<Stmt> Db::Query(std::string_view sql, std::initializer_list<std::string_view> params) const {
  if (auto err = ctx_->Err()) return Fail(*err);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    Error err = StatementError(db_, rc, ctx_);
    sqlite3_finalize(raw);
    return Fail(std::move(err));
  }
  if (raw == nullptr) return Fail("empty statement");
  Stmt stmt(raw, db_, ctx_);
  int index = 1;
  for (std::string_view p : params) {
    rc = sqlite3_bind_text64(raw, index++, p.data(), p.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return Fail(StatementError(db_, rc, ctx_));
  }
  return stmt;
}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      ctx_(std::exchange(other.ctx_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(StatementError(db_, rc, ctx_));
}

std::optional<std::string_view> Stmt::Text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> Stmt::Int64(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, col);
      // 2^63 is the first double outside the range.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(d);
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      std::optional<std::string_view> t = Text(col);
      if (!t || t->empty()) return std::nullopt;
      std::int64_t v = 0;
      const char* end = t->data() + t->size();
      auto [ptr, ec] = std::from_chars(t->data(), end, v);
      if (ec != std::errc() || ptr != end) return std::nullopt;
      return v;
    }
    default: return std::nullopt;
  }
}

Status Stmt::BindInt64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return Fail(StatementError(db_, rc, ctx_));
  return {};
}

}  // namespace pellomar::parser::sqlite
