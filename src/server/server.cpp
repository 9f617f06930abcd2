#include "server/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/mutex.h"
#include "common/reactor.h"
#include "common/strings.h"
#include "common/thread.h"
#include "server/asio.h"
#include "server/loop_waits.h"
#include "server/worker_pool.h"

namespace pellomar::server {

namespace bhttp = beast::http;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

class Session;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

int poolSize(int asked) {
  if (asked > 0) return asked;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // One per core: more threads on the one io_context cost more in wake-ups
  // than they gained (16 threads on 8 cores served 13,000-19,000 requests a
  // second, 8 served 21,000-26,000). A few extra for small machines, where
  // a handler that waits (the first load) would otherwise hold half the pool.
  return std::max(4, cores);
}

int workerCount(int asked) {
  if (asked > 0) return asked;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Handlers mostly wait (the store, bcrypt on a busy core, a webhook that
  // takes its time) rather than compute: several per core keep the cores
  // busy while some wait, and the bound keeps threads and the store pool's
  // queue (20 connections) in check. Eight: a push waits for its batch
  // without a connection, and with four per core the pushes' waits, not the
  // store, set the route's rate. A floor for small machines, where a few
  // slow webhooks would otherwise take the whole pool.
  return std::max(16, 8 * cores);
}

// A request's journey from the I/O thread to a worker and back. Every move
// but the two with no loser is a compare-exchange: the side that wins
// answers, the side that loses leaves the answer alone.
//
//   move                    by                          thread  the loser
//   (new) -> kQueued        Session::handle             strand  -
//   kQueued -> kRunning     Session::run                worker  returns: 503 sent (dropped, abandoned)
//   kQueued -> kRunning     deferOnce, quick handler    strand  - (a store: only the strand sees the job)
//   kQueued -> kDropped     Session::queueExpired       strand  does nothing: a worker has it
//   kQueued -> kAbandoned   Session::EndOnShutdown      strand  tries kRunning -> kAbandoned next
//   kRunning -> kFinished   Session::run, it answered   worker  returns: 503 sent (abandoned)
//   kRunning -> kFinished   resumeFor's call            any     drops its answer: 503 sent
//   kRunning -> kAbandoned  Session::EndOnShutdown      strand  does nothing: the finish is on its way
//   kRunning -> kAbandoned  Session::lateExpired        strand  does nothing: the finish is on its way
//
// Once a handler has deferred, the call alone answers: should the handler
// throw afterwards, its thread moves no state and leaves the writer alone
// (the call may be writing it), and the request waits for the call or its
// deadline as if the handler had returned.
//
// Memory order: each exchange is sequentially consistent (the default). The
// winner writes the answer (the writer, Job::answer) before its exchange; the
// strand reads it only in `finish`, after the post that carries the job there.
enum JobState {
  kQueued,
  kRunning,
  kFinished,   // the answer goes out
  kDropped,    // waited too long: answered 503
  kAbandoned,  // the shut-down's grace ran out: answered 503
};

struct Job {
  ServerRequest req;
  ResponseWriter w;
  bool head = false;
  CancelFunc cancel;
  // A deferred answer's, run on the strand before the answer goes.
  ServerRequest::Answer answer;
  // The worker takes a queued job and finishes it; the session's strand
  // drops one that waited too long or that the shut-down gave up on.
  std::atomic<int> state = kQueued;
  // The handler asked Defer: set by its first ask, on the handler's thread,
  // and read there once the handler returns. Here rather than in the
  // handler's caller, so that a copy of the request outliving the call
  // finds the job, not a frame long gone.
  bool deferred = false;
};

// The exchange that ends a running job with its answer: false when another
// side (the shut-down, the deadline, the call) answered first.
bool finishRunning(Job& job) {
  int running = kRunning;
  return job.state.compare_exchange_strong(running, kFinished);
}

// A full pool: the client should come back in a moment.
void busy(ResponseWriter& w) {
  w.Set("Content-Type", "application/json");
  w.Set("Retry-After", "1");
  w.WriteHeader(503);
  w.Write("{\"error\":\"server busy\"}\n");
}

// An IPv4-mapped peer reads as the IPv4 address it carries.
std::string peerText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  HandlerFunc handler;

  // Declared before the io_context: sessions that its destruction frees
  // still find them.
  Mutex mu;
  std::condition_variable cv;  // a session went
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  std::unordered_map<std::string, int> per_address GUARDED_BY(mu);  // open connections
  std::unordered_set<std::string> uncapped;  // ServerOptions::uncapped_peers, as peers read
  // Read on every request: atomics, so that no request takes the lock.
  std::atomic<bool> stopping = false;
  // The shut-down's grace is nearly over: requests get 503 from here on.
  std::atomic<bool> answering = false;

  // Answers handed back to the I/O threads from other threads (workers, a
  // deferred answer), gathered so that a burst of them costs a few wake-ups
  // of those threads rather than one each. Before the io_context, for the
  // same reason as the sessions.
  Mutex back_mu;
  std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<Job>>> back GUARDED_BY(back_mu);
  bool draining GUARDED_BY(back_mu) = false;  // a drain is posted or runs: it takes what comes
  // Set by ~Server: an answer that comes later is dropped where it comes.
  bool back_closed GUARDED_BY(back_mu) = false;

  std::unique_ptr<WorkerPool> pool;
  // The 503 "server busy", inside ServerOptions::own_answers.
  HandlerFunc busy_answer;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand{io.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  // On the accept strand: the pause after running out of descriptors, and
  // the failures since accepting last worked.
  asio::steady_timer accept_pause{accept_strand};
  std::int64_t accept_failures = 0;
  std::int64_t unlogged_failures = 0;
  std::optional<SteadyTime> failure_logged;
  std::uint16_t port = 0;
  std::vector<std::jthread> threads;  // the I/O threads, "http-io"
  bool joined = false;
  // What quick handlers wait on (ServerRequest::reactor).
  std::shared_ptr<LoopWaits> waits = std::make_shared<LoopWaits>(io);

  explicit Impl(int n) : io(n) {}
  void accept();
  void startSession(tcp::socket sock);
  void acceptFailed(const beast::error_code& ec);
  void forget(Session* s, const std::string& peer);
  void drainAndClose();
  void stopThreads();
  void handBack(std::shared_ptr<Session> s, std::shared_ptr<Job> job);
  void drainBack();
  // A deferred answer's way back to its session.
  void resume(std::shared_ptr<Session> s, std::shared_ptr<Job> job);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()) {
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      peer_ = peerText(ep.address());
      peer_port_ = ep.port();
    }
    if (auto local = sock_.local_endpoint(ec); !ec) {
      local_ = peerText(local.address());
      local_port_ = local.port();
    }
    fd_ = sock_.native_handle();
  }

