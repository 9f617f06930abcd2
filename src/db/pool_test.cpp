// The handle and the pool against the real server: opening, ping, the end of
// a context, broken connections, waiting for a free connection, notices,
// retirement, and the tracing spans.
#include "db/pool.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <ranges>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/strings.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/loopback.h"
#include "common/testing/poll_reactor.h"
#include "common/testing/wait_until.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using pellomar::testing::ListenOnLoopback;
using pellomar::testing::LoopbackAddress;
using testing::StoreTest;

class PoolTest : public StoreTest {
 protected:
  std::unique_ptr<DB> open(PoolSettings p, std::shared_ptr<Tracer> tracer = nullptr) {
    DBOptions o;
    o.pool = std::move(p);
    o.tracer = std::move(tracer);
    auto d = DB::NewDB(ctx(), database().ConnString(), o);
    EXPECT_OK(d);
    return d ? std::move(*d) : nullptr;
  }

  static int backendPID(Pool& pool) {
    auto lease = pool.Acquire(Context::Background());
    return lease ? PQbackendPID(lease->get()) : 0;
  }

  static int serverPort() {
    auto settings = pg::ParseConnString(database().ConnString());
    if (!settings) return 0;
    for (const auto& [k, v] : settings->options) {
      if (k == "port") return std::stoi(v);
    }
    return 5432;
  }

  // Statements still running on the server that match the text.
  static std::int64_t running(std::string_view like) {
    auto r = db().GetPool().Exec(ctx(),
                                 "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 "
                                 "AND pid <> pg_backend_pid()",
                                 pg::Params().Text(like));
    if (!r) return -1;
    return r->Int(0, 0).value_or(-1);
  }
};

struct RecordedSpan {
  std::string operation;
  std::vector<SpanTag> tags;
  const Span* parent = nullptr;
  const Span* self = nullptr;
  bool finished = false;
};

class FakeTracer final : public Tracer {
 public:
  class FakeSpan final : public Span {
   public:
    FakeSpan(FakeTracer* t, std::size_t i) : t_(t), i_(i) {}
    void Finish() override {
      std::lock_guard lock(t_->mu);
      t_->spans[i_].finished = true;
    }

   private:
    FakeTracer* t_;
    std::size_t i_;
  };

  std::shared_ptr<Span> StartSpan(std::string_view operation, const Span* parent,
                                  std::span<const SpanTag> tags) override {
    std::lock_guard lock(mu);
    auto s = std::make_shared<FakeSpan>(this, spans.size());
    spans.push_back({std::string(operation), {tags.begin(), tags.end()}, parent, s.get(), false});
    return s;
  }

  std::string tag(std::size_t i, std::string_view key) {
    for (const auto& t : spans[i].tags) {
      if (t.key == key) return t.value;
    }
    return "";
  }

  std::mutex mu;
  std::vector<RecordedSpan> spans;
};

TEST_F(PoolTest, NewDBReportsItsStepsWithoutTheConnectionString) {
  log::ScopedCapture logs;
  auto bad = DB::NewDB(ctx(), "postgresql://u:topsecret@127.0.0.1:1/db?nonsense=topsecret");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasPrefix(bad.error().Message(), "parsing database URL: ")) << bad.error().Message();
  EXPECT_FALSE(Contains(bad.error().Message(), "topsecret"));

  // Port 1 on loopback refuses connections.
  auto refused = DB::NewDB(ctx(), "postgresql://u:topsecret@127.0.0.1:1/db?connect_timeout=5");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(HasPrefix(refused.error().Message(), "pinging database: ")) << refused.error().Message();
  EXPECT_FALSE(Contains(refused.error().Message(), "topsecret"));
  EXPECT_TRUE(logs.Handler().Find("connected to database").empty());
  // A password that ends up where libpq echoes the text (here the host name).
  auto echoed = DB::NewDB(ctx(), "host=topsecret.invalid password=topsecret.invalid connect_timeout=5");
  ASSERT_FALSE(echoed.has_value());
  EXPECT_FALSE(Contains(echoed.error().Message(), "topsecret")) << echoed.error().Message();

  auto good = open({});
  ASSERT_TRUE(good);
  EXPECT_EQ(logs.Handler().Find("connected to database").size(), 1u);
  ASSERT_OK(good->Ping(ctx()));
}

