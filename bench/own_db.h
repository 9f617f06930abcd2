// A database of the bench's own on the server in DATABASE_URL, migrated, and
// dropped when this goes, so that a bench never touches real data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

 private:
  OwnDatabase() = default;
  std::unique_ptr<db::DB> admin_;
  std::unique_ptr<db::DB> store_;
  std::string name_;
};

}  // namespace pellomar::bench