  ~Session() { srv_.forget(this, peer_); }

  const std::string& Peer() const { return peer_; }

  void Start() {
    sock_.set_option(tcp::no_delay(true));
    waitIdle();
  }

  // From Shutdown, on the session's strand: an idle connection goes now,
  // unless a request has arrived on it meanwhile.
  void CloseIfIdle() {
    if (idle_) endIdleRead();
  }

  // From Shutdown near the end of its grace, on the strand: a request that
  // has arrived and is still waiting or running is answered 503 and the
  // connection closes; an idle one closes. A request still being read gets
  // its 503 once it is in.
  void EndOnShutdown() {
    if (job_) {
      int state = kQueued;
      if (job_->state.compare_exchange_strong(state, kAbandoned)) return refuse();
      if (state == kRunning && job_->state.compare_exchange_strong(state, kAbandoned)) return refuse(true);
    }
    if (idle_) endIdleRead();
  }

  // From Shutdown at its deadline, on any thread: the running handler's
  // context ends and the peer sees the connection go. shutdown(2) leaves the
  // descriptor to the strand, which closes it.
  void Cut() {
    MutexLock lock(fd_mu_);
    // The connection first: a handler woken by its context's end must find
    // nothing left to answer on.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (request_cancel_) (*request_cancel_)();
  }