TEST_F(PoolTest, DeadlineCancelsTheStatementAndDropsItsConnection) {
  auto d = open({.max_conns = 2, .min_conns = 0});
  ASSERT_TRUE(d);
  auto [c, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto r = d->GetPool().Exec(c, "SELECT pg_sleep(30) /* cancel-me */");
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::kDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(d->GetPool().GetStats().total, 0) << "the cancelled statement's connection went back";
  // The server stopped the statement too (generous bound: the cancel request
  // opens a connection of its own).
  std::int64_t left = 1;
  for (int i = 0; i < 500 && left != 0; ++i) {
    left = running("%cancel-me%");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, 0);
  ASSERT_OK(d->Ping(ctx()));
}

// Passes bytes both ways between the client and a new connection to the
// upstream port until one side ends or `stop` is set; nothing passes while
// `silent` is set. Closes both sockets.
void relay(int client, int upstream_port, const std::atomic<bool>& stop, const std::atomic<bool>* silent) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(upstream_port);
  if (!stop && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[16384];
    bool eof = false;
    while (!stop && !eof) {
      if (silent != nullptr && *silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) eof = true;
      }
    }
  }
  ::close(server);
  ::close(client);
}

// A relay in front of the server for one connection that can go silent, as
// a network that starts dropping packets: it stops passing bytes, and new
// connections to it (a cancel request, say) hang in the handshake.
class SilentRelay {
 public:
  explicit SilentRelay(int upstream_port) : upstream_port_(upstream_port) {
    // Backlog 0: once one connection waits unaccepted, further ones stall.
    listen_ = ListenOnLoopback(0, &port_);
    if (port_ != 0) thread_ = std::thread([this] { run(); });
  }
  ~SilentRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, filler_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int port() const { return port_; }

  void GoSilent() {
    silent_ = true;
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(port_);
    // It only has to fill the queue: its outcome does not matter.
    (void)::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  void run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) client = ::accept(listen_, nullptr, nullptr);
    }
    if (client >= 0) relay(client, upstream_port_, stop_, &silent_);
  }

  const int upstream_port_;
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::thread thread_;
};

