// Our own PostgreSQL connection pool: at most max connections, at least min
// kept open, connections retired after their lifetime or idle time, and a
// background health check. A connection that failed, or whose statement was
// cancelled, never goes back: it is closed and replaced on demand.
//
// Connections are opened by the pool's own connector threads under a budget
// of the pool's, never under a caller's deadline: a caller waits for a
// connection until its context ends, and a connect that outlives the caller
// goes to the next one. After a failed connect the pool backs off before it
// tries again; meanwhile callers that would need a new connection fail at
// once with the last connect error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/reactor.h"
#include "common/time.h"
#include "db/pg.h"

namespace pellomar::db {

struct PoolSettings {
  int max_conns = 20;
  int min_conns = 4;
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds max_idle = std::chrono::minutes(5);
  std::chrono::milliseconds health_check_period = std::chrono::seconds(30);
  // The bound of one connect (the string's connect_timeout may be shorter).
  std::chrono::milliseconds connect_budget = std::chrono::seconds(10);
  // Lifetimes, idle times and the back-off are read on this clock; null is
  // the system clock.
  std::shared_ptr<const Clock> clock;
  // A transaction-mode pooler (PgBouncer's pool_mode = transaction) stands
  // between the pool and the server: no statement is prepared by name.
  bool transaction_pooler = false;
};

class Pool {
 public:
  // Opens no connection itself; the health check fills up to min_conns.
  Pool(pg::ConnSettings conn, PoolSettings settings);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept { *this = std::move(o); }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }

    PGconn* get() const { return conn_.get(); }
    // The connection is closed instead of given back.
    void MarkBroken() { broken_ = true; }
    bool Broken() const { return broken_; }

   private:
    friend class Pool;
    void release();
    Pool* pool_ = nullptr;
    pg::ConnPtr conn_;
    Instant created_;
    bool broken_ = false;
  };

  // Waits for a free connection until ctx ends.
  Result<Lease> Acquire(const Context& ctx) EXCLUDES(mu_);

  // An idle connection, without waiting or connecting; none when no idle
  // one is fit to lend.
  std::optional<Lease> TryAcquire() EXCLUDES(mu_);

  // One statement on a pooled connection.
  Result<pg::Rows> Exec(const Context& ctx, std::string_view sql, const pg::Params& params);
  Result<pg::Rows> Exec(const Context& ctx, std::string_view sql) { return Exec(ctx, sql, pg::Params()); }
  // The same without blocking the caller (a server's I/O thread): on an idle
  // connection the statement is sent at once and its answer waited for on
  // `reactor` (pg::ExecAsync); with none idle, a thread of the pool waits
  // for a connection as Acquire does, then goes on the same way. `done` runs
  // once, on a thread of the reactor or of the pool.
  void ExecAsync(const Context& ctx, Reactor& reactor, std::string sql, pg::Params params,
                 std::function<void(Result<pg::Rows>)> done) EXCLUDES(mu_);

  // Closes every idle connection and refuses new loans; loans out now are
  // closed when they come back.
  void Close() EXCLUDES(mu_);

  // One round of the health check now, on the calling thread: retires what
  // is dead, old or idle too long and asks for connections up to the
  // minimum (opened in the background). Tests drive the pool with it.
  void RunHealthCheckNow() EXCLUDES(mu_);

  struct Stats {
    int total = 0;  // open or being opened
    int idle = 0;
    int opening = 0;                   // being opened
    int waiting = 0;                   // callers queued for a connection
    std::int64_t connects = 0;         // connects started so far
    std::int64_t failed_connects = 0;  // of which failed
  };
  Stats GetStats() const EXCLUDES(mu_);

 private:
  struct IdleConn {
    pg::ConnPtr conn;
    Instant created;
    Instant idle_since;
  };

  // A caller queued in Acquire. A connection that comes back or is opened
  // while callers wait goes straight into the first one's slot: it neither
  // scans the idle list nor races new callers for it. `handed` and `queued`
  // under the pool's mu_.
  struct Waiter {
    explicit Waiter(const Context& c) : ctx(c) {}
    const Context& ctx;
    std::condition_variable wake;
    std::optional<IdleConn> handed;
    bool queued = false;
  };

  Instant now() const { return clock_->Now(); }
  Lease lend(IdleConn c);
  // Under mu_, which it lets go while it checks: the most recently used
  // idle connection, or none when that one was dead or too old (it is
  // closed).
  std::optional<IdleConn> takeIdle(MutexLock& lock) REQUIRES(mu_);
  void execOn(Lease lease, const Context& ctx, Reactor& reactor, std::string sql, pg::Params params,
              std::function<void(Result<pg::Rows>)> done);
  // The thread of ExecAsync's calls that wait for a connection.
  void laterLoop(std::stop_token stop) EXCLUDES(mu_);
  void giveBack(pg::ConnPtr conn, Instant created, bool broken) EXCLUDES(mu_);
  // To the first waiter whose context has not ended, else idle.
  void place(IdleConn c) REQUIRES(mu_);
  // Wakes the first waiter (a slot for a new connection opened).
  void wakeFirst() REQUIRES(mu_);
  // Counts one more connection on the way and wakes a connector.
  void requestConnect() REQUIRES(mu_);
  void connectLoop(std::stop_token stop) EXCLUDES(mu_);
  void maintainLoop(std::stop_token stop) EXCLUDES(mu_);

  const pg::ConnSettings conn_settings_;
  const PoolSettings settings_;
  const std::shared_ptr<const Clock> clock_;

  mutable Mutex mu_;
  std::condition_variable_any work_;           // a connect was asked for
  std::condition_variable_any tick_;           // the health check's sleep
  std::deque<IdleConn> idle_ GUARDED_BY(mu_);  // most recently used at the back
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);  // callers waiting for a connection, first come first
  int total_ GUARDED_BY(mu_) = 0;
  int opening_ GUARDED_BY(mu_) = 0;  // asked for or in progress; part of total_
  int queued_ GUARDED_BY(mu_) = 0;   // asked for, no connector on it yet; part of opening_
  int waiters_ GUARDED_BY(mu_) = 0;  // callers inside Acquire, queued or not
  int idle_connectors_ GUARDED_BY(mu_) = 0;
  std::int64_t connects_ GUARDED_BY(mu_) = 0;
  std::int64_t failures_ GUARDED_BY(mu_) = 0;
  std::optional<Error> last_connect_error_ GUARDED_BY(mu_);
  std::chrono::milliseconds backoff_ GUARDED_BY(mu_){0};
  Instant retry_at_ GUARDED_BY(mu_);  // no connect starts before this after a failure
  bool closed_ GUARDED_BY(mu_) = false;
  // The threads below start under mu_ while the pool is open, and hold
  // still once it is closed: Close joins them without the lock.
  std::vector<std::jthread> connectors_;                     // started on demand ("db-connect")
  std::deque<std::function<void()>> later_ GUARDED_BY(mu_);  // ExecAsync calls waiting for a connection
  std::condition_variable_any later_cv_;
  std::jthread later_thread_;  // started on demand ("db-wait")
  std::jthread maintainer_;    // the health check ("db-health"); last: started after everything above exists
};

}  // namespace pellomar::db