 private:
  // One deadline at a time. The timer is moved only when a deadline comes
  // earlier than the time it waits for: a request moves its connection's
  // deadline later (idle, read, write) and each move of the timer costs a
  // cancelled wait, so a busy connection's timer fires now and then, finds
  // the deadline ahead and waits again.
  void arm(SteadyTime deadline, void (Session::*on_time)() = &Session::close) {
    deadline_ = deadline;
    on_time_ = on_time;
    if (timer_waiting_ && timer_at_ <= deadline) return;
    startTimer(deadline);
  }
  void disarm() { deadline_.reset(); }
  void startTimer(SteadyTime at) {
    const std::uint64_t gen = ++timer_gen_;
    timer_at_ = at;
    timer_waiting_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (gen != self->timer_gen_) return;  // moved since
      self->timer_waiting_ = false;
      if (!ec) self->onTimer();
    });
  }
  void onTimer() {
    if (!deadline_) return;
    if (std::chrono::steady_clock::now() < *deadline_) return startTimer(*deadline_);
    deadline_.reset();
    ((*this).*on_time_)();
  }
  // A closed connection's wait must not keep the session alive.
  void stopTimer() {
    deadline_.reset();
    ++timer_gen_;
    timer_waiting_ = false;
    timer_.cancel();
  }

  void close() {
    stopTimer();
    {
      MutexLock lock(fd_mu_);
      if (fd_ < 0) return;
      beast::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
      fd_ = -1;
    }
    // The shut-down waits for connections, not for handlers it gave up on.
    srv_.forget(this, peer_);
  }

  bool stopping() const { return srv_.stopping.load(std::memory_order_acquire); }
  bool answering() const { return srv_.answering.load(std::memory_order_acquire); }

  // Bytes of a request that the server has not read yet.
  bool pending() {
    if (buf_.size() > 0) return true;
    beast::error_code ec;
    return sock_.available(ec) > 0 && !ec;
  }

  void waitIdle() {
    if (stopping()) {
      // A request that arrived before the shut-down began is still served.
      if (!pending()) return close();
      return readHeader();
    }
    if (buf_.size() > 0) return readHeader();  // a pipelined request
    // The first bytes of the next request are read here, and a header that
    // came whole in them is parsed at once: no further wait or hand-off.
    idle_ = true;
    arm(std::chrono::steady_clock::now() + srv_.options.idle_timeout.Chrono());
    sock_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code, std::size_t n) {
      self->idle_ = false;
      self->buf_.commit(n);
      if (n == 0) return self->close();
      self->readHeader();
    });
  }

  // An idle connection goes at the shut-down, unless its request came in
  // meanwhile: the read ends, and a read that had its bytes already still
  // serves them.
  void endIdleRead() {
    beast::error_code ec;
    sock_.cancel(ec);
  }

  void readHeader() {
    idle_ = false;
    arm(std::chrono::steady_clock::now() + srv_.options.read_timeout.Chrono());
    parser_.emplace();
    parser_->header_limit(srv_.options.header_limit);
    parser_->body_limit(srv_.options.body_limit);
    beast::error_code ec;
    while (buf_.size() > 0 && !parser_->is_header_done()) {
      const std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec || parser_->is_header_done()) return onHeader(ec);
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code rec, std::size_t) { self->onHeader(rec); });
  }
  static constexpr std::size_t kFirstRead = 8 * 1024;

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return answerAndClose(431, "431 Request Header Fields Too Large");
    if ((!ec || ec == bhttp::error::body_limit) && (unframed() || hostless())) {
      return answerAndClose(400, "400 Bad Request");
    }
    if (ec == bhttp::error::body_limit) {
      header_done_ = std::chrono::steady_clock::now();
      too_large_ = true;
      return handle();
    }
    if (ec) {
      if (isParseError(ec)) return answerAndClose(400, "400 Bad Request");
      return close();
    }
    header_done_ = std::chrono::steady_clock::now();
    if (parser_->is_done()) return handle();
    // libcurl sends this for large bodies and otherwise waits a second. An
    // HTTP/1.0 client knows no interim answer.
    if (parser_->get().version() >= 11 &&
        EqualFold(std::string_view(parser_->get()[bhttp::field::expect]), "100-continue")) {
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) {
        self->too_large_ = true;
        return self->handle();
      }
      if (ec) {
        if (isParseError(ec)) return self->answerAndClose(400, "400 Bad Request");
        return self->close();
      }
      self->handle();
    });
  }

  // A request with a transfer coding whose last one is not chunked has no
  // length to read it by (RFC 9112 6.3): the parser would take it as
  // bodiless and its body as the next request, one that a proxy in front
  // never saw. Beast keeps each field's name as a number: no text compared.
  bool unframed() const {
    if (parser_->chunked()) return false;
    for (const auto& f : parser_->get()) {
      if (f.name() == bhttp::field::transfer_encoding) return true;
    }
    return false;
  }

  // An HTTP/1.1 request names its host (RFC 9112 3.2); HTTP/1.0 need not.
  bool hostless() const {
    const auto& msg = parser_->get();
    return msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end();
  }

  static bool isParseError(const beast::error_code& ec) {
    return ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  // Hands the request to a worker; the answer comes back to the strand.
  void handle() {
    disarm();
    auto& msg = parser_->get();
    auto job = std::make_shared<Job>();
    ServerRequest& req = job->req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.peer = peer_;
    req.peer_port = peer_port_;
    req.local = local_;
    req.local_port = local_port_;
    req.SetConnectionMemo(memo_);
    // What the request holds while it waits for a worker.
    std::size_t holds = msg.body().size() + req.target.size();
    for (const auto& h : req.headers) holds += h.name.size() + h.value.size();
    close_after_ = too_large_ || !msg.keep_alive();
    // An HTTP/1.0 connection stays open only when the answer says so.
    say_keep_alive_ = msg.version() < 11;
    unread_ = too_large_;
    if (too_large_) {
      req.MarkBodyTooLarge();
    } else {
      req.SetBody(std::move(msg.body()));
    }
    job->head = msg.method() == bhttp::verb::head;
    req.received = std::chrono::steady_clock::now();
    // Not a child of a server-wide context: that one's lock would be taken by
    // every request. The shut-down ends a request through its session (Cut).
    auto [ctx, cancel] = WithDeadline(Context::Background(), req.received + srv_.options.request_timeout.Chrono());
    req.ctx = ctx;
    job->cancel = cancel;
    if (answering()) {
      job_ = job;
      return refuse();
    }
    if (srv_.options.runs_inline && srv_.options.runs_inline(req)) return runInline(job);
    {
      MutexLock lock(fd_mu_);
      request_cancel_ = cancel;
    }
    job_ = job;
    watchPeer(cancel);
    switch (srv_.pool->TrySubmit([self = shared_from_this(), job] { self->run(job); }, holds)) {
      case WorkerPool::Admit::kRefused: return refuse();
      case WorkerPool::Admit::kWaiting:
        return arm(req.received + srv_.options.queue_timeout.Chrono(), &Session::queueExpired);
      case WorkerPool::Admit::kTaken: return;
    }
  }

  // On a worker. A handler that defers gives the worker back when it
  // returns: its answer comes when its call does, or as a 503 at the
  // request's deadline.
  void run(const std::shared_ptr<Job>& job) {
    int queued = kQueued;
    if (!job->state.compare_exchange_strong(queued, kRunning)) return;
    job->req.SetDefer(deferOnce(job, false));
    callHandler(*job);
    job->req.SetDefer(nullptr);
    if (job->deferred) {
      asio::post(Executor(), [job, self = shared_from_this()] {
        // Unless answered already.
        if (self->job_ != job) return;
        self->arm(job->req.received + self->srv_.options.request_timeout.Chrono(), &Session::lateExpired);
      });
      return;
    }
    job->cancel();
    if (!finishRunning(*job)) return;  // answered by the shut-down
    srv_.handBack(shared_from_this(), job);
  }

  // The request's Defer while its handler runs: the first ask alone gets
  // the call that ends it, and Job::deferred notes it. A quick handler's job
  // starts running then; a worker's job runs already.
  std::function<ServerRequest::Resume()> deferOnce(const std::shared_ptr<Job>& job, bool mark_running) {
    return [job, mark_running, self = shared_from_this()]() -> ServerRequest::Resume {
      if (job->deferred) return nullptr;
      job->deferred = true;
      if (mark_running) job->state = kRunning;
      return self->resumeFor(job);
    };
  }

  // The call that ends a deferred request, from any thread. It holds the
  // server, not only the session: an answer may come after ~Server (from the
  // store pool's thread), and must find the server to drop it.
  ServerRequest::Resume resumeFor(const std::shared_ptr<Job>& job) {
    return [job, self = shared_from_this(), srv = srv_.shared_from_this()](ServerRequest::Answer answer) {
      // Before the state changes: the strand reads it only after that.
      job->answer = std::move(answer);
      if (!finishRunning(*job)) return;  // answered already
      srv->resume(self, job);
    };
  }

  // A handler that never blocks, on the strand: no hand-off either way, and
  // no watch for a hang-up, which it would not wait long enough to see.
  // A handler that defers (ServerRequest::Defer) leaves the request running
  // until its call comes, as if a worker had it.
  void runInline(const std::shared_ptr<Job>& job) {
    job->req.reactor = srv_.waits.get();
    job->req.SetDefer(deferOnce(job, true));
    callHandler(*job);
    job->req.SetDefer(nullptr);
    // Deferred, returned or threw: the call answers, now or later.
    if (job->deferred) return awaitCall(job);
    job->cancel();
    if (stopping()) close_after_ = true;
    write(job->w, job->head, header_done_ + srv_.options.write_timeout.Chrono());
  }

  // A quick handler's deferred request, left to its call: the call may have
  // come already, and its finish is then queued behind us on the strand.
  void awaitCall(const std::shared_ptr<Job>& job) {
    job_ = job;
    arm(job->req.received + srv_.options.request_timeout.Chrono(), &Session::lateExpired);
  }

  // A deferred answer that did not come by the request's deadline.
  void lateExpired() {
    if (!job_) return;
    int running = kRunning;
    if (job_->state.compare_exchange_strong(running, kAbandoned)) refuse(true);
  }

  // A handler that throws answers 500, unless it deferred first: the writer
  // is then the call's, and so is the answer.
  void callHandler(Job& job) {
    try {
      srv_.handler(job.w, job.req);
      return;
    } catch (const std::exception& e) {
      log::Error("request handler failed", {{"error", e.what()}, {"path", job.req.path}});
    } catch (...) {
      log::Error("request handler failed", {{"error", "unknown exception"}, {"path", job.req.path}});
    }
    if (!job.deferred) internalError(job.w);
  }

 public:
  // Back on the strand with the handler's answer (Impl::drainBack).
  void finish(const Job* j) {
    if (job_.get() != j) return;  // answered already
    const auto job = std::move(job_);
    job->cancel();
    endRequest();
    if (job->answer) {
      try {
        job->answer(job->w);
      } catch (const std::exception& e) {
        log::Error("request handler failed", {{"error", e.what()}, {"path", job->req.path}});
        internalError(job->w);
      } catch (...) {
        log::Error("request handler failed", {{"error", "unknown exception"}, {"path", job->req.path}});
        internalError(job->w);
      }
    }
    write(job->w, job->head, header_done_ + srv_.options.write_timeout.Chrono());
  }

 private:
  // The request waited too long for a worker.
  void queueExpired() {
    if (!job_) return;
    int queued = kQueued;
    if (job_->state.compare_exchange_strong(queued, kDropped)) refuse();
  }

  // Answers 503 for a request no worker took, or one given up on (`ran`: a
  // handler had it, and what it started may still read it).
  void refuse(bool ran = false) {
    const auto job = std::move(job_);
    job->cancel();
    endRequest();
    ResponseWriter w;
    if (!srv_.options.own_answers) {
      busy(w);
    } else {
      // The middlewares' own request, never the one a handler may still read.
      ServerRequest req;
      ServerRequest& from = job->req;
      req.method = ran ? from.method : std::move(from.method);
      req.target = ran ? from.target : std::move(from.target);
      req.path = ran ? from.path : std::move(from.path);
      req.query = ran ? from.query : std::move(from.query);
      req.headers = ran ? from.headers : std::move(from.headers);
      req.peer = peer_;
      req.peer_port = peer_port_;
      req.local = local_;
      req.local_port = local_port_;
      req.received = from.received;
      req.SetConnectionMemo(memo_);
      try {
        srv_.busy_answer(w, req);
      } catch (const std::exception& e) {
        log::Error("request handler failed", {{"error", e.what()}, {"path", req.path}});
        w.Reset();
        busy(w);
      } catch (...) {
        log::Error("request handler failed", {{"error", "unknown exception"}, {"path", req.path}});
        w.Reset();
        busy(w);
      }
    }
    write(w, job->head, header_done_ + srv_.options.write_timeout.Chrono());
  }

  void endRequest() {
    {
      MutexLock lock(fd_mu_);
      request_cancel_.reset();
      if (fd_ >= 0 && std::exchange(watching_, false)) {
        beast::error_code ec;
        sock_.cancel(ec);  // ends the peer watch
      }
    }
    if (stopping()) close_after_ = true;
  }

  // While the handler runs, a peer that hangs up ends the request's context.
  // The wait completes off the strand and touches only the cancel function.
  void watchPeer(const CancelFunc& cancel) {
    // fd_ itself, which only the strand changes (close).
    const int fd = sock_.native_handle();
    watching_ = true;
    sock_.async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(srv_.io.get_executor(), [cancel, fd, self = shared_from_this()](beast::error_code ec) {
          if (ec) return;
          char c;
          const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel();
        }));
  }

  static void internalError(ResponseWriter& w) {
    w.Reset();
    w.Set("Content-Type", "application/json");
    w.WriteHeader(500);
    w.Write("{\"error\":\"internal error\"}\n");
  }

  void answerAndClose(int status, std::string_view text) {
    close_after_ = true;
    unread_ = true;
    header_done_ = std::chrono::steady_clock::now();
    ResponseWriter w;
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(text);
    write(w, false, header_done_ + srv_.options.write_timeout.Chrono());
  }

  static bool bodiless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

  // The header block, written as Beast's serializer wrote it (status line,
  // the handler's fields in order, then Content-Type when none was set,
  // "Connection: close", Content-Length), into a buffer the connection
  // keeps: no field container to build and free per answer.
  void headerBlock(const ResponseWriter& w, bool has_body, std::optional<std::uint64_t> length) {
    const int status = w.Status();
    head_out_.clear();
    head_out_.append("HTTP/1.1 ");
    head_out_.append(std::to_string(status));
    head_out_.push_back(' ');
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    head_out_.append(reason.data(), reason.size());
    head_out_.append("\r\n");
    bool has_type = false;
    for (const http::Header& h : w.Headers()) {
      if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Connection") ||
          EqualFold(h.name, "Transfer-Encoding")) {
        continue;
      }
      has_type = has_type || EqualFold(h.name, "Content-Type");
      head_out_.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (!has_type && !bodiless(status) && has_body) head_out_.append("Content-Type: text/plain; charset=utf-8\r\n");
    if (close_after_) {
      head_out_.append("Connection: close\r\n");
    } else if (say_keep_alive_) {
      head_out_.append("Connection: keep-alive\r\n");
    }
    if (length) head_out_.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    head_out_.append("\r\n");
  }

  void write(ResponseWriter& w, bool head, SteadyTime deadline) {
    if (w.File() && !bodiless(w.Status())) return writeFile(w, w.File(), head, deadline);
    const bool none = bodiless(w.Status());
    headerBlock(w, !w.BodyText().empty(), none ? std::nullopt : std::optional<std::uint64_t>(w.BodyText().size()));
    if (none || head) {
      body_out_.clear();
    } else {
      shared_out_ = w.TakeBody(body_out_);
    }
    arm(deadline);
    const std::array<asio::const_buffer, 2> out = {
        asio::buffer(head_out_),
        shared_out_ ? asio::const_buffer(asio::buffer(*shared_out_)) : asio::const_buffer(asio::buffer(body_out_))};
    asio::async_write(sock_, out, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->body_out_.clear();
      self->shared_out_.reset();
      if (ec) return self->close();
      self->written();
    });
  }

  // A file body goes out a chunk at a time through one buffer of the
  // connection's: read on a worker, written here, then the next.
  void writeFile(const ResponseWriter& w, std::shared_ptr<const FileBody> file, bool head, SteadyTime deadline) {
    headerBlock(w, file->Length() > 0, static_cast<std::uint64_t>(file->Length()));
    arm(deadline);
    asio::async_write(sock_, asio::buffer(head_out_),
                      [self = shared_from_this(), file, head](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (head || file->Length() == 0) return self->written();
                        self->readChunk(file, file->Offset(), file->Length());
                      });
  }

  void readChunk(std::shared_ptr<const FileBody> file, std::int64_t off, std::int64_t left) {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    srv_.pool->Submit([self = shared_from_this(), file = std::move(file), off, left]() mutable {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
      ssize_t n = 0;
      do {
        n = ::pread(file->Fd(), self->chunk_.get(), want, off);
      } while (n < 0 && errno == EINTR);
      auto strand = self->Executor();
      asio::post(strand, [self = std::move(self), file = std::move(file), off, left, n] {
        self->sendChunk(file, off, left, n);
      });
    });
  }

  void sendChunk(std::shared_ptr<const FileBody> file, std::int64_t off, std::int64_t left, ssize_t n) {
    // The file shrank or failed: the peer sees the answer cut short.
    if (n <= 0) return close();
    asio::async_write(
        sock_, asio::buffer(chunk_.get(), static_cast<std::size_t>(n)),
        [self = shared_from_this(), file = std::move(file), off, left, n](beast::error_code ec, std::size_t) mutable {
          if (ec) return self->close();
          if (left == n) {
            self->chunk_.reset();
            return self->written();
          }
          self->readChunk(std::move(file), off + n, left - n);
        });
  }
  static constexpr std::int64_t kChunk = 64 * 1024;

  // After a whole answer.
  void written() {
    // A request sent after one whose answer closes the connection would
    // otherwise turn the close into a reset that loses the answer.
    if (close_after_) return (unread_ || pending()) ? lingerClose() : close();
    disarm();
    waitIdle();
  }

  // After answering a request whose rest was never read: our side's end goes
  // out, then what the peer still sends is read and dropped (for a few
  // seconds and a few megabytes at most). Closing with unread input would
  // reset the connection, and the peer, still sending, would lose the answer.
  void lingerClose() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(std::chrono::steady_clock::now() + kLingerTime);
    drain_.resize(std::size_t{16} * 1024);
    drain(0);
  }
  void drain(std::size_t seen) {
    sock_.async_read_some(asio::buffer(drain_), [self = shared_from_this(), seen](beast::error_code ec, std::size_t n) {
      if (ec || seen + n > kLingerBytes) return self->close();
      self->drain(seen + n);
    });
  }
  static constexpr auto kLingerTime = std::chrono::seconds(2);
  static constexpr std::size_t kLingerBytes = 16 << 20;

  Server::Impl& srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  std::optional<SteadyTime> deadline_;
  void (Session::*on_time_)() = &Session::close;
  SteadyTime timer_at_;
  bool timer_waiting_ = false;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // What handlers keep for this connection's requests.
  const std::shared_ptr<ConnectionMemo> memo_ = std::make_shared<ConnectionMemo>();
  std::string peer_;
  std::uint16_t peer_port_ = 0;
  std::string local_;
  std::uint16_t local_port_ = 0;
  SteadyTime header_done_;
  bool too_large_ = false;
  bool unread_ = false;  // the request's rest is still on the wire
  std::vector<char> drain_;
  std::unique_ptr<char[]> chunk_;  // a file answer's read buffer
  std::string head_out_;           // an answer's header block, kept for the next
  std::string body_out_;
  std::shared_ptr<const std::string> shared_out_;  // a body kept for many answers
  bool close_after_ = false;
  bool say_keep_alive_ = false;  // an HTTP/1.0 request kept open
  std::atomic<bool> idle_ = false;
  std::shared_ptr<Job> job_;  // the request a worker has or will take

  bool watching_ = false;  // a peer watch waits on the socket
  Mutex fd_mu_;            // guards fd_ and request_cancel_ against Cut
  int fd_ GUARDED_BY(fd_mu_) = -1;
  std::optional<CancelFunc> request_cancel_ GUARDED_BY(fd_mu_);

 public:
  using Strand = decltype(sock_.get_executor());
  Strand Executor() { return sock_.get_executor(); }
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      return acceptFailed(ec);
    }
    if (accept_failures > 0) {
      log::Info("accepting connections again", {{"failures", accept_failures}});
      accept_failures = 0;
      unlogged_failures = 0;
      failure_logged.reset();
    }
    // Even when the shut-down has begun: its request may be in already.
    startSession(std::move(sock));
    if (acceptor.is_open()) accept();
  });
}