TEST_F(PoolTest, DeadlineHoldsWhenTheServerStopsAnswering) {
  SilentRelay relay(serverPort());
  ASSERT_NE(relay.port(), 0);
  DBOptions o;
  o.pool = {.max_conns = 1, .min_conns = 0};
  auto d = DB::NewDB(
      ctx(), database().ConnString() + " host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(relay.port()), o);
  ASSERT_OK(d);
  relay.GoSilent();
  // The health route's case: a ping under a short deadline must come back
  // at the deadline, not when a cancel request finally gives up.
  auto [c, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto st = (*d)->Ping(c);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrorKind::kDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ((*d)->GetPool().GetStats().total, 0);
}

TEST_F(PoolTest, ConnectTimeoutOfTheStringBoundsAnAttempt) {
  // A listener whose queue is full: connecting to it hangs in the handshake.
  int listen_port = 0;
  int l = ListenOnLoopback(0, &listen_port);
  ASSERT_NE(listen_port, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = LoopbackAddress(listen_port);
  ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const std::string port = std::to_string(listen_port);

  const auto start = std::chrono::steady_clock::now();
  auto d = DB::NewDB(ctx(), "host=127.0.0.1 port=" + port + " user=u password=topsecret dbname=x connect_timeout=1");
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(filler);
  ::close(l);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "pinging database: timeout expired");
  EXPECT_FALSE(Is(d.error(), ErrorKind::kDeadlineExceeded)) << "the caller's context did not end";
  // As libpq does, a timeout below 2 seconds counts as 2.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(15)) << "bounded by the string's time-out, not by the caller's";
}

TEST_F(PoolTest, CancelledContextEndsATracedOperationAndFinishesItsSpan) {
  auto tracer = std::make_shared<FakeTracer>();
  auto d = open({.max_conns = 3, .min_conns = 0}, tracer);
  ASSERT_TRUE(d);
  auto user = NewUser("cancel@example.com");
  // Another session holds the table, so the insert waits until the deadline.
  auto holder = d->GetPool().Acquire(ctx());
  ASSERT_OK(holder);
  ASSERT_OK(pg::Exec(ctx(), holder->get(), "BEGIN", {}).rows);
  ASSERT_OK(pg::Exec(ctx(), holder->get(), "LOCK TABLE metrics_snapshots IN ACCESS EXCLUSIVE MODE", {}).rows);

  auto [c, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(200));
  auto st = d->StoreMetricsSnapshot(c, user, "dev", "{}");
  cancel();
  ASSERT_OK(pg::Exec(ctx(), holder->get(), "ROLLBACK", {}).rows);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "storing metrics snapshot: context deadline exceeded");
  EXPECT_TRUE(Is(st.error(), ErrorKind::kDeadlineExceeded));
  ASSERT_EQ(tracer->spans.size(), 1u);
  EXPECT_TRUE(tracer->spans[0].finished);

  // An already cancelled context fails before any statement, span finished.
  auto [c2, cancel2] = WithCancel(ctx());
  cancel2();
  auto u = d->GetUserByID(c2, user);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Message(), "getting user by id: context canceled");
  ASSERT_EQ(tracer->spans.size(), 2u);
  EXPECT_TRUE(tracer->spans[1].finished);
}

TEST_F(PoolTest, SpansCarryTheirTagsAndNestUnderTheCallersSpan) {
  auto tracer = std::make_shared<FakeTracer>();
  auto d = open({.max_conns = 2, .min_conns = 0}, tracer);
  ASSERT_TRUE(d);
  auto owner = NewUser("span-owner@example.com");
  NewUser("span-member@example.com");
  auto team = NewTeam(owner);

  ASSERT_OK(d->AddTeamMember(ctx(), "span-member@example.com", team));
  ASSERT_EQ(tracer->spans.size(), 2u);
  EXPECT_EQ(tracer->spans[0].operation, "postgres.query");
  EXPECT_EQ(tracer->tag(0, "resource.name"), "AddTeamMember");
  EXPECT_EQ(tracer->tag(0, "span.type"), "sql");
  EXPECT_EQ(tracer->tag(0, "db.system"), "postgresql");
  EXPECT_EQ(tracer->tag(1, "resource.name"), "GetUserByEmail");
  EXPECT_EQ(tracer->spans[1].parent, tracer->spans[0].self);
  EXPECT_EQ(tracer->spans[0].parent, nullptr);

  // A miss is a way out too.
  EXPECT_FALSE(d->GetUserByEmail(ctx(), "nobody@example.com").has_value());
  // Untraced operations open no span.
  ASSERT_OK(d->IsTeamMember(ctx(), team, owner));
  ASSERT_EQ(tracer->spans.size(), 3u);
  for (const auto& s : tracer->spans) EXPECT_TRUE(s.finished) << s.operation;
}

