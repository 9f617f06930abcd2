// Our own PostgreSQL connection pool: at most max connections, at least min
// kept open, connections retired after their lifetime or idle time, and a
// background health check. A connection that failed, or whose statement was
// cancelled, never goes back: it is closed and replaced on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "db/pg.h"

namespace pellomar::db {

struct PoolSettings {
  int max_conns = 20;
  int min_conns = 4;
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds max_idle = std::chrono::minutes(5);
  std::chrono::milliseconds health_check_period = std::chrono::seconds(30);
};

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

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
    Clock::time_point created_{};
    bool broken_ = false;
  };

  // Waits for a free connection until ctx ends.
  Result<Lease> Acquire(const Context& ctx);

  // One statement on a pooled connection.
  Result<pg::Rows> Exec(const Context& ctx, std::string_view sql, const pg::Params& params);
  Result<pg::Rows> Exec(const Context& ctx, std::string_view sql) { return Exec(ctx, sql, pg::Params()); }

  // Closes every idle connection and refuses new loans; loans out now are
  // closed when they come back.
  void Close();

  struct Stats {
    int total = 0;  // open or being opened
    int idle = 0;
  };
  Stats GetStats() const;

 private:
  struct IdleConn {
    pg::ConnPtr conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  void giveBack(pg::ConnPtr conn, Clock::time_point created, bool broken);
  void maintain(std::stop_token stop);
  void run(std::stop_token stop);

  const pg::ConnSettings conn_settings_;
  const PoolSettings settings_;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable_any tick_;
  std::deque<IdleConn> idle_;  // most recently used at the back
  int total_ = 0;
  bool closed_ = false;
  std::jthread maintainer_;  // last: started after everything above exists
};

}  // namespace pellomar::db
