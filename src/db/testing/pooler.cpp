/*
 * Runs a PgBouncer process on a loopback port for tests and hands out connection strings that lead
 * through it. Start takes the server's login from the admin string, writes a settings file into a
 * temporary folder, launches the program and polls the port until it accepts a connection. When
 * the log says the port is in use it tries again with another, up to five attempts. The returned
 * object owns the folder and the process.
 */
#include "db/testing/pooler.h"

#include <arpa/inet.h>
#include <signal.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/strings.h"
#include "common/testing/loopback.h"
#include "db/pg.h"

namespace pellomar::db::testing {

namespace {

// The first match wins. A key present with an empty value returns that empty value, not the
// fallback.
std::string option(const pg::ConnSettings& s, std::string_view key, std::string_view fallback) {
  for (const auto& [k, v] : s.options) {
    if (k == key) return v;
  }
  return std::string(fallback);
}

// A port free now; another process may take it before the pooler binds it.
int freePort() {
  int port = 0;
  const int fd = pellomar::testing::ListenOnLoopback(1, &port);
  // The listener must be closed before the pooler can bind the same port.
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = pellomar::testing::LoopbackAddress(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A file that does not exist yet reads as an empty string, so Start can poll the log before
// PgBouncer has created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<std::string> TransactionPooler::Program() {
  for (const char* p : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

Result<std::unique_ptr<TransactionPooler>> TransactionPooler::Start(std::string_view admin, int server_conns) {
  auto program = Program();
  if (!program) return Fail(Error("pgbouncer is not installed", ErrorKind::kNotFound));
  auto server = pg::ParseConnString(admin);
  if (!server) return Fail(server.error());
  std::unique_ptr<TransactionPooler> p(new TransactionPooler());
  p->dir_ = std::make_unique<pellomar::testing::TempDir>("pellomar-pooler");
  // PgBouncer will not run as root: as root it runs as the server's own
  // account, which must then reach its folder.
  uid_t uid = 0;
  // Both ids stay 0 unless the test runs as root, so a non-zero uid below means that the child has
  // to change account.
  gid_t gid = 0;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return Fail(Error("running as root and there is no postgres account for pgbouncer"));
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    if (::chown(p->dir_->Path().c_str(), uid, gid) != 0) return Fail(Error("cannot hand the pooler its folder"));
  }
  const std::string log = p->dir_->Join("pgbouncer.log");
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = freePort();
    if (port == 0) return Fail(Error("no free loopback port"));
    // Written anew for each attempt because the port changes. With auth_type any the client's user
    // name is ignored, and the user in the [databases] line logs in to the server.
    const std::string ini = p->dir_->Write(
        "pgbouncer.ini",
        sprintf("[databases]\n"
                "* = host=%s port=%s user=%s password=%s\n"
                "[pgbouncer]\n"
                "listen_addr = 127.0.0.1\nlisten_port = %d\nunix_socket_dir =\n"
                "auth_type = any\npool_mode = transaction\n"
                "default_pool_size = %d\nmin_pool_size = 0\nreserve_pool_size = 0\n"
                "max_client_conn = 500\nserver_reset_query =\n"
                "logfile = %s\npidfile = %s\n",
                option(*server, "host", "127.0.0.1"), option(*server, "port", "5432"),
                option(*server, "user", "postgres"), option(*server, "password", ""), port, server_conns, log,
                p->dir_->Join("pgbouncer.pid")));
    if (uid != 0 && (::chown(ini.c_str(), uid, gid) != 0)) return Fail(Error("cannot hand the pooler its settings"));
    pellomar::testing::ChildOptions o;
    o.stderr_file = p->dir_->Join("stderr.log");
    if (uid != 0) {
      o.before_exec = [uid, gid] {
        // Groups and gid go first: after setuid the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
      };
    }
    p->child_.emplace(pellomar::testing::Child::Exec({*program, ini}, o));
    if (!p->child_->Started()) return Fail(Error("cannot start pgbouncer"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool failed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port)) {
        p->port_ = port;
        return p;
      }
      // A FATAL line ends the wait before the 20 seconds are up. The log is emptied between
      // attempts, or the old line would fail the next one at once.
      if (readFile(log).find("FATAL") != std::string::npos) {
        failed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string said = readFile(log);
    p->child_.reset();
    // Only a port taken since it was found is worth another try.
    if (!failed || said.find("in use") == std::string::npos) {
      // Quotes at most the last 2000 bytes: a log of 5000 bytes is given from offset 3000.
      return Fail(Error("pgbouncer did not start: " + said.substr(said.size() > 2000 ? said.size() - 2000 : 0)));
    }
    (void)::truncate(log.c_str(), 0);
  }
  return Fail(Error("pgbouncer found every port it was given taken"));
}

TransactionPooler::~TransactionPooler() {
  // SIGTERM: shut down at once, whatever the clients hold.
  if (child_) {
    // The destructor's body runs before the members are destroyed, so the process is waited for
    // while its folder still exists.
    child_->Signal(SIGTERM);
    child_->Wait();
  }
}

std::string TransactionPooler::ConnStringFor(std::string_view dbname) const {
  return sprintf("host=127.0.0.1 port=%d dbname=%s user=pellomar sslmode=disable", port_, std::string(dbname));
}

}  // namespace pellomar::db::testing