TEST_F(PoolTest, BrokenConnectionsAreNeverHandedOutAgain) {
  auto d = open({.max_conns = 1, .min_conns = 0});
  ASSERT_TRUE(d);
  const int pid = backendPID(d->GetPool());
  ASSERT_NE(pid, 0);
  // The server ends the idle pooled session behind the pool's back.
  ASSERT_OK(db().GetPool().Exec(ctx(), "SELECT pg_terminate_backend($1)", pg::Params().Int(pid)));
  for (int i = 0; i < 500; ++i) {
    auto r = db().GetPool().Exec(ctx(), "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1", pg::Params().Int(pid));
    if (r && r->Text(0, 0) == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_OK(d->Ping(ctx()));
  EXPECT_NE(backendPID(d->GetPool()), pid);

  // A connection given back inside an open transaction is closed, not reused.
  {
    auto lease = d->GetPool().Acquire(ctx());
    ASSERT_OK(lease);
    ASSERT_OK(pg::Exec(ctx(), lease->get(), "BEGIN", {}).rows);
  }
  EXPECT_EQ(d->GetPool().GetStats().total, 0);
}

// Waits until `n` callers are queued.
void untilQueued(Pool& pool, int n) {
  pellomar::testing::WaitUntil([&] { return pool.GetStats().waiting >= n; }, pellomar::testing::kWaitBound,
                               std::to_string(n) + " callers queued for a connection");
}

TEST_F(PoolTest, WaitsForAFreeConnectionUntilTheContextEnds) {
  auto d = open({.max_conns = 1, .min_conns = 0});
  ASSERT_TRUE(d);
  auto held = d->GetPool().Acquire(ctx());
  ASSERT_OK(held);
  auto [c, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(100));
  auto r = d->GetUserByEmail(c, "x@example.com");
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "getting user by email: context deadline exceeded");

  // The lease comes back once the caller is queued for it.
  std::thread giver([&] {
    untilQueued(d->GetPool(), 1);
    *held = Pool::Lease();
  });
  auto [c2, cancel2] = WithTimeout(ctx(), std::chrono::seconds(60));
  auto st = d->Ping(c2);
  cancel2();
  giver.join();
  ASSERT_OK(st);
}

// A pool of one connection, on loan to the test.
class HandOffTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped()) return;
    d_ = open({.max_conns = 1, .min_conns = 0});
    ASSERT_TRUE(d_);
    auto l = pool().Acquire(ctx());
    ASSERT_OK(l);
    held_ = std::move(*l);
    pid_ = PQbackendPID(held_.get());
  }
  Pool& pool() { return d_->GetPool(); }

  std::unique_ptr<DB> d_;
  Pool::Lease held_;
  int pid_ = 0;
};

TEST_F(HandOffTest, AGivenBackConnectionGoesStraightToTheWaitingCaller) {
  const auto connects = pool().GetStats().connects;

  std::optional<Result<Pool::Lease>> got;
  std::thread waiter([&] { got = pool().Acquire(ctx()); });
  untilQueued(pool(), 1);
  held_ = Pool::Lease();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(*got);
  EXPECT_EQ(PQbackendPID((*got)->get()), pid_);
  const auto st = pool().GetStats();
  EXPECT_EQ(st.connects, connects);
  EXPECT_EQ(st.total, 1);
  EXPECT_EQ(st.idle, 0);
  EXPECT_EQ(st.waiting, 0);
  // And back to the idle list when no one waits.
  *got = Pool::Lease();
  EXPECT_EQ(pool().GetStats().idle, 1);
}

TEST_F(HandOffTest, AWaiterWhoseContextEndedSwallowsNoConnection) {
  // The first in line gives up; the lease comes back while it may still be
  // queued. Either way the second one gets the connection.
  auto [gives_up, cancel] = WithCancel(ctx());
  std::optional<Result<Pool::Lease>> first, second;
  std::thread a([&, c = gives_up] { first = pool().Acquire(c); });
  untilQueued(pool(), 1);
  std::thread b([&] { second = pool().Acquire(ctx()); });
  untilQueued(pool(), 2);
  cancel();
  held_ = Pool::Lease();
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(Is(first->error(), ErrorKind::kCancelled)) << first->error().Message();
  ASSERT_OK(*second);
  EXPECT_EQ(PQbackendPID((*second)->get()), pid_);
  EXPECT_EQ(pool().GetStats().total, 1);
}