// Once a second at most, with the count since the last line: a flood of
// failures must not become a flood of log lines.
void Server::Impl::acceptFailed(const beast::error_code& ec) {
  ++accept_failures;
  ++unlogged_failures;
  const auto now = std::chrono::steady_clock::now();
  if (!failure_logged || now - *failure_logged >= std::chrono::seconds(1)) {
    log::Warn("accepting a connection failed", {{"error", ec.message()}, {"failures", unlogged_failures}});
    unlogged_failures = 0;
    failure_logged = now;
  }
  const bool out_of_room = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
  if (!out_of_room) return accept();
  // The connection stays queued in the kernel, so accepting again at once
  // would fail again at once, a busy loop; a pause lets descriptors free up.
  accept_pause.expires_after(std::chrono::milliseconds(100));
  accept_pause.async_wait([this](beast::error_code wec) {
    if (wec || !acceptor.is_open()) return;
    accept();
  });
}

// A client address over its cap has its new connection closed at once.
void Server::Impl::startSession(tcp::socket sock) {
  auto s = std::make_shared<Session>(*this, std::move(sock));
  const std::string& peer = s->Peer();
  const bool capped = uncapped.empty() || !uncapped.contains(peer.substr(0, peer.find('%')));
  {
    MutexLock lock(mu);
    if (capped) {
      int& open = per_address[peer];
      if (open >= options.max_connections_per_address) {
        if (open == 0) per_address.erase(peer);
        return;
      }
      ++open;
    }
    sessions.emplace(s.get(), s);
  }
  asio::dispatch(s->Executor(), [s] { s->Start(); });
}

