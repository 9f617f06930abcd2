#include "db/pg.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <unordered_map>

#include "common/file.h"
#include "common/parallel.h"
#include "common/reactor.h"
#include "common/strings.h"
#include "db/libpq.h"

namespace pellomar::db::pg {

namespace {

std::string trimMessage(const char* m) {
  if (m == nullptr) return "unknown error";
  std::string s(TrimSpace(m));
  return s.empty() ? std::string("unknown error") : s;
}

// libpq quotes the bit of the text it stumbled on; that bit may be a
// password, so it is replaced. One-character bits ("=") are kept. When the
// text itself holds a quote, the pairs no longer line up: everything from the
// first quote to the last is replaced.
std::string redactQuoted(std::string_view msg, bool text_has_quote) {
  if (text_has_quote) {
    std::size_t first = msg.find('"'), last = msg.rfind('"');
    if (first == std::string_view::npos) return std::string(msg);
    if (first == last) return std::string(msg.substr(0, first)) + "\"***\"";
    return std::string(msg.substr(0, first)) + "\"***\"" + std::string(msg.substr(last + 1));
  }
  std::string out;
  std::size_t i = 0;
  while (i < msg.size()) {
    std::size_t open = msg.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t close = msg.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out.append(msg.substr(i, open - i));
    if (close - open - 1 <= 1) {
      out.append(msg.substr(open, close - open + 1));
    } else {
      out.append("\"***\"");
    }
    i = close + 1;
  }
  out.append(msg.substr(std::min(i, msg.size())));
  return out;
}

bool isPoolSetting(std::string_view key) { return HasPrefix(key, "pool_"); }

std::string stripPoolSettingsURL(std::string_view conn) {
  std::size_t q = conn.find('?');
  if (q == std::string_view::npos) return std::string(conn);
  std::string out(conn.substr(0, q));
  std::string kept;
  for (std::string_view part : Split(conn.substr(q + 1), "&")) {
    std::string_view key = part.substr(0, part.find('='));
    if (part.empty() || isPoolSetting(key)) continue;
    if (!kept.empty()) kept += '&';
    kept.append(part);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Key/value form: "key=value key2='quoted value'". On anything odd the text
// is returned unchanged and libpq reports the problem.
std::string stripPoolSettingsKV(std::string_view conn) {
  std::string out;
  std::size_t i = 0, n = conn.size();
  while (true) {
    while (i < n && isSpace(conn[i])) ++i;
    if (i >= n) break;
    std::size_t start = i;
    while (i < n && conn[i] != '=' && !isSpace(conn[i])) ++i;
    std::string_view key = conn.substr(start, i - start);
    while (i < n && isSpace(conn[i])) ++i;
    if (i >= n || conn[i] != '=') return std::string(conn);
    ++i;
    while (i < n && isSpace(conn[i])) ++i;
    if (i < n && conn[i] == '\'') {
      ++i;
      while (i < n && conn[i] != '\'') i += (conn[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i >= n) return std::string(conn);
      ++i;
    } else {
      while (i < n && !isSpace(conn[i])) i += (conn[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    if (isPoolSetting(key)) continue;
    if (!out.empty()) out += ' ';
    out.append(conn.substr(start, i - start));
  }
  return out;
}

enum class WaitResult { kReady, kTimeout, kDone, kError };

// The waits on a connection's socket for one statement or connect: each polls
// the socket and an eventfd that a cancel of the context signals, bounded by
// the context's deadline (no timer watches deadlines), so that either end is
// seen at once. With no descriptor to spare for the eventfd, a wait polls in
// short slices instead and sees a cancel within one.
class SocketWait {
 public:
  explicit SocketWait(const Context& ctx)
      : ctx_(ctx), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_done_(ctx.OnDone([fd = wake_.Get()] {
          const std::uint64_t one = 1;
          if (fd >= 0) (void)!::write(fd, &one, sizeof one);
        })) {}

  const Context& Ctx() const { return ctx_; }

  WaitResult Wait(int sock, short events) const {
    if (ctx_.Done()) return WaitResult::kDone;
    pollfd p[2] = {{sock, events, 0}, {wake_.Get(), POLLIN, 0}};
    const int rc = ::poll(p, wake_.Valid() ? 2 : 1, timeoutMs());
    if (rc < 0) return errno == EINTR ? WaitResult::kTimeout : WaitResult::kError;
    if (p[1].revents != 0 || rc == 0) return ctx_.Done() ? WaitResult::kDone : WaitResult::kTimeout;
    return WaitResult::kReady;
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{20};

  // Until the deadline, rounded up so that the poll does not end short of
  // it; no bound without one.
  int timeoutMs() const {
    using std::chrono::milliseconds;
    std::optional<milliseconds> left;
    if (auto dl = ctx_.Deadline()) {
      const auto ns = std::max(*dl - std::chrono::steady_clock::now(), Context::TimePoint::duration::zero());
      left = std::chrono::ceil<milliseconds>(ns);
    }
    if (!wake_.Valid()) left = left ? std::min(*left, kSlice) : kSlice;
    if (!left) return -1;
    return static_cast<int>(std::min<std::int64_t>(left->count(), std::numeric_limits<int>::max()));
  }

  const Context& ctx_;
  file::UniqueFd wake_;  // before on_done_, which writes to it
  Context::DoneCallback on_done_;
};

Error ctxError(const Context& ctx) {
  auto e = ctx.Err();
  return e ? *e : CancelledError();
}

Error connError(PGconn* conn, std::string_view fallback = "connection failed") {
  const char* m = conn ? PQerrorMessage(conn) : nullptr;
  std::string text = (m && *m) ? trimMessage(m) : std::string(fallback);
  return Error(text, ErrorKind::kUnavailable);
}

ErrorKind kindOf(std::string_view sqlstate) {
  if (sqlstate == "23505") return ErrorKind::kConflict;
  if (HasPrefix(sqlstate, "22")) return ErrorKind::kInvalidInput;
  if (HasPrefix(sqlstate, "08") || HasPrefix(sqlstate, "57P")) return ErrorKind::kUnavailable;
  return ErrorKind::kUnknown;
}

Error resultError(PGconn* conn, const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  if (primary != nullptr && state != nullptr) {
    return Error(sprintf("%s: %s (SQLSTATE %s)", severity ? severity : "ERROR", primary, state), kindOf(state));
  }
  if (PQstatus(conn) != CONNECTION_OK) return connError(conn);
  return Error(trimMessage(PQresultErrorMessage(r)));
}

// The cancel request opens a connection of its own and blocks until the
// server answers; a server that stopped answering would hold the caller far
// past its deadline (minutes of connect retries). So it is sent from a thread
// of its own, best effort: the statement's connection is dropped anyway.
void cancelRunning(PGconn* conn) {
  PGcancel* raw = PQgetCancel(conn);
  if (raw == nullptr) return;
  // Freed by whichever ends last: the task, or this call when none starts.
  std::shared_ptr<PGcancel> c(raw, [](PGcancel* p) { PQfreeCancel(p); });
  (void)StartDetached("query-cancel", [c] {
    char buf[256];
    PQcancel(c.get(), buf, sizeof buf);
  });
}

void noNotices(void*, const char*) {}

// One command's round trip on a connection once it is queued: flushed, then
// every result read. Whoever waits on the socket drives it: a blocking caller
// (drive) or an event loop (ExecAsync). The first error's SQLSTATE goes to
// `sqlstate` when one is given.
class Exchange {
 public:
  // `sent`: whether libpq took the command.
  Exchange(PGconn* conn, bool sent, std::string* sqlstate = nullptr) : conn_(conn), sqlstate_(sqlstate) {
    if (!sent) {
      out_.emplace(ExecOutcome{Fail(connError(conn)), PQstatus(conn) != CONNECTION_OK});
      return;
    }
    Advance(false);
  }

  bool Done() const { return out_.has_value(); }
  // While the command is still going out: room to write (an answer that
  // comes meanwhile is read too).
  bool WantsWrite() const { return flushing_; }
  // Goes on after the socket was ready (or a wait for it ran out).
  void Advance(bool ready) {
    if (ready && !PQconsumeInput(conn_)) return end({Fail(connError(conn_)), true});
    if (flushing_) {
      const int f = PQflush(conn_);
      if (f < 0) return end({Fail(connError(conn_)), true});
      if (f > 0) return;
      flushing_ = false;
    }
    while (!PQisBusy(conn_)) {
      ResultPtr r(PQgetResult(conn_));
      if (!r) {
        const bool broken = PQstatus(conn_) != CONNECTION_OK;
        if (first_error_) return end({Fail(*first_error_), broken});
        return end({Rows(std::move(last_)), broken});
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          if (!first_error_) last_ = std::move(r);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: return end({Fail(Error("COPY is not supported")), true});
        default:
          if (!first_error_) {
            first_error_ = resultError(conn_, r.get());
            const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
            if (sqlstate_ != nullptr && state != nullptr) *sqlstate_ = state;
          }
          break;
      }
    }
  }
  ExecOutcome Take() { return std::move(*out_); }

 private:
  void end(ExecOutcome out) { out_.emplace(std::move(out)); }

  PGconn* conn_;
  std::string* sqlstate_;
  bool flushing_ = true;
  std::optional<Error> first_error_;
  ResultPtr last_;
  std::optional<ExecOutcome> out_;
};

// Blocks on the socket until the exchange is done; when the context ends
// first the statement is cancelled on the server and the connection given up.
ExecOutcome drive(const SocketWait& waits, PGconn* conn, Exchange& x) {
  const Context& ctx = waits.Ctx();
  const int sock = PQsocket(conn);
  while (!x.Done()) {
    const auto w = waits.Wait(sock, x.WantsWrite() ? POLLOUT | POLLIN : POLLIN);
    if (w == WaitResult::kDone) {
      cancelRunning(conn);
      return {Fail(ctxError(ctx)), true};
    }
    if (w == WaitResult::kError) return {Fail(Error("waiting for the server failed", ErrorKind::kUnavailable)), true};
    x.Advance(w == WaitResult::kReady);
  }
  return x.Take();
}

template <typename T>
bool parseNum(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Result<ConnSettings> ParseConnString(std::string_view conn) {
  std::string text = (HasPrefix(conn, "postgres://") || HasPrefix(conn, "postgresql://")) ? stripPoolSettingsURL(conn)
                                                                                          : stripPoolSettingsKV(conn);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string reason =
        err ? redactQuoted(trimMessage(err), conn.find('"') != std::string_view::npos) : std::string("out of memory");
    if (err) PQfreemem(err);
    return Fail(InvalidInputError(reason));
  }
  ConnSettings s;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) s.options.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return s;
}

Result<std::string> ConnStringWithDatabase(std::string_view conn, std::string_view dbname) {
  auto s = ParseConnString(conn);
  if (!s) return Fail(s.error());
  auto quote = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string out = "dbname=" + quote(dbname);
  for (const auto& [k, v] : s->options) {
    if (k != "dbname") out += " " + k + "=" + quote(v);
  }
  return out;
}

namespace {

// A malformed string can put part of itself where libpq echoes it (a host
// name, say); the password never appears in what we report.
Error scrubbed(Error err, const ConnSettings& settings) {
  std::string text = err.Message();
  bool changed = false;
  for (const auto& [k, v] : settings.options) {
    if (k == "password" && !v.empty() && Contains(text, v)) {
      text = ReplaceAll(text, v, "***");
      changed = true;
    }
  }
  return changed ? Error(text, ErrorKind::kUnavailable) : std::move(err);
}

Result<ConnPtr> connect(const Context& ctx, const ConnSettings& settings);

}  // namespace

Result<ConnPtr> Connect(const Context& ctx, const ConnSettings& settings) {
  auto c = connect(ctx, settings);
  if (!c && !Is(c.error(), ErrorKind::kCancelled) && !Is(c.error(), ErrorKind::kDeadlineExceeded)) {
    return Fail(scrubbed(c.error(), settings));
  }
  return c;
}

namespace {

// libpq enforces "connect_timeout" only in its blocking connect; an
// asynchronous one must bound the attempt itself. Like libpq, a value below
// 2 seconds counts as 2, and 0 or none means no bound.
std::optional<std::chrono::seconds> connectTimeout(const ConnSettings& settings) {
  for (const auto& [k, v] : settings.options) {
    if (k != "connect_timeout") continue;
    int n = 0;
    if (!parseNum(std::string_view(TrimSpace(v)), &n) || n <= 0) return std::nullopt;
    return std::chrono::seconds(std::max(n, 2));
  }
  return std::nullopt;
}

Result<ConnPtr> connectUnbounded(const Context& ctx, const ConnSettings& settings);

// Marks a connection whose statements all go unnamed (its instance data is
// the mark's own address); there is nothing to free.
int unnamedOnlyEvents(PGEventId, void*, void*) { return 1; }

bool markUnnamedOnly(PGconn* conn) {
  return PQregisterEventProc(conn, unnamedOnlyEvents, "pellomar unnamed statements", nullptr) == 1 &&
         PQsetInstanceData(conn, unnamedOnlyEvents, reinterpret_cast<void*>(&unnamedOnlyEvents)) == 1;
}

Result<ConnPtr> connect(const Context& ctx, const ConnSettings& settings) {
  auto timeout = connectTimeout(settings);
  if (!timeout) return connectUnbounded(ctx, settings);
  auto [attempt, cancel] = WithTimeout(ctx, *timeout);
  auto c = connectUnbounded(attempt, settings);
  cancel();
  // The attempt's own bound is not the caller's deadline.
  if (!c && attempt.Done() && !ctx.Done()) return Fail(Error("timeout expired", ErrorKind::kUnavailable));
  return c;
}

Result<ConnPtr> connectUnbounded(const Context& ctx, const ConnSettings& settings) {
  if (ctx.Done()) return Fail(ctxError(ctx));
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : settings.options) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  ConnPtr conn(PQconnectStartParams(keys.data(), vals.data(), 0));
  if (!conn) return Fail(Error("out of memory", ErrorKind::kUnavailable));
  // Server notices (for example "relation already exists, skipping") would
  // otherwise go to standard error.
  PQsetNoticeProcessor(conn.get(), noNotices, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return Fail(connError(conn.get()));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  const SocketWait waits(ctx);
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(connError(conn.get()));
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    auto w = waits.Wait(PQsocket(conn.get()), events);
    if (w == WaitResult::kDone) return Fail(ctxError(ctx));
    if (w == WaitResult::kError) return Fail(Error("waiting for the server failed", ErrorKind::kUnavailable));
    if (w == WaitResult::kReady) st = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return Fail(connError(conn.get()));
  if (!settings.named_statements && !markUnnamedOnly(conn.get())) {
    return Fail(Error("cannot set up the connection's statements", ErrorKind::kUnavailable));
  }
  // No JIT: our statements run in milliseconds, and the planner's guess of a
  // team read's rows had it compile for a second before each one.
  auto setup = ExecScript(ctx, conn.get(),
                          "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; SET bytea_output = 'hex'; "
                          "SET client_encoding = 'UTF8'; SET jit = off");
  if (!setup.rows) return Fail(setup.rows.error());
  return conn;
}

}  // namespace

Params& Params::Text(std::string_view v) {
  if (first_nul_ == 0 && v.find('\0') != std::string_view::npos) first_nul_ = Count() + 1;
  values_.emplace_back(std::string(v));
  formats_.push_back(0);
  return *this;
}

Params& Params::Int(std::int64_t v) { return Text(std::to_string(v)); }

Params& Params::Double(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return Text(std::string_view(buf, ec == std::errc() ? static_cast<std::size_t>(p - buf) : 0));
}

Params& Params::Bool(bool v) { return Text(v ? "true" : "false"); }

// In UTC: RFC 3339 offsets are whole minutes, so an offset with seconds (a
// historic local time) would move the instant.
Params& Params::Time(const Instant& t) { return Text(FormatRFC3339(t.In(0))); }

Params& Params::Bytes(std::string_view raw) {
  values_.emplace_back(std::string(raw));
  formats_.push_back(1);
  return *this;
}

Params& Params::Null() {
  values_.emplace_back(std::nullopt);
  formats_.push_back(0);
  return *this;
}

Status Params::Check() const {
  if (first_nul_ != 0) return Fail(InvalidInputError(sprintf("parameter $%d holds a NUL byte", first_nul_)));
  return {};
}

std::vector<const char*> Params::Values() const {
  std::vector<const char*> v;
  v.reserve(values_.size());
  for (const auto& s : values_) v.push_back(s ? s->c_str() : nullptr);
  return v;
}

std::vector<int> Params::Lengths() const {
  std::vector<int> v;
  v.reserve(values_.size());
  for (const auto& s : values_) v.push_back(s ? static_cast<int>(s->size()) : 0);
  return v;
}

std::vector<int> Params::Formats() const { return formats_; }

void ConnDeleter::operator()(PGconn* c) const { PQfinish(c); }
void ResultDeleter::operator()(PGresult* r) const { PQclear(r); }

int Rows::Count() const { return res_ ? PQntuples(res_.get()) : 0; }

bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

std::string_view Rows::Text(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col), static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
}

std::int64_t Rows::Affected() const {
  if (!res_) return 0;
  std::int64_t n = 0;
  const char* t = PQcmdTuples(res_.get());
  if (t == nullptr || *t == '\0' || !parseNum(std::string_view(t), &n)) return 0;
  return n;
}

bool Rows::binary(int col) const { return PQfformat(res_.get(), col) == 1; }

namespace {

// The type ids of the binary cells Rows reads (pg_type.h).
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kTimestampTz = 1184;

// Seconds from the Unix epoch to the server's, 2000-01-01 UTC.
constexpr std::int64_t kServerEpoch = 946'684'800;

// A big-endian integer of at most 8 bytes.
std::uint64_t bigEndian(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

std::optional<std::uint64_t> Rows::binaryValue(int row, int col, std::size_t size) const {
  const std::string_view cell = Text(row, col);
  if (size == 0 || cell.size() != size || IsNull(row, col)) return std::nullopt;
  return bigEndian(cell);
}

// A cell may hold what a user pushed: read errors name its column, never its text.
Result<std::int64_t> Rows::Int(int row, int col) const {
  const auto fail = [&] { return Fail(sprintf("cannot read column %d as an integer", col)); };
  if (binary(col)) {
    const Oid type = PQftype(res_.get(), col);
    const std::size_t size = type == kInt8 ? 8 : type == kInt4 ? 4 : type == kInt2 ? 2 : 0;
    const auto v = binaryValue(row, col, size);
    if (!v) return fail();
    if (size == 8) return static_cast<std::int64_t>(*v);
    if (size == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
  }
  std::int64_t v = 0;
  if (!parseNum(Text(row, col), &v)) return fail();
  return v;
}

Result<double> Rows::Double(int row, int col) const {
  const auto fail = [&] { return Fail(sprintf("cannot read column %d as a number", col)); };
  if (binary(col)) {
    const Oid type = PQftype(res_.get(), col);
    const std::size_t size = type == kFloat8 ? 8 : type == kFloat4 ? 4 : 0;
    const auto v = binaryValue(row, col, size);
    if (!v) return fail();
    if (size == 8) return std::bit_cast<double>(*v);
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*v)));
  }
  double v = 0;
  if (!parseNum(Text(row, col), &v)) return fail();
  return v;
}

std::string UUIDText(std::string_view raw) {
  if (raw.size() != 16) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(raw[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string UUIDBytes(std::string_view text) {
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    out.push_back(static_cast<char>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1])));
    ++i;
  }
  return out;
}

Result<bool> Rows::Bool(int row, int col) const {
  auto t = Text(row, col);
  if (t == "t") return true;
  if (t == "f") return false;
  return Fail(sprintf("cannot read column %d as a boolean", col));
}

Result<Instant> Rows::Time(int row, int col) const {
  auto t = ParseTimestamp(Text(row, col));
  if (!t) return Fail(sprintf("cannot read column %d as a timestamp", col));
  // Instants are handed out in the process's local offset.
  return t->Local();
}

std::int64_t ServerMicros(const Instant& t) {
  // The server reads the fraction's digits as a double and rounds its
  // millionfold to the nearest whole, ties to even: the same steps here
  // settle a tie the same way.
  std::int64_t fraction = 0;
  if (const std::int32_t ns = t.Nanos(); ns != 0) {
    char digits[12] = "0.";
    for (int k = 10, n = ns; k >= 2; --k, n /= 10) digits[k] = static_cast<char>('0' + n % 10);
    double frac = 0;
    std::from_chars(digits, digits + 11, frac);
    fraction = static_cast<std::int64_t>(std::rint(frac * 1000000));
  }
  return (t.Unix() - kServerEpoch) * 1'000'000 + fraction;
}

Result<std::int64_t> Rows::Micros(int row, int col) const {
  const auto fail = [&] { return Fail(sprintf("cannot read column %d as a timestamp", col)); };
  if (binary(col)) {
    const auto v = binaryValue(row, col, PQftype(res_.get(), col) == kTimestampTz ? 8 : 0);
    if (!v) return fail();
    return static_cast<std::int64_t>(*v);
  }
  auto t = ParseTimestamp(Text(row, col));
  if (!t) return fail();
  return ServerMicros(*t);
}

Result<std::string_view> Rows::array8(int row, int col, std::initializer_list<unsigned> types) const {
  const auto fail = [&] { return Fail(sprintf("cannot read column %d as an array", col)); };
  if (!binary(col) || IsNull(row, col)) return fail();
  const std::string_view cell = Text(row, col);
  // ndim, has-nulls flag, element type; then per dimension its length and
  // lower bound; then each element's length and bytes.
  const auto word = [&](std::size_t at) { return static_cast<std::uint32_t>(bigEndian(cell.substr(at, 4))); };
  if (cell.size() < 12) return fail();
  const std::uint32_t ndim = word(0);
  const std::uint32_t type = word(8);
  if (ndim == 0) return std::string_view();
  if (ndim != 1 || cell.size() < 20 || std::find(types.begin(), types.end(), type) == types.end()) return fail();
  const std::uint32_t n = word(12);
  if (cell.size() != 20 + std::size_t{n} * 12) return fail();
  for (std::size_t at = 20; at < cell.size(); at += 12) {
    if (word(at) != 8) return fail();  // a NULL is -1
  }
  return cell.substr(20);
}

namespace {

// The 8-byte big-endian values of array elements (each after its length).
template <typename T>
void appendElements(std::string_view elements, std::vector<T>* out) {
  out->reserve(out->size() + elements.size() / 12);
  for (std::size_t at = 0; at < elements.size(); at += 12) {
    std::uint64_t v = 0;
    std::memcpy(&v, elements.data() + at + 4, 8);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    out->push_back(std::bit_cast<T>(v));
  }
}

}  // namespace

Status Rows::Int64Array(int row, int col, std::vector<std::int64_t>* out) const {
  auto elements = array8(row, col, {kInt8, kTimestampTz});
  if (!elements) return Fail(elements.error());
  appendElements(*elements, out);
  return {};
}

Status Rows::DoubleArray(int row, int col, std::vector<double>* out) const {
  auto elements = array8(row, col, {kFloat8});
  if (!elements) return Fail(elements.error());
  appendElements(*elements, out);
  return {};
}

Result<std::string> Rows::Bytes(int row, int col) const {
  auto t = Text(row, col);
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2 != 0) return Fail("cannot read bytea value");
  std::string out;
  out.reserve((t.size() - 2) / 2);
  for (std::size_t i = 2; i < t.size(); i += 2) {
    int hi = HexDigitValue(t[i]), lo = HexDigitValue(t[i + 1]);
    if (hi < 0 || lo < 0) return Fail("cannot read bytea value");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

// The statements one connection has seen, most recently used first. A text
// is prepared on its second use, so one-off statements (DDL, dynamic SQL)
// never pay a round trip for a statement they will not run again. The list
// is bounded: the least recently used text drops out, and its prepared
// statement is deallocated before the next prepare.
class StatementCache {
 public:
  struct Entry {
    std::string sql;
    std::string name;  // empty until prepared
    int uses = 0;      // while unprepared
  };

  // The text's entry, now the most recent; a text not seen before gets one.
  Entry& Use(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return *it->second;
    }
    if (order_.size() >= kStatementTexts) {
      Entry& last = order_.back();
      if (!last.name.empty()) stale_.push_back(std::move(last.name));
      index_.erase(last.sql);
      order_.pop_back();
    }
    order_.push_front({std::string(sql), {}, 0});
    index_.emplace(order_.front().sql, order_.begin());
    return order_.front();
  }

  std::string NextName() { return "pellomar_" + std::to_string(++named_); }

  // The server no longer has it (`exists` false) or must drop it.
  void Unprepare(Entry& e, bool exists) {
    if (exists) stale_.push_back(std::move(e.name));
    e.name.clear();
  }

  std::vector<std::string>& Stale() { return stale_; }

  void Clear() {
    index_.clear();
    order_.clear();
    stale_.clear();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::list<Entry> order_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator, Hash, std::equal_to<>> index_;
  std::vector<std::string> stale_;  // prepared on the server, no longer listed
  std::uint64_t named_ = 0;
};

// Keeps the cache with its connection: libpq frees it with the connection
// and empties it when the connection is reset (the server session is new).
int cacheEvents(PGEventId id, void* info, void*) {
  switch (id) {
    case PGEVT_CONNRESET: {
      auto* e = static_cast<PGEventConnReset*>(info);
      if (auto* c = static_cast<StatementCache*>(PQinstanceData(e->conn, cacheEvents))) c->Clear();
      break;
    }
    case PGEVT_CONNDESTROY: {
      auto* e = static_cast<PGEventConnDestroy*>(info);
      delete static_cast<StatementCache*>(PQinstanceData(e->conn, cacheEvents));
      break;
    }
    default: break;
  }
  return 1;
}

// Null when libpq refuses the registration, or the connection is one whose
// statements all go unnamed: statements then go unprepared.
StatementCache* cacheOf(PGconn* conn) {
  if (PQinstanceData(conn, unnamedOnlyEvents) != nullptr) return nullptr;
  if (auto* c = static_cast<StatementCache*>(PQinstanceData(conn, cacheEvents))) return c;
  if (PQregisterEventProc(conn, cacheEvents, "pellomar statements", nullptr) != 1) return nullptr;
  auto cache = std::make_unique<StatementCache>();
  if (PQsetInstanceData(conn, cacheEvents, cache.get()) != 1) return nullptr;
  return cache.release();
}

// A prepared statement the server no longer has, or whose plan a schema
// change made stale ("cached plan must not change result type").
bool statementGone(std::string_view sqlstate) { return sqlstate == "26000"; }
bool statementStale(std::string_view sqlstate) { return sqlstate == "0A000"; }

struct Bound {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Exec's course on one connection, the same whoever waits for the server:
// the exchanges it sends in turn (the statements that dropped out
// deallocated, a prepare, the run, once more after a lost or stale
// statement) and what each one's outcome means next. `params` must outlive it.
class ExecPlan {
 public:
  ExecPlan(PGconn* conn, std::string_view sql, const Params& params) : conn_(conn), params_(params) {
    // Nothing was sent: the connection is as good as before.
    if (auto st = params.Check(); !st) {
      out_.emplace(ExecOutcome{Fail(st.error()), false});
      return;
    }
    bound_ = {params.Values(), params.Lengths(), params.Formats()};
    cache_ = cacheOf(conn);
    tx_ = PQtransactionStatus(conn);
    // In a failed transaction every statement fails anyway: nothing to prepare.
    if (cache_ == nullptr || tx_ == PQTRANS_INERROR) {
      text_ = std::string(sql);
      return;
    }
    entry_ = &cache_->Use(sql);
    if (!entry_->name.empty()) {
      step_ = kRun;
    } else if (++entry_->uses >= 2) {
      toPrepare();
    }
  }

  // Whether an exchange is still to be sent.
  bool Pending() const { return !out_.has_value(); }
  int resultFormat() const { return params_.WantsBinaryResults() ? 1 : 0; }

  Exchange Send() {
    switch (step_) {
      case kUnnamed: {
        const char* sql = entry_ != nullptr ? entry_->sql.c_str() : text_.c_str();
        return Exchange(conn_, PQsendQueryParams(conn_, sql, params_.Count(), nullptr, bound_.values.data(),
                                                 bound_.lengths.data(), bound_.formats.data(), resultFormat()) == 1);
      }
      case kDeallocate: {
        std::string script;
        for (const auto& name : cache_->Stale()) script += "DEALLOCATE " + name + ";";
        cache_->Stale().clear();
        return Exchange(conn_, PQsendQuery(conn_, script.c_str()) == 1);
      }
      case kPrepare:
        name_ = cache_->NextName();
        return Exchange(conn_, PQsendPrepare(conn_, name_.c_str(), entry_->sql.c_str(), params_.Count(), nullptr) == 1);
      case kRun:
      case kRunAgain: break;
    }
    sqlstate_.clear();
    return Exchange(conn_,
                    PQsendQueryPrepared(conn_, entry_->name.c_str(), params_.Count(), bound_.values.data(),
                                        bound_.lengths.data(), bound_.formats.data(), resultFormat()) == 1,
                    step_ == kRun ? &sqlstate_ : nullptr);
  }

  // The outcome of the exchange Send began.
  void Finished(ExecOutcome out) {
    switch (step_) {
      case kUnnamed:
      case kRunAgain: break;
      case kDeallocate:
        // One the server no longer has is no loss.
        if (out.broken) break;
        step_ = kPrepare;
        return;
      case kPrepare:
        if (!out.rows) break;
        entry_->name = std::move(name_);
        step_ = retried_ ? kRunAgain : kRun;
        return;
      case kRun:
        if (out.rows || out.broken || !(statementGone(sqlstate_) || statementStale(sqlstate_))) break;
        cache_->Unprepare(*entry_, statementStale(sqlstate_));
        // Inside a transaction the failure has ended it: its error stands,
        // and the next use prepares afresh.
        if (tx_ != PQTRANS_IDLE) break;
        retried_ = true;
        toPrepare();
        return;
    }
    out_.emplace(std::move(out));
  }

  ExecOutcome Take() { return std::move(*out_); }

 private:
  enum Step { kUnnamed, kDeallocate, kPrepare, kRun, kRunAgain };

  // Inside a transaction the deallocation waits: a failure there would end it.
  void toPrepare() {
    step_ = !cache_->Stale().empty() && PQtransactionStatus(conn_) == PQTRANS_IDLE ? kDeallocate : kPrepare;
  }

  PGconn* conn_;
  const Params& params_;
  Bound bound_;
  StatementCache* cache_ = nullptr;
  StatementCache::Entry* entry_ = nullptr;
  std::string text_;  // the text when there is no entry
  PGTransactionStatusType tx_ = PQTRANS_IDLE;
  Step step_ = kUnnamed;
  bool retried_ = false;
  std::string name_;      // being prepared
  std::string sqlstate_;  // of the run's first error
  std::optional<ExecOutcome> out_;
};

// ExecAsync's course: the plan's exchanges in turn, each wait for the socket
// on the reactor. Owned by the wait in progress.
class AsyncExec : public std::enable_shared_from_this<AsyncExec> {
 public:
  AsyncExec(Context ctx, PGconn* conn, std::shared_ptr<Reactor> reactor, std::string sql, Params params,
            std::function<void(ExecOutcome)> done)
      : ctx_(std::move(ctx)),
        conn_(conn),
        reactor_(std::move(reactor)),
        sql_(std::move(sql)),
        params_(std::move(params)),
        plan_(conn, sql_, params_),
        done_(std::move(done)) {}

  // Sends what is next, until an exchange must wait or the outcome is in.
  void Next() {
    while (plan_.Pending()) {
      if (ctx_.Done()) {
        plan_.Finished({Fail(ctxError(ctx_)), false});
        continue;
      }
      x_.emplace(plan_.Send());
      if (!x_->Done()) return wait();
      plan_.Finished(x_->Take());
    }
    std::exchange(done_, nullptr)(plan_.Take());
  }

 private:
  void wait() {
    const auto want = x_->WantsWrite() ? Reactor::Want::kWrite : Reactor::Want::kRead;
    const auto deadline = ctx_.Deadline().value_or(Context::TimePoint::max());
    auto self = shared_from_this();
    if (reactor_->WhenReady(PQsocket(conn_), want, deadline, [self](bool ready) { self->ready(ready); })) return;
    stopped();
  }

  void ready(bool ok) {
    if (!ok && ctx_.Done()) {
      cancelRunning(conn_);
      plan_.Finished({Fail(ctxError(ctx_)), true});
      return Next();
    }
    if (!ok) return stopped();
    x_->Advance(true);
    if (!x_->Done()) return wait();
    plan_.Finished(x_->Take());
    Next();
  }

  // The reactor no longer waits: the statement is left to the server, and
  // the connection given up.
  void stopped() {
    plan_.Finished({Fail(Error("the loop that waits for the server stopped", ErrorKind::kUnavailable)), true});
    Next();
  }

  Context ctx_;
  PGconn* conn_;
  std::shared_ptr<Reactor> reactor_;
  std::string sql_;
  Params params_;
  ExecPlan plan_;
  std::optional<Exchange> x_;
  std::function<void(ExecOutcome)> done_;
};

}  // namespace

ExecOutcome Exec(const Context& ctx, PGconn* conn, std::string_view sql, const Params& params) {
  ExecPlan plan(conn, sql, params);
  std::optional<SocketWait> waits;  // made at the first exchange
  while (plan.Pending()) {
    if (ctx.Done()) {
      plan.Finished({Fail(ctxError(ctx)), false});
      continue;
    }
    Exchange x = plan.Send();
    if (!waits) waits.emplace(ctx);
    plan.Finished(drive(*waits, conn, x));
  }
  return plan.Take();
}

void ExecAsync(const Context& ctx, PGconn* conn, Reactor& reactor, std::string sql, Params params,
               std::function<void(ExecOutcome)> done) {
  std::make_shared<AsyncExec>(ctx, conn, reactor.shared_from_this(), std::move(sql), std::move(params), std::move(done))
      ->Next();
}

ExecOutcome ExecScript(const Context& ctx, PGconn* conn, std::string_view script) {
  if (ctx.Done()) return {Fail(ctxError(ctx)), false};
  const std::string text(script);
  Exchange x(conn, PQsendQuery(conn, text.c_str()) == 1);
  return drive(SocketWait(ctx), conn, x);
}

std::optional<Instant> ParseTimestamp(std::string_view s) {
  // YYYY-MM-DD HH:MM:SS[.f...]±HH[:MM[:SS]]
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  int nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
  const int sign = s[i] == '-' ? -1 : 1;
  ++i;
  int oh = 0, om = 0, os = 0;
  if (!digits(s, i, 2, &oh)) return std::nullopt;
  i += 2;
  if (i < s.size() && s[i] == ':') {
    if (!digits(s, i + 1, 2, &om)) return std::nullopt;
    i += 3;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, &os)) return std::nullopt;
      i += 3;
    }
  }
  if (i != s.size()) return std::nullopt;
  const std::int32_t off = sign * (oh * 3600 + om * 60 + os);
  return Instant::FromCivil(y, mo, d, h, mi, sec, nanos, off);
}

}  // namespace pellomar::db::pg