// A waiter whose context is cancelled leaves at once: its deadline is
// minutes away and no connection comes back, so only the cancel can end its
// wait before then. The caller behind it still waits, and takes the slot of
// a connection that comes back broken.
TEST_F(HandOffTest, ACancelEndsAWaitAtOnceAndTheNextCallerGoesOn) {
  auto [gives_up, cancel] = WithTimeout(ctx(), std::chrono::minutes(2));
  std::optional<Result<Pool::Lease>> first, second;
  std::thread a([&, c = gives_up] { first = pool().Acquire(c); });
  untilQueued(pool(), 1);
  std::thread b([&] {
    auto [c, end] = WithTimeout(ctx(), std::chrono::minutes(2));
    second = pool().Acquire(c);
  });
  untilQueued(pool(), 2);
  cancel();
  a.join();
  EXPECT_TRUE(std::chrono::steady_clock::now() < *gives_up.Deadline()) << "ended by the cancel, not by the deadline";
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(Is(first->error(), ErrorKind::kCancelled)) << first->error().Message();
  EXPECT_EQ(pool().GetStats().waiting, 1);

  held_.MarkBroken();
  held_ = Pool::Lease();
  b.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_OK(*second);
  EXPECT_NE(PQbackendPID((*second)->get()), pid_) << "a new connection in the broken one's place";
  EXPECT_EQ(pool().GetStats().waiting, 0);
}

// A statement sent without blocking its caller, with the one connection on
// loan: the pool's thread waits for it in the callers' queue, each caller in
// turn. One whose context ends meanwhile gets that error; the next runs on
// the connection when it comes back, its answer waited for on the reactor;
// a closed pool refuses at once.
TEST_F(HandOffTest, AStatementThatMustNotBlockWaitsOnThePoolsThread) {
  auto reactor = pellomar::testing::PollReactor::Start();
  const auto send = [&](const Context& c, std::string sql) {
    auto got = std::make_shared<std::promise<Result<pg::Rows>>>();
    pool().ExecAsync(c, *reactor, std::move(sql), {}, [got](Result<pg::Rows> r) { got->set_value(std::move(r)); });
    return got->get_future();
  };
  auto [gives_up, cancel] = WithCancel(ctx());
  auto first = send(gives_up, "SELECT 1");
  untilQueued(pool(), 1);
  auto second = send(ctx(), "SELECT 41 + 1");
  cancel();
  const auto lost = first.get();
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(Is(lost.error(), ErrorKind::kCancelled)) << lost.error().Message();
  untilQueued(pool(), 1);
  const int waits = reactor->Asked();
  held_ = Pool::Lease();
  const auto answer = second.get();
  ASSERT_OK(answer);
  EXPECT_EQ(answer->Text(0, 0), "42");
  EXPECT_GT(reactor->Asked(), waits);
  const auto st = pool().GetStats();
  EXPECT_EQ(st.total, 1);
  EXPECT_EQ(st.idle, 1);
  auto again = pool().TryAcquire();
  ASSERT_TRUE(again.has_value()) << "the connection came back idle";
  EXPECT_EQ(PQbackendPID(again->get()), pid_);
  EXPECT_FALSE(pool().TryAcquire().has_value()) << "none idle, and none opened for it";

  pool().Close();
  const auto closed = send(ctx(), "SELECT 1").get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), ErrorKind::kUnavailable)) << closed.error().Message();
}

