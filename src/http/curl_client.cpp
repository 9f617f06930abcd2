#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/strings.h"
#include "http/client.h"

namespace pellomar::http {

std::string Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  std::int64_t max_body = kMaxBodyBytes;
  bool too_large = false;
  Response resp;
};

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t bytes = size * n;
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

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(CurlOptions o) : opts_(std::move(o)) { globalInit(); }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    if (auto err = ctx.Err()) return Fail(*err);
    if (!HasPrefix(req.url, "https://")) return Fail(InvalidInputError("only https URLs are allowed"));

    // The smaller of the request's time-out and what the context has left.
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout.Chrono());
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      timeout = std::min(timeout, left);
    }
    if (timeout.count() <= 0) return Fail(DeadlineExceededError());

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail("creating an HTTP transfer failed");
    CURL* c = easy.get();
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const Header& h : req.headers) {
      std::string line = h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return Fail("building request headers failed");
      (void)list.release();
      list.reset(next);
    }

    Transfer t;
    t.ctx = &ctx;
    t.max_body = opts_.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Signals are not safe in a threaded program; time-outs use the clock.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect could carry the Authorization header to another host.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      if (auto err = ctx.Err()) return Fail(*err);
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return Fail(fmt::sprintf("response body exceeds %d bytes", opts_.max_body_bytes));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(DeadlineExceededError());
      // The error buffer names the host at most, never a header.
      return Fail(Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), ErrorKind::kUnavailable));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }

 private:
  CurlOptions opts_;
};

}  // namespace

std::shared_ptr<Client> NewCurlClient(CurlOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace pellomar::http