void Server::Impl::forget(Session* s, const std::string& peer) {
  MutexLock lock(mu);
  if (sessions.erase(s) == 0) return;
  if (auto it = per_address.find(peer); it != per_address.end() && --it->second <= 0) per_address.erase(it);
  cv.notify_all();
}

// On the accept strand, at the shut-down: the connections the kernel has
// completed but we have not accepted yet are taken too (closing the
// listener would reset them, requests and all), then the listener closes.
void Server::Impl::drainAndClose() {
  accept_pause.cancel();
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    tcp::socket sock(asio::make_strand(io));
    acceptor.accept(sock, ec);
    if (!ec) startSession(std::move(sock));
  }
  acceptor.close(ec);
}

// An answer that comes on an I/O thread (a store read that ended there) goes
// straight to its session's strand, behind what this thread runs now: no
// list, no post, no other thread to wake.
void Server::Impl::resume(std::shared_ptr<Session> s, std::shared_ptr<Job> job) {
  if (!io.get_executor().running_in_this_thread()) return handBack(std::move(s), std::move(job));
  auto strand = s->Executor();
  asio::defer(strand, [s = std::move(s), job = std::move(job)] { s->finish(job.get()); });
}

void Server::Impl::handBack(std::shared_ptr<Session> s, std::shared_ptr<Job> job) {
  bool post = false;
  {
    MutexLock lock(back_mu);
    if (back_closed) return;  // the pair goes here, while the io_context lives
    back.emplace_back(std::move(s), std::move(job));
    post = !std::exchange(draining, true);
  }
  // Those that come while a drain waits for a thread or runs ride along.
  if (post) asio::post(io, [this] { drainBack(); });
}