// On an idle connection the statement goes at once; its deadline stops it on
// the server and drops the connection, as a blocking caller's does.
TEST_F(PoolTest, AStatementThatMustNotBlockKeepsItsDeadline) {
  auto d = open({.max_conns = 2, .min_conns = 0});
  ASSERT_TRUE(d);
  ASSERT_OK(d->Ping(ctx()));
  auto reactor = pellomar::testing::PollReactor::Start();
  const auto run = [&](const Context& c, std::string sql) {
    std::promise<Result<pg::Rows>> got;
    d->GetPool().ExecAsync(c, *reactor, std::move(sql), {},
                           [&got](Result<pg::Rows> r) { got.set_value(std::move(r)); });
    return got.get_future().get();
  };
  const auto one = run(ctx(), "SELECT 'on the idle one'");
  ASSERT_OK(one);
  EXPECT_EQ(one->Text(0, 0), "on the idle one");
  EXPECT_EQ(d->GetPool().GetStats().idle, 1);
  auto [c, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(200));
  const auto late = run(c, "SELECT pg_sleep(30) /* async-cancel-me */");
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrorKind::kDeadlineExceeded)) << late.error().Message();
  EXPECT_EQ(d->GetPool().GetStats().total, 0) << "the cancelled statement's connection went back";
  EXPECT_TRUE(pellomar::testing::WaitUntil([&] { return running("%async-cancel-me%") == 0; },
                                          pellomar::testing::kWaitBound, "the cancelled statement to end"));
}

TEST_F(PoolTest, InstantsTravelUnchangedWhateverTheirOffset) {
  const Instant base = Instant::FromCivil(2026, 7, 1, 10, 20, 30, 123456000, 0);
  // An offset with seconds is what a local time of a historic date carries.
  for (std::int32_t off : {0, 3600, -5 * 3600 - 1800, 75, -(53 * 60 + 28)}) {
    const Instant t = base.In(off);
    auto r = db().GetPool().Exec(ctx(), "SELECT $1::timestamptz", pg::Params().Time(t));
    ASSERT_OK(r);
    auto back = r->Time(0, 0);
    ASSERT_OK(back);
    EXPECT_EQ(back->UnixNano(), base.UnixNano()) << "offset " << off;
  }
}

TEST_F(PoolTest, NoticesNeverReachStandardError) {
  ::testing::internal::CaptureStderr();
  auto r = db().GetPool().Exec(ctx(), "DO $$ BEGIN RAISE NOTICE 'pellomar-notice-check'; END $$");
  auto r2 = db().GetPool().Exec(ctx(), "CREATE TABLE IF NOT EXISTS users (x int)");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_OK(r);
  ASSERT_OK(r2);
  EXPECT_FALSE(Contains(err, "pellomar-notice-check")) << err;
  EXPECT_FALSE(Contains(err, "NOTICE")) << err;
}

TEST_F(PoolTest, HealthCheckRetiresIdleAndOldConnectionsAndKeepsTheMinimum) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1'800'000'000, 0, 0));
  // The period is long: the test runs each round itself.
  auto d = open({.max_conns = 4,
                 .min_conns = 1,
                 .max_lifetime = std::chrono::milliseconds(400),
                 .max_idle = std::chrono::milliseconds(100),
                 .health_check_period = std::chrono::hours(1),
                 .clock = clock});
  ASSERT_TRUE(d);
  Pool& pool = d->GetPool();
  {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto l = pool.Acquire(ctx());
      ASSERT_OK(l);
      leases.push_back(std::move(*l));
    }
  }
  EXPECT_GE(pool.GetStats().total, 3);
  // Idle past max_idle: retired down to the minimum, not below.
  clock->Advance(std::chrono::milliseconds(150));
  pool.RunHealthCheckNow();
  EXPECT_EQ(pool.GetStats().total, 1);
  const int pid = backendPID(pool);
  // Past its lifetime: replaced, and the minimum holds.
  clock->Advance(std::chrono::milliseconds(300));
  pool.RunHealthCheckNow();
  EXPECT_EQ(pool.GetStats().total, 1);
  EXPECT_NE(backendPID(pool), pid) << "a connection outlived its lifetime";
  EXPECT_EQ(pool.GetStats().total, 1);
}

