#include "db/pool.h"

#include <poll.h>

#include <algorithm>
#include <system_error>

#include "common/strings.h"
#include "common/task.h"
#include "common/thread.h"
#include "db/libpq.h"

namespace pellomar::db {

namespace {

// Back-off after a failed connect: short enough that a server that answers
// again is used within a second, long enough not to hammer one that is down.
constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{500};
// Connects that run at once; further ones queue behind them.
constexpr int kMaxConnectors = 4;
// A connector waits out the back-off in short slices, so that its end is
// noticed on an injected clock too (which has no notifier).
constexpr std::chrono::milliseconds kWaitSlice{20};

// An idle connection has nothing to say: anything readable is most likely
// the server ending the session (an error message, then the end of the
// stream), so such a connection is dropped rather than trusted.
bool idleConnAlive(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool olderThan(const Instant& since, const Instant& now, std::chrono::milliseconds limit) {
  return now.Sub(since) >= Duration(limit);
}

}  // namespace

Pool::Pool(pg::ConnSettings conn, PoolSettings settings)
    : conn_settings_(std::move(conn)),
      settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : std::make_shared<SystemClock>()) {
  maintainer_ = StartThread("db-health", [this](std::stop_token stop) { maintainLoop(stop); });
}

Pool::~Pool() { Close(); }

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
    broken_ = std::exchange(o.broken_, false);
  }
  return *this;
}

void Pool::Lease::release() {
  if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_), created_, broken_);
  pool_ = nullptr;
  conn_.reset();
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  std::optional<IdleConn> drop;  // closed once the lock is released
  Waiter me(ctx);
  // A cancel wakes the wait below at once; the deadline bounds the wait
  // itself. Deregistered after the lock is let go (the callback takes it).
  const auto on_done = ctx.OnDone([this, &me] {
    MutexLock lock(mu_);
    me.wake.notify_one();
  });
  MutexLock lock(mu_);
  ++waiters_;
  // Every way out below holds the lock again. A slot for a new connection
  // that this caller may have been woken for, and leaves unused, wakes the
  // next one in line (a connection handed over is passed on by place).
  auto leave = [&](Result<Lease> r) REQUIRES(mu_) {
    if (me.queued) std::erase(queue_, &me);
    --waiters_;
    if (total_ < settings_.max_conns && opening_ < waiters_) wakeFirst();
    return r;
  };
  auto lendOut = [&](IdleConn c) REQUIRES(mu_) { return leave(lend(std::move(c))); };
  const std::int64_t failures_seen = failures_;
  while (true) {
    if (ctx.Done()) {
      // Handed over as the context ended: it goes on to the next caller.
      if (me.handed) place(*std::exchange(me.handed, std::nullopt));
      return leave(Fail(*ctx.Err()));
    }
    if (closed_) {
      if (me.handed) {
        drop = std::exchange(me.handed, std::nullopt);
        --total_;
      }
      return leave(Fail(Error("closed pool", ErrorKind::kUnavailable)));
    }
    // Fresh from a lease that ended well or from a connect: no check needed.
    if (me.handed) return lendOut(std::move(*me.handed));
    if (!idle_.empty()) {
      if (auto c = takeIdle(lock)) return lendOut(std::move(*c));
      continue;
    }
    // A connect failed while this caller waited for one.
    if (failures_ != failures_seen && last_connect_error_) return leave(Fail(*last_connect_error_));
    if (total_ < settings_.max_conns && opening_ < waiters_) {
      // Backing off: the last connect's error is the answer for now.
      if (last_connect_error_ && now() < retry_at_) return leave(Fail(*last_connect_error_));
      requestConnect();
    }
    if (!me.queued) {
      queue_.push_back(&me);
      me.queued = true;
    }
    ctx.WaitOn(me.wake, lock);
  }
}

Pool::Lease Pool::lend(IdleConn c) {
  Lease l;
  l.pool_ = this;
  l.conn_ = std::move(c.conn);
  l.created_ = c.created;
  return l;
}

std::optional<Pool::IdleConn> Pool::takeIdle(MutexLock& lock) {
  IdleConn c = std::move(idle_.back());
  idle_.pop_back();
  const bool expired = olderThan(c.created, now(), settings_.max_lifetime);
  lock.Unlock(mu_);
  // A session the server ended while idle is dropped here, not handed out.
  const bool alive = !expired && idleConnAlive(c.conn.get()) && PQtransactionStatus(c.conn.get()) == PQTRANS_IDLE;
  if (!alive) c.conn.reset();
  lock.Lock(mu_);
  if (alive) return c;
  --total_;
  return std::nullopt;
}

