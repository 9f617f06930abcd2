// A real PgBouncer in transaction mode in front of the test server, for the
// tests of copies that reach the store through such a pooler. Started on a
// free loopback port (a port taken meanwhile costs a retry), stopped when
// the object goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/testing/child.h"
#include "common/testing/temp_dir.h"

namespace pellomar::db::testing {

class TransactionPooler {
 public:
  // `admin` is the test server's connection string; the pooler logs in to
  // it as that user. At most `server_conns` server connections per
  // database, shared by every client in turn.
  static Result<std::unique_ptr<TransactionPooler>> Start(std::string_view admin, int server_conns);
  // The pooler's program, or nullopt when it is not installed.
  static std::optional<std::string> Program();
  ~TransactionPooler();

  // A key/value connection string for `dbname` through the pooler.
  std::string ConnStringFor(std::string_view dbname) const;
  int Port() const { return port_; }

 private:
  TransactionPooler() = default;
  std::unique_ptr<pellomar::testing::TempDir> dir_;
  std::optional<pellomar::testing::Child> child_;
  int port_ = 0;
};

}  // namespace pellomar::db::testing