TEST_F(PoolTest, FailedConnectsBackOffAndReportTheirError) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1'800'000'000, 0, 0));
  auto settings = pg::ParseConnString("host=127.0.0.1 port=1 user=u password=topsecret dbname=x");
  ASSERT_OK(settings);
  Pool pool(*settings, {.max_conns = 2, .min_conns = 0, .clock = clock});
  auto attempt = [&] {
    auto [c, cancel] = WithTimeout(ctx(), std::chrono::seconds(30));
    auto l = pool.Acquire(c);
    cancel();
    EXPECT_FALSE(l.has_value());
    if (l) return std::string();
    EXPECT_TRUE(Is(l.error(), ErrorKind::kUnavailable)) << l.error().Message();
    EXPECT_FALSE(Contains(l.error().Message(), "topsecret"));
    return l.error().Message();
  };
  const std::string refused = attempt();
  EXPECT_TRUE(Contains(refused, "refused")) << refused;
  EXPECT_EQ(pool.GetStats().connects, 1);
  // Backing off: the same answer at once, no new connect.
  EXPECT_EQ(attempt(), refused);
  EXPECT_EQ(pool.GetStats().connects, 1);
  clock->Advance(std::chrono::milliseconds(60));
  EXPECT_EQ(attempt(), refused);
  EXPECT_EQ(pool.GetStats().connects, 2);
  // The back-off doubles after each failure, up to its cap.
  clock->Advance(std::chrono::milliseconds(60));
  EXPECT_EQ(attempt(), refused);
  EXPECT_EQ(pool.GetStats().connects, 2);
  clock->Advance(std::chrono::milliseconds(60));
  EXPECT_EQ(attempt(), refused);
  EXPECT_EQ(pool.GetStats().connects, 3);
  for (int i = 0; i < 6; ++i) {
    clock->Advance(std::chrono::milliseconds(501));
    EXPECT_EQ(attempt(), refused);
  }
  EXPECT_EQ(pool.GetStats().connects, 9);
  EXPECT_EQ(pool.GetStats().failed_connects, 9);
  EXPECT_EQ(pool.GetStats().total, 0);
}

// A relay in front of the server that holds each new connection for a
// while before passing it on: connects that take longer than the callers'
// deadlines, whatever the machine's speed.
class SlowHandshakeRelay {
 public:
  SlowHandshakeRelay(int upstream_port, std::chrono::milliseconds hold) : upstream_port_(upstream_port), hold_(hold) {
    listen_ = ListenOnLoopback(64, &port_);
    if (port_ != 0) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SlowHandshakeRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pipes_) t.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client >= 0) pipes_.emplace_back([this, client] { pipe(client); });
    }
  }

  void pipe(int client) {
    const auto until = std::chrono::steady_clock::now() + hold_;
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    relay(client, upstream_port_, stop_, nullptr);
  }

  const int upstream_port_;
  const std::chrono::milliseconds hold_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;  // touched by the acceptor only, then joined
};

