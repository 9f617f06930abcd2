/*
 * Turns a handler's outcome into one JSON answer and reads its paging query. The writers set the
 * header, then the status, then the body, and a document that failed to encode goes to the error
 * writer before a status is sent. Outage answers share a process-wide counter behind a mutex that
 * thins out their log lines.
 */
#include "api/cloud/answers.h"

#include <chrono>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/mutex.h"

namespace pellomar::api::cloud {

void WriteCloudJSON(server::ResponseWriter& w, int status, Result<std::string> encoded) {
  if (!encoded) {
    log::Error("encoding answer failed", {{"error", encoded.error()}});
    return WriteCloudError(w, 500, "internal error");
  }
  w.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  encoded->push_back('\n');
  w.WriteOwned(std::move(*encoded));
}

void WriteCloudError(server::ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  AppendJsonString(body, message);
  body += "}\n";
  w.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void WriteCloudStatus(server::ResponseWriter& w, int status, std::string_view key, std::string_view value) {
  JsonWriter j;
  j.BeginObject().Field(key, value).EndObject();
  WriteCloudJSON(w, status, j.Finish());
}

bool StoreUnavailable(const Error& e) { return Is(e, ErrorKind::kUnavailable); }

void WriteStoreUnavailable(server::ResponseWriter& w, std::string_view what, const Error& e) {
  // One line for an outage, not one per push of every member.
  static Mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> logged;
  static std::int64_t since = 0;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::int64_t> answered;
  {
    MutexLock lock(mu);
    // Counts this answer too: the first outage logs 1, 41 more within the minute stay silent, and
    // the next one after it logs 42. The line is written after the lock is released, so a slow log
    // does not hold up other requests here.
    ++since;
    if (!logged || now - *logged >= std::chrono::minutes(1)) {
      logged = now;
      answered = std::exchange(since, 0);
    }
  }
  if (answered) log::Warn("database unavailable", {{"failed", what}, {"error", e}, {"answered_503", *answered}});
  w.Set("Retry-After", kStoreRetryAfter);
  WriteCloudError(w, 503, "database unavailable");
}

namespace {

// A whole number, or nothing.
std::optional<long long> wholeNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  const char* b = s.data();
  if (*b == '+') ++b;  // strconv.Atoi accepts a leading sign
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // Trailing text, a lone sign and a value too large for long long give nothing, so "20x" leaves
  // the caller's default.
  if (ec != std::errc() || p != s.data() + s.size() || b == s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Page ParsePagination(const server::ServerRequest& r) {
  Page p;
  if (auto n = wholeNumber(r.Query("per_page")); n && *n >= 1) p.limit = static_cast<int>(std::min<long long>(*n, 100));
  if (auto n = wholeNumber(r.Query("page")); n && *n >= 2) {
    // page=3 with per_page=20 gives (3 - 1) * 20 = 40; the two caps keep the product below
    // 10,000,000, well within int.
    p.offset = static_cast<int>((std::min<long long>(*n, 100000) - 1) * p.limit);
  }
  return p;
}

}  // namespace pellomar::api::cloud