namespace {

// On an I/O thread: a session's strand that is idle, as it is while its
// request is away, runs the answer here and now.
void finishAll(std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<Job>>>& part) {
  for (auto& [s, job] : part) {
    auto strand = s->Executor();
    asio::dispatch(strand, [s = std::move(s), job = std::move(job)] { s->finish(job.get()); });
  }
}

// Answers a drain writes itself; the rest go to other I/O threads, so that a
// large batch (a health ping's waiters) is written in parallel.
constexpr std::size_t kBackChunk = 8;

}  // namespace

// Until nothing is left, for a few rounds at most: then it goes behind the
// thread's other work.
void Server::Impl::drainBack() {
  std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<Job>>> items;
  for (int round = 0; round < 4; ++round) {
    {
      MutexLock lock(back_mu);
      items.swap(back);
      if (items.empty()) {
        draining = false;
        return;
      }
    }
    for (std::size_t at = kBackChunk; at < items.size(); at += kBackChunk) {
      const auto from = items.begin() + static_cast<std::ptrdiff_t>(at);
      const auto to = items.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBackChunk, items.size()));
      std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<Job>>> part(std::make_move_iterator(from),
                                                                                  std::make_move_iterator(to));
      asio::post(io, [part = std::move(part)]() mutable { finishAll(part); });
    }
    items.resize(std::min(items.size(), kBackChunk));
    finishAll(items);
    items.clear();
  }
  asio::post(io, [this] { drainBack(); });
}

