// A database of the bench's own on the server in DATABASE_URL, migrated, and
// dropped when this goes, so that a bench never touches real data.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/db.h"

namespace pellomar::bench {

class OwnDatabase {
 public:
  // `command` names the database and prefixes the messages.
  static Result<std::unique_ptr<OwnDatabase>> Create(std::string_view command);
  ~OwnDatabase();
  OwnDatabase(const OwnDatabase&) = delete;
  OwnDatabase& operator=(const OwnDatabase&) = delete;

  db::DB& Store() { return *store_; }
  // The database's connection string, for more handles on it.
  const std::string& Conn() const { return conn_; }

 private:
  OwnDatabase() = default;
  std::unique_ptr<db::DB> admin_;
  std::unique_ptr<db::DB> store_;
  std::string name_;
  std::string conn_;
};

// One team of `members` accounts (the first owns it), each with a sync key
// valid for a year; emails are "<prefix><i>@bench.example".
struct SeededTeam {
  std::vector<db::User> users;
  db::TeamID team;
  std::vector<std::string> bearers;  // "Bearer <sync key>", one per user
};
Result<SeededTeam> SeedTeam(db::DB& store, int members, std::string_view prefix, const std::string& password_hash);

// Runs `run` over a database of its own and returns its status; a failure to
// make the database, or a throw (which would otherwise end the process
// without unwinding, past the drop), is printed after "<command>: " and is 1.
int OnOwnDatabase(std::string_view command, const std::function<int(db::DB&)>& run);

}  // namespace pellomar::bench
