#include "db/pool.h"

#include <poll.h>

#include <vector>

namespace pellomar::db {

namespace {

// An idle connection has nothing to say: anything readable is most likely
// the server ending the session (an error message, then the end of the
// stream), so such a connection is dropped rather than trusted.
bool idleConnAlive(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

Pool::Pool(pg::ConnSettings conn, PoolSettings settings)
    : conn_settings_(std::move(conn)), settings_(settings) {
  maintainer_ = std::jthread([this](std::stop_token stop) { run(stop); });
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
  std::unique_lock lock(mu_);
  while (true) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (closed_) return Fail(Error("closed pool", ErrorKind::kUnavailable));
    if (!idle_.empty()) {
      IdleConn c = std::move(idle_.back());
      idle_.pop_back();
      const bool expired = Clock::now() - c.created >= settings_.max_lifetime;
      lock.unlock();
      // A session the server ended while idle is dropped here, not handed out.
      const bool alive =
          !expired && idleConnAlive(c.conn.get()) && PQtransactionStatus(c.conn.get()) == PQTRANS_IDLE;
      if (alive) {
        Lease l;
        l.pool_ = this;
        l.conn_ = std::move(c.conn);
        l.created_ = c.created;
        return l;
      }
      c.conn.reset();
      lock.lock();
      --total_;
      continue;
    }
    if (total_ < settings_.max_conns) {
      ++total_;
      lock.unlock();
      auto conn = pg::Connect(ctx, conn_settings_);
      if (!conn) {
        lock.lock();
        --total_;
        freed_.notify_one();
        return Fail(conn.error());
      }
      Lease l;
      l.pool_ = this;
      l.conn_ = std::move(*conn);
      l.created_ = Clock::now();
      return l;
    }
    // Short waits, so that the end of ctx is noticed without a notifier.
    freed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Pool::giveBack(pg::ConnPtr conn, Clock::time_point created, bool broken) {
  const auto now = Clock::now();
  const bool reusable = !broken && PQstatus(conn.get()) == CONNECTION_OK &&
                        PQtransactionStatus(conn.get()) == PQTRANS_IDLE && now - created < settings_.max_lifetime;
  std::unique_lock lock(mu_);
  if (reusable && !closed_) {
    idle_.push_back({std::move(conn), created, now});
    lock.unlock();
  } else {
    --total_;
    lock.unlock();
    conn.reset();
  }
  freed_.notify_one();
}

Result<pg::Rows> Pool::Exec(const Context& ctx, std::string_view sql, const pg::Params& params) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto out = pg::Exec(ctx, lease->get(), sql, params);
  if (out.broken) lease->MarkBroken();
  return std::move(out.rows);
}

void Pool::Close() {
  std::deque<IdleConn> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
  }
  maintainer_.request_stop();
  tick_.notify_all();
  if (maintainer_.joinable() && maintainer_.get_id() != std::this_thread::get_id()) maintainer_.join();
  freed_.notify_all();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return {total_, static_cast<int>(idle_.size())};
}

void Pool::maintain(std::stop_token stop) {
  std::vector<pg::ConnPtr> retire;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool dead = !idleConnAlive(it->conn.get());
      const bool old = now - it->created >= settings_.max_lifetime;
      const bool unused = now - it->idle_since >= settings_.max_idle && total_ > settings_.min_conns;
      if (dead || old || unused) {
        retire.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
  }
  retire.clear();
  // Top up to the minimum, one connection at a time.
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || total_ >= settings_.min_conns) return;
      ++total_;
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    auto conn = pg::Connect(ctx, conn_settings_);
    cancel();
    std::unique_lock lock(mu_);
    if (!conn || closed_) {
      --total_;
      return;  // tried again at the next check
    }
    const auto now = Clock::now();
    idle_.push_back({std::move(*conn), now, now});
    lock.unlock();
    freed_.notify_one();
  }
}

void Pool::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    maintain(stop);
    std::unique_lock lock(mu_);
    tick_.wait_for(lock, stop, settings_.health_check_period, [] { return false; });
  }
}

}  // namespace pellomar::db