void Server::Impl::stopThreads() {
  if (joined) return;
  joined = true;
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, HandlerFunc handler) {
  auto impl = std::make_shared<Impl>(poolSize(options.threads));
  impl->pool = std::make_unique<WorkerPool>(workerCount(options.workers), options.queue_limit, options.queue_bytes);
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->busy_answer = [](ResponseWriter& w, ServerRequest&) { busy(w); };
  if (impl->options.own_answers) impl->busy_answer = impl->options.own_answers(std::move(impl->busy_answer));
  const auto& o = impl->options;
  beast::error_code ec;
  for (const auto& p : o.uncapped_peers) {
    const std::string text = p.substr(0, p.find('%'));
    const auto addr = asio::ip::make_address(text, ec);
    if (ec) return Fail(Error(sprintf("uncapped peer %s: invalid address", text), ErrorKind::kInvalidInput));
    impl->uncapped.insert(peerText(addr));
  }
  tcp::endpoint ep;
  if (o.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), o.port);
  } else {
    auto addr = asio::ip::make_address(o.host, ec);
    if (ec) return Fail(Error(sprintf("listen tcp %s:%d: invalid address", o.host, o.port), ErrorKind::kInvalidInput));
    ep = tcp::endpoint(addr, o.port);
  }
  auto& a = impl->acceptor;
  const auto failed = [&](std::string_view step) {
    return Fail(Error(sprintf("listen tcp %s:%d: %s: %s", o.host, o.port, step, ec.message())));
  };
  a.open(ep.protocol(), ec);
  if (ec) return failed("open");
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  // Every interface means IPv4 as well.
  if (o.host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (ec) return failed("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  impl->port = a.local_endpoint(ec).port();

  impl->work.emplace(impl->io.get_executor());
  asio::dispatch(impl->accept_strand, [p = impl.get()] { p->accept(); });
  const int n = poolSize(impl->options.threads);
  for (int i = 0; i < n; ++i) {
    impl->threads.push_back(StartThread("http-io", [p = impl.get()] {
      for (;;) {
        try {
          p->io.run();
          return;
        } catch (const std::exception& e) {
          log::Error("server thread failed", {{"error", e.what()}});
        }
      }
    }));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->port; }

namespace {

// The last part of the grace, kept for the 503s of what is still waiting or
// running.
Duration answerReserve(Duration grace) {
  return std::min<Duration>(std::chrono::seconds(1), Duration(grace.Nanoseconds() / 4));
}

}  // namespace

void Server::Shutdown(Duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline.Chrono();
  const auto answer_at = until - answerReserve(deadline).Chrono();
  const auto live = [this] {
    std::vector<std::shared_ptr<Session>> out;
    MutexLock lock(impl_->mu);
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  };
  const auto waitEmpty = [this](std::chrono::steady_clock::time_point t) {
    MutexLock lock(impl_->mu);
    return impl_->cv.wait_until(lock, t, [&]() REQUIRES(impl_->mu) { return impl_->sessions.empty(); });
  };
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  // Closed before Shutdown goes on: a connection made after it returns is refused.
  std::promise<void> closed;
  asio::post(impl_->accept_strand, [p = impl_.get(), &closed] {
    p->drainAndClose();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& s : live()) asio::post(s->Executor(), [s] { s->CloseIfIdle(); });
  if (waitEmpty(answer_at)) return;

  {
    MutexLock lock(impl_->mu);
    impl_->answering = true;
  }
  for (auto& s : live()) asio::post(s->Executor(), [s] { s->EndOnShutdown(); });
  if (waitEmpty(until)) return;

  // The connections before the contexts: a handler woken by its context's
  // end must find nothing left to answer on.
  for (auto& s : live()) s->Cut();
}

Server::~Server() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(impl_->mu);
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Cut();
  live.clear();
  // The sockets' threads before the workers: a write that completes may still
  // hand a file's next chunk to the pool. A handler's answer then goes nowhere.
  impl_->stopThreads();
  impl_->pool.reset();
  // A handler that answers what it still holds as it goes (a health ping's
  // waiters) hands them to the stopped io_context, which drops them.
  impl_->handler = nullptr;
  // Answers handed back that no drain took hold their sessions, whose timers
  // must go while the io_context still lives; so do those that come later,
  // from the waits ended here or from other threads.
  std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<Job>>> left;
  {
    MutexLock lock(impl_->back_mu);
    left.swap(impl_->back);
    impl_->back_closed = true;
  }
  left.clear();
  impl_->waits->Close();
}

}  // namespace pellomar::server