std::optional<Pool::Lease> Pool::TryAcquire() {
  MutexLock lock(mu_);
  while (!closed_ && !idle_.empty()) {
    if (auto c = takeIdle(lock)) return lend(std::move(*c));
  }
  return std::nullopt;
}

void Pool::place(IdleConn c) {
  while (!queue_.empty()) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->queued = false;
    // A caller whose context ended is on its way out and would only pass
    // the connection on: the next one gets it now.
    if (w->ctx.Done()) {
      w->wake.notify_one();
      continue;
    }
    w->handed = std::move(c);
    w->wake.notify_one();
    return;
  }
  idle_.push_back(std::move(c));
}

void Pool::wakeFirst() {
  if (!queue_.empty()) queue_.front()->wake.notify_one();
}

void Pool::requestConnect() {
  ++total_;
  ++opening_;
  ++queued_;
  const int cap = std::min(settings_.max_conns, kMaxConnectors);
  if (idle_connectors_ == 0 && static_cast<int>(connectors_.size()) < cap) {
    try {
      connectors_.push_back(StartThread("db-connect", [this](std::stop_token stop) { connectLoop(stop); }));
      return;
    } catch (const std::system_error&) {
      // No thread now: the running connectors take the request in turn.
    }
  }
  work_.notify_one();
}

void Pool::connectLoop(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (queued_ == 0 || now() < retry_at_) {
      ++idle_connectors_;
      if (queued_ == 0) {
        work_.wait(lock, stop, [&]() REQUIRES(mu_) { return queued_ > 0; });
      } else {
        work_.wait_for(lock, stop, kWaitSlice, [] { return false; });
      }
      --idle_connectors_;
      continue;
    }
    --queued_;
    ++connects_;
    const std::int64_t failures_before = failures_;
    lock.unlock();
    // The pool's own budget: the caller that asked may be gone by the end,
    // and the connection then serves the next one.
    auto [ctx, cancel] = WithTimeout(Context::Background(), settings_.connect_budget);
    Result<pg::ConnPtr> conn = [&] {
      std::stop_callback on_stop(stop, [&cancel] { cancel(); });
      return pg::Connect(ctx, conn_settings_);
    }();
    const bool budget_spent = ctx.Done() && !stop.stop_requested();
    cancel();
    if (!conn && budget_spent) {
      conn = Fail(Error(sprintf("connect took longer than %s", Duration(settings_.connect_budget).String()),
                        ErrorKind::kUnavailable));
    }
    lock.lock();
    --opening_;
    if (conn && !closed_) {
      const Instant t = now();
      last_connect_error_.reset();
      backoff_ = std::chrono::milliseconds(0);
      retry_at_ = Instant();
      place({std::move(*conn), t, t});
      continue;
    }
    --total_;
    if (!conn && !closed_ && !stop.stop_requested()) {
      // Connects that were under way together fail together: only one that
      // started after the last failure lengthens the back-off.
      if (backoff_.count() == 0) {
        backoff_ = kFirstBackoff;
      } else if (failures_ == failures_before) {
        backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      }
      ++failures_;
      last_connect_error_ = conn.error();
      retry_at_ = now().Add(backoff_);
    }
    if (conn) {
      lock.unlock();
      conn->reset();
      lock.lock();
    }
    // Every waiter sees the failure (or the closed pool) at once.
    for (Waiter* w : queue_) w->wake.notify_one();
  }
}

void Pool::giveBack(pg::ConnPtr conn, Instant created, bool broken) {
  const Instant t = now();
  const bool reusable = !broken && PQstatus(conn.get()) == CONNECTION_OK &&
                        PQtransactionStatus(conn.get()) == PQTRANS_IDLE &&
                        !olderThan(created, t, settings_.max_lifetime);
  MutexLock lock(mu_);
  if (reusable && !closed_) {
    place({std::move(conn), created, t});
    return;
  }
  --total_;
  // Room for a new connection: the first waiter asks for it.
  wakeFirst();
  lock.unlock();
  conn.reset();
}