// Several callers hitting a cold pool with deadlines shorter than a connect:
// the connects finish anyway and serve the next calls.
TEST_F(PoolTest, ShortDeadlinesStillWarmAColdPool) {
  SlowHandshakeRelay relay(serverPort(), std::chrono::milliseconds(300));
  ASSERT_NE(relay.port(), 0);
  auto settings = pg::ParseConnString(database().ConnString() +
                                      " host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(relay.port()));
  ASSERT_OK(settings);
  constexpr int kMax = 4, kThreads = 8, kWanted = 5, kMaxTries = 300;
  Pool pool(*settings, {.max_conns = kMax, .min_conns = 0});
  std::atomic<int> late_failures{0}, done{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      int ok = 0;
      for (int i = 0; i < kMaxTries && ok < kWanted; ++i) {
        auto [c, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(100));
        auto r = pool.Exec(c, "SELECT 1");
        cancel();
        if (r) {
          ++ok;
        } else {
          // A call that missed its deadline; if its statement was already
          // sent, the connection it cut off is replaced.
          ++late_failures;
        }
      }
      if (ok == kWanted) ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads) << "callers never got a connection";
  // A connect outlives the caller that asked for it: no connection is opened
  // and thrown away, only those broken by a late statement are replaced.
  EXPECT_LE(pool.GetStats().connects, kMax + late_failures.load());
  EXPECT_EQ(pool.GetStats().failed_connects, 0);
}

// The processes of the throw-away test server, stopped for a while as a
// server stalled by its machine. Only a server whose data folder is one that
// scripts/with-postgres made is ever touched.
class ServerStall {
 public:
  static std::optional<int> PostmasterPID(Pool& pool) {
    auto r = pool.Exec(Context::Background(), "SHOW data_directory");
    if (!r || r->Count() != 1) return std::nullopt;
    const std::string dir(r->Text(0, 0));
    if (!Contains(dir, "/pellomar-pg.")) return std::nullopt;
    std::ifstream f(dir + "/postmaster.pid");
    int pid = 0;
    if (!(f >> pid) || pid <= 1) return std::nullopt;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (!Contains(line, dir)) return std::nullopt;
    return pid;
  }

  explicit ServerStall(int postmaster) {
    // The postmaster first, so that it forks no child while the rest stop.
    stop(postmaster);
    for (int pid : children(postmaster)) stop(pid);
  }
  ~ServerStall() { Resume(); }
  void Resume() {
    for (int& it : std::ranges::reverse_view(stopped_)) ::kill(it, SIGCONT);
    stopped_.clear();
  }

 private:
  static std::vector<int> children(int parent) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that ends while it is read fails the read (libstdc++
      // throws): it is no child to stop, and a throw here would leave the
      // postmaster stopped for every later test.
      std::string stat;
      try {
        std::ifstream f(e.path() / "stat");
        stat.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;
      }
      // "pid (name) state ppid ...": the name may hold spaces, so read after ')'.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }
  void stop(int pid) {
    if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
  }
  std::vector<int> stopped_;
};

TEST_F(PoolTest, RequestsSucceedSoonAfterAStalledServerAnswersAgain) {
  auto postmaster = ServerStall::PostmasterPID(db().GetPool());
  if (!postmaster) GTEST_SKIP() << "the test server is not one that scripts/with-postgres started here";
  auto d = open({.max_conns = 4, .min_conns = 2});
  ASSERT_TRUE(d);
  constexpr int kThreads = 6, kWanted = 5, kMaxTriesAfter = 50;
  std::atomic<bool> stalled{true};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  auto call = [&] {
    auto [c, cancel] = WithTimeout(ctx(), std::chrono::milliseconds(200));
    auto st = d->Ping(c);
    cancel();
    return st.has_value();
  };
  {
    ServerStall stall(*postmaster);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Callers keep coming while the server is stopped...
        while (stalled) (void)call();  // each fails at its deadline
        // ...and each gets answers again within a bounded number of calls,
        // each bounded by its deadline, once the server is back.
        int ok = 0;
        for (int i = 0; i < kMaxTriesAfter && ok < kWanted; ++i) ok += call() ? 1 : 0;
        if (ok == kWanted) ++done;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stall.Resume();
    stalled = false;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads);
}

TEST_F(PoolTest, ManyThreadsShareTheHandle) {
  auto d = open({.max_conns = 3, .min_conns = 0});
  ASSERT_TRUE(d);
  auto user = NewUser("threads@example.com");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!d->StoreMetricsSnapshot(ctx(), user, "dev" + std::to_string(t), "{\"totalSessions\": 1}")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(d->GetPool().GetStats().total, 3);
  auto r =
      db().GetPool().Exec(ctx(), "SELECT COUNT(*) FROM metrics_snapshots WHERE user_id = $1", pg::Params().Id(user));
  ASSERT_OK(r);
  EXPECT_EQ(r->Text(0, 0), "160");
}

}  // namespace
}  // namespace pellomar::db
