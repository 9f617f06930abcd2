// What a handler of our server sees: the request as read (the peer address
// from the socket only, never from a header) and a buffered answer that goes
// out whole once the handler returns, so a handler encodes before it sets
// the status.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/reactor.h"
#include "http/client.h"

namespace pellomar::server {

class ResponseWriter;

// Text of the failure a body over the limit reads as.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Values that hold for a whole connection, kept by the server for its
// requests (see ServerRequest::ConnectionValue).
struct ConnectionMemo {
  Mutex mu;
  std::map<std::string, std::any, std::less<>> values GUARDED_BY(mu);
};

class ServerRequest {
 public:
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // the target's path part, still percent-encoded
  std::string query;   // after "?", without it
  // The pattern of the route the router matched, from the root
  // ("/api/auth/login"), set before the route's middlewares run: what a
  // middleware keys on, never the path as sent, whose spellings are many.
  // Empty before the match; it stays valid as long as the router.
  std::string_view route;
  std::vector<http::Header> headers;
  std::string peer;  // address of the socket's peer ("127.0.0.1", "::1")
  std::uint16_t peer_port = 0;
  std::string local;  // our end of the socket, in the same form
  std::uint16_t local_port = 0;
  // Ends when the client leaves, the server stops or its deadline passes;
  // carries values such as the signed-in user.
  Context ctx = Context::Background();
  // When the request had arrived whole (a request built by hand: when it was
  // made), for deadlines that count the wait for a worker.
  Context::TimePoint received = std::chrono::steady_clock::now();

  // The first header of that name (case-insensitive), or "".
  std::string_view HeaderValue(std::string_view name) const;
  // The decoded value of the first query parameter of that name, or "".
  std::string Query(std::string_view name) const;
  // A `{name}` segment of the matched route, decoded, or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Writes an answer into the writer it is given.
  using Answer = std::function<void(ResponseWriter&)>;
  // Ends a deferred request: `answer`, when set, is run on the thread that
  // sends the answer, just before it goes, so the thread that calls this
  // does no more than hand it over; when empty, the answer is in the writer.
  using Resume = std::function<void(Answer answer)>;
  // For a handler whose answer waits on work elsewhere: it returns at once
  // without answering, and calls the result once, from any thread, when the
  // answer is ready. Until then the writer and the request stay valid; from
  // then on they are the server's, even while the handler still runs. A
  // handler that throws once it has deferred is logged and the call still
  // answers. Empty where the server cannot wait so (a request built by
  // hand): answer before returning.
  Resume Defer() const { return defer_ ? defer_() : nullptr; }
  // The server's side of Defer.
  void SetDefer(std::function<Resume()> defer) { defer_ = std::move(defer); }
  // Where a deferring handler waits on a socket of its own (the store's):
  // the server's I/O threads, set for a quick handler and valid while the
  // server lives. Null on a worker, and where Defer is empty.
  Reactor* reactor = nullptr;

  // A value fixed for the connection's life (its peer's account, say): `make`
  // runs on the connection's first ask for `key` and the value is kept for
  // its later requests. A request built by hand makes it on every ask.
  template <typename T, typename Make>
  T ConnectionValue(std::string_view key, Make&& make) const {
    return ConnectionValue<T>(key, std::forward<Make>(make), [](const T&) { return true; });
  }
  // The same for a value that may not be final: one `keep` refuses (a
  // lookup that failed, say) serves this request alone and is made again on
  // the next ask.
  template <typename T, typename Make, typename Keep>
  T ConnectionValue(std::string_view key, Make&& make, Keep&& keep) const {
    if (!memo_) return make();
    {
      MutexLock lock(memo_->mu);
      if (auto it = memo_->values.find(key); it != memo_->values.end()) return std::any_cast<T>(it->second);
    }
    T value = make();
    if (!keep(value)) return value;
    MutexLock lock(memo_->mu);
    memo_->values.try_emplace(std::string(key), value);
    return value;
  }
  // The server's side of ConnectionValue.
  void SetConnectionMemo(std::shared_ptr<ConnectionMemo> memo) { memo_ = std::move(memo); }

  // The body, or kBodyTooLarge when it went over a limit.
  Result<std::string_view> Body() const;
  bool BodyTooLarge() const { return body_too_large_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  // Drops the body and makes every read of it fail.
  void MarkBodyTooLarge();
  std::size_t BodySize() const { return body_.size(); }

 private:
  std::string body_;
  bool body_too_large_ = false;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::function<Resume()> defer_;
  std::shared_ptr<ConnectionMemo> memo_;
};

// An open file sent as an answer's body: `length` bytes from `offset`, read
// in chunks while the answer goes out. Closes the file when dropped.
class FileBody {
 public:
  FileBody(file::UniqueFd fd, std::int64_t offset, std::int64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}

  int Fd() const { return fd_.Get(); }
  std::int64_t Offset() const { return offset_; }
  std::int64_t Length() const { return length_; }

 private:
  file::UniqueFd fd_;
  std::int64_t offset_;
  std::int64_t length_;
};

class ResponseWriter {
 public:
  // Replaces every earlier value of the header; never appends.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value (for headers that repeat).
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  std::string_view Get(std::string_view name) const;
  // The first call fixes the status; later ones are ignored.
  void WriteHeader(int status);
  // Runs `f` just before the status is fixed (first WriteHeader or Write),
  // while headers can still be set: the moment a streamed answer's status
  // line would go out. Kept across Reset, so a failure answer made
  // afterwards runs it again; `f` must own what it captures.
  void BeforeStatus(std::function<void(ResponseWriter&)> f);
  // Appends to the body; fixes the status at 200 when none was set.
  void Write(std::string_view data);
  // The same with a body of the caller's, taken without a copy when it is
  // the first write (a large answer is built once and sent as it is).
  void WriteOwned(std::string data);
  // The same with bytes kept elsewhere for many answers (a cached read):
  // sent from where they lie, never copied, unless more is written after.
  void WriteShared(std::shared_ptr<const std::string> data);
  // Sends the file as the whole body, so that a large file never sits in
  // memory; fixes the status at 200 when none was set.
  void WriteFile(std::shared_ptr<const FileBody> file);

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool Written() const { return status_ != 0; }
  const std::vector<http::Header>& Headers() const { return headers_; }
  const std::string& BodyText() const { return shared_ ? *shared_ : body_; }
  // The body, moved out: for the server once the answer is final. A shared
  // body comes out as it is kept; `body` is then left empty.
  std::shared_ptr<const std::string> TakeBody(std::string& body);
  const std::shared_ptr<const FileBody>& File() const { return file_; }
  // Drops whatever was set, for a handler that failed half-way.
  void Reset();

 private:
  static constexpr std::size_t kUsualHeaders = 16;
  void fixStatus(int status);
  void unshare();

  int status_ = 0;
  std::vector<std::function<void(ResponseWriter&)>> before_status_;
  std::vector<http::Header> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the body, when it is shared
  std::shared_ptr<const FileBody> file_;
};

using HandlerFunc = std::function<void(ResponseWriter&, ServerRequest&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// Percent-decoding of a path segment or query part ("+" is a blank only in
// queries); false for a malformed escape.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out);

}  // namespace pellomar::server
