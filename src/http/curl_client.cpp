/*
 * Performs HTTP exchanges with libcurl for both the plain and the guarded client, which are one
 * class with an optional guard. Do checks the URL and works out the time left, then sets up a
 * fresh curl handle and runs it to the end on the calling thread. While curl runs, it calls back
 * into the free functions here, which collect headers and body, watch the context and judge
 * addresses. They share one Transfer with Do, and the flags they leave there let Do name the real
 * cause when curl reports only a general failure.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/strings.h"
#include "http/client.h"
#include "http/libcurl.h"

namespace pellomar::http {

std::string Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

namespace {

// Both constructors call this, so the global set-up is done before any handle exists, and once
// only even if clients are made on several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, living on Do's stack and passed to the callbacks as their void pointer.
// ctx and guard are borrowed and must last until curl_easy_perform returns.
struct Transfer {
  const Context* ctx = nullptr;
  std::int64_t max_body = kMaxBodyBytes;
  bool too_large = false;
  bool discard = false;
  const GuardedOptions* guard = nullptr;
  bool refused = false;  // the guard turned a connection down
  Response resp;
};

// Anything less than the full count returned makes curl stop the transfer. The size is checked
// before appending, so the stored body never passes the limit: with 1048570 bytes held and a limit
// of 1048576, a piece of 10 is refused whole.
size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t bytes = size * n;
  if (t->discard) return bytes;
  if (static_cast<std::int64_t>(t->resp.body.size() + bytes) > t->max_body) {
    t->too_large = true;
    return 0;  // curl aborts the transfer
  }
  t->resp.body.append(data, bytes);
  return bytes;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t bytes = size * n;
  std::string_view line(data, bytes);
  // Each response of the exchange starts over (a 100 Continue, say).
  if (HasPrefix(line, "HTTP/")) t->resp.headers.clear();
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.headers.push_back(
        {std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return bytes;
}

// A result other than 0 makes curl abort, which is how a cancelled context ends an exchange that
// is merely waiting.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->ctx->Done() ? 1 : 0;
}

// Judges the address curl is about to dial: the one actually used, so a
// name resolving to a refused address and a redirect to one fail alike.
curl_socket_t onOpenSocket(void* arg, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(arg);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (addr->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr;
  if (addr->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr;
  // The order matters: inet_ntop needs a raw address, and allow_address needs the text it writes.
  // An address that is neither IPv4 nor IPv6, or that cannot be written as text, counts as
  // refused.
  if (raw == nullptr || inet_ntop(addr->family, raw, text, sizeof text) == nullptr || !t->guard->allow_address(text)) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A URL's scheme in lower case ("HTTPS://h/" is "https://h/"): schemes are
// case-insensitive, and the checks below read the lower-case form.
std::string lowerScheme(std::string_view url) {
  std::string out(url);
  const std::size_t end = out.find("://");
  if (end == std::string::npos) return out;
  for (std::size_t i = 0; i < end; ++i) {
    if (std::isalpha(static_cast<unsigned char>(out[i])) == 0) return out;
  }
  for (std::size_t i = 0; i < end; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// A guard_ that is set is what makes a client guarded. Do changes no member and keeps its working
// state in locals, so exchanges on several threads share only the options; allow_address may then
// be called from several threads at once.
class CurlClient final : public Client {
 public:
  explicit CurlClient(CurlOptions o) : opts_(std::move(o)) { globalInit(); }
  explicit CurlClient(GuardedOptions g) : guard_(std::move(g)) {
    // Read from guard_ because g has been moved from. Copying it lets Do treat the CA file alike
    // for both kinds of client; the body limit stays at its default.
    opts_.ca_file = guard_->ca_file;
    globalInit();
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    if (auto err = ctx.Err()) return Fail(*err);
    // A guarded client stays with https even when the request allows http.
    const bool allowHttp = req.allow_http && !guard_;
    const std::string url = lowerScheme(req.url);
    if (!HasPrefix(url, "https://") && !(allowHttp && HasPrefix(url, "http://"))) {
      return Fail(
          InvalidInputError(allowHttp ? "only http and https URLs are allowed" : "only https URLs are allowed"));
    }

    // The smaller of the request's time-out and what the context has left.
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout.Chrono());
    // The guard can only shorten the time. With 30 s asked for, a guard of 10 s and 4 s left in
    // the context, the result is 4000 ms.
    if (guard_) {
      timeout =
          std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(guard_->total_timeout.Chrono()));
    }
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      timeout = std::min(timeout, left);
    }
    // curl takes a time-out of 0 as no limit at all, so it must not get one. Less than a
    // millisecond left is cut to 0 and counts as expired.
    if (timeout.count() <= 0) return Fail(DeadlineExceededError());

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail("creating an HTTP transfer failed");
    CURL* c = easy.get();
    std::unique_ptr<curl_slist, ListDeleter> list;
    std::vector<std::string> lines;
    bool hasType = false;
    for (const Header& h : req.headers) {
      hasType = hasType || EqualFold(h.name, "Content-Type");
      // curl's "Name;" form sends a header with an empty value.
      lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (req.method != "GET") {
      // Only the caller's type (curl would add a form type), and no
      // 100-continue round trip.
      if (!hasType) lines.emplace_back("Content-Type:");
      lines.emplace_back("Expect:");
    }
    for (const std::string& line : lines) {
      // On failure the old list is untouched and still owned by list. On success next already
      // contains the old entries, so list must release them before the reset, or they would be
      // freed.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return Fail("building request headers failed");
      (void)list.release();
      list.reset(next);
    }

    Transfer t;
    t.ctx = &ctx;
    t.max_body = opts_.max_body_bytes;
    t.discard = req.discard_body;
    // Null for a plain client; onOpenSocket uses it unchecked, which holds because that hook is
    // installed only when there is a guard.
    t.guard = guard_ ? &*guard_ : nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Signals are not safe in a threaded program; time-outs use the clock.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, allowHttp ? "http,https" : "https");
    // Off unless asked: a redirect could carry a header to another host.
    const int redirects = std::clamp(guard_ ? guard_->max_redirects : req.max_redirects, 0, 10);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, allowHttp ? "http,https" : "https");
    std::unique_ptr<curl_slist, ListDeleter> resolve;
    if (guard_) {
      // The hook would see only a proxy's address.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
      curl_easy_setopt(
          c, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(guard_->connect_timeout.Chrono()).count()));
      // These entries replace only the name lookup; the address they give still has to pass
      // onOpenSocket.
      for (const std::string& entry : guard_->resolve) {
        curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
        if (next == nullptr) return Fail("building the resolve list failed");
        (void)resolve.release();
        resolve.reset(next);
      }
      if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate's name match the host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // Without this curl never calls onProgress, and a cancelled context would go unnoticed until
    // the time-out.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // Replaces only the method's name; setting the body below is what makes curl send one.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // curl keeps this pointer and does not copy the data, so req.body must stay unchanged until
      // the transfer ends. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // Causes are tried from the most specific down. The context comes first, because an abort by
      // onProgress would otherwise surface as a curl error.
      if (auto err = ctx.Err()) return Fail(*err);
      // Looked at only after a failure: if one address of a host is refused and curl connects to
      // another, the exchange succeeds.
      if (t.refused) return Fail(Error(guard_->refusal, ErrorKind::kForbidden));
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return Fail(fmt::sprintf("response body exceeds %d bytes", opts_.max_body_bytes));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(DeadlineExceededError());
      // The error buffer names the host at most, never a header.
      return Fail(Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), ErrorKind::kUnavailable));
    }
    // curl writes a long through this pointer, so an int will not do. After followed redirects it
    // is the status of the last response.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    // The move is spelled out because a member of a local is not moved implicitly, and the body
    // can be large.
    return std::move(t.resp);
  }

 private:
  CurlOptions opts_;
  std::optional<GuardedOptions> guard_;
};

}  // namespace

std::shared_ptr<Client> NewCurlClient(CurlOptions options) { return std::make_shared<CurlClient>(std::move(options)); }

std::shared_ptr<Client> NewGuardedClient(GuardedOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace pellomar::http