Result<pg::Rows> Pool::Exec(const Context& ctx, std::string_view sql, const pg::Params& params) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto out = pg::Exec(ctx, lease->get(), sql, params);
  if (out.broken) lease->MarkBroken();
  return std::move(out.rows);
}

void Pool::ExecAsync(const Context& ctx, Reactor& reactor, std::string sql, pg::Params params,
                     std::function<void(Result<pg::Rows>)> done) {
  if (auto lease = TryAcquire())
    return execOn(std::move(*lease), ctx, reactor, std::move(sql), std::move(params), std::move(done));
  MutexLock lock(mu_);
  if (closed_) {
    lock.unlock();
    return done(Fail(Error("closed pool", ErrorKind::kUnavailable)));
  }
  if (!later_thread_.joinable()) {
    try {
      later_thread_ = StartThread("db-wait", [this](std::stop_token stop) { laterLoop(stop); });
    } catch (const std::system_error& e) {
      lock.unlock();
      return done(Fail(Error(sprintf("starting the pool's thread: %s", e.what()), ErrorKind::kUnavailable)));
    }
  }
  later_.push_back([this, ctx, reactor = reactor.shared_from_this(), sql = std::move(sql), params = std::move(params),
                    done = std::move(done)]() mutable {
    auto lease = Acquire(ctx);
    if (!lease) return done(Fail(lease.error()));
    execOn(std::move(*lease), ctx, *reactor, std::move(sql), std::move(params), std::move(done));
  });
  later_cv_.notify_one();
}

void Pool::execOn(Lease lease, const Context& ctx, Reactor& reactor, std::string sql, pg::Params params,
                  std::function<void(Result<pg::Rows>)> done) {
  auto held = std::make_shared<Lease>(std::move(lease));
  PGconn* conn = held->get();
  pg::ExecAsync(ctx, conn, reactor, std::move(sql), std::move(params),
                [held, done = std::move(done)](pg::ExecOutcome out) {
                  if (out.broken) held->MarkBroken();
                  // Back in the pool before the caller goes on: its next
                  // statement may want it.
                  *held = Lease();
                  done(std::move(out.rows));
                });
}

// Once stopped, it still runs what is queued: on a closed pool each call
// fails at once.
void Pool::laterLoop(std::stop_token stop) {
  MutexLock lock(mu_);
  for (;;) {
    later_cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !later_.empty(); });
    if (later_.empty()) return;
    auto call = std::move(later_.front());
    later_.pop_front();
    lock.unlock();
    RunGuarded("store-wait", call);
    lock.lock();
  }
}

void Pool::Close() {
  std::deque<IdleConn> idle;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
  }
  idle.clear();
  // No connector starts once closed_ is set, so the list holds still.
  const auto self = std::this_thread::get_id();
  maintainer_.request_stop();
  tick_.notify_all();
  for (auto& c : connectors_) c.request_stop();
  work_.notify_all();
  later_thread_.request_stop();
  later_cv_.notify_all();
  if (maintainer_.joinable() && maintainer_.get_id() != self) maintainer_.join();
  for (auto& c : connectors_) {
    if (c.joinable() && c.get_id() != self) c.join();
  }
  if (later_thread_.joinable() && later_thread_.get_id() != self) later_thread_.join();
  MutexLock lock(mu_);
  total_ -= queued_;
  opening_ -= queued_;
  queued_ = 0;
  for (Waiter* w : queue_) w->wake.notify_one();
}

Pool::Stats Pool::GetStats() const {
  MutexLock lock(mu_);
  return {total_, static_cast<int>(idle_.size()), opening_, static_cast<int>(queue_.size()), connects_, failures_};
}

void Pool::RunHealthCheckNow() {
  std::vector<pg::ConnPtr> retire;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    const Instant t = now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool dead = !idleConnAlive(it->conn.get());
      const bool old = olderThan(it->created, t, settings_.max_lifetime);
      const bool unused = olderThan(it->idle_since, t, settings_.max_idle) && total_ > settings_.min_conns;
      if (dead || old || unused) {
        retire.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
    // Top up to the minimum in the background.
    while (total_ < settings_.min_conns) requestConnect();
  }
}

void Pool::maintainLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunHealthCheckNow();
    MutexLock lock(mu_);
    tick_.wait_for(lock, stop, settings_.health_check_period, [] { return false; });
  }
}

}  // namespace pellomar::db
