// Test-only: builds SQLite fixtures through the SQLite API, so that no
// binary database is committed, and damages them on purpose.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pellomar::parser::testing {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A read-write connection that creates the file.
class FixtureDb {
 public:
  explicit FixtureDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("fixture open: " + std::string(sqlite3_errmsg(db_)));
    }
  }
  ~FixtureDb() { sqlite3_close(db_); }
  FixtureDb(const FixtureDb&) = delete;
  FixtureDb& operator=(const FixtureDb&) = delete;

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg != nullptr ? msg : "";
      sqlite3_free(msg);
      throw std::runtime_error("fixture exec: " + m + " in " + sql);
    }
  }

  void Run(const std::string& sql, const std::vector<SqlValue>& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error("fixture prepare: " + std::string(sqlite3_errmsg(db_)));
    }
    int i = 1;
    for (const SqlValue& p : params) {
      if (std::holds_alternative<std::nullptr_t>(p)) {
        sqlite3_bind_null(st, i);
      } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
        sqlite3_bind_int64(st, i, *n);
      } else if (const auto* d = std::get_if<double>(&p)) {
        sqlite3_bind_double(st, i, *d);
      } else {
        const auto& s = std::get<std::string>(p);
        sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      ++i;
    }
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error("fixture step: " + std::string(sqlite3_errmsg(db_)));
  }

  sqlite3* Raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Sets (or, with nullptr, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An editor state database in VS Code's layout; a value of nullopt is NULL.
inline void MakeStateDB(const std::string& path,
                        const std::vector<std::pair<std::string, std::optional<std::string>>>& items) {
  FixtureDb db(path);
  db.Exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  for (const auto& [key, value] : items) {
    db.Run("INSERT INTO ItemTable (key, value) VALUES (?, ?)", {key, value ? SqlValue(*value) : SqlValue(nullptr)});
  }
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("fixture write: " + path);
}

// Overwrites the file's last page with bytes that no page can hold, so that
// reading the rows stored there fails while earlier pages still read.
inline void CorruptLastPage(const std::string& path, std::size_t page_size) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  auto size = static_cast<std::size_t>(f.tellg());
  if (size < 2 * page_size) throw std::runtime_error("fixture too small to corrupt");
  f.seekp(static_cast<std::streamoff>(size - page_size));
  std::string junk(page_size, '\xff');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

}  // namespace pellomar::parser::testing
