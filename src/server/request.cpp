/*
 * Answers lookups on a request and gathers its answer in memory until the server takes it. The
 * first write or WriteHeader goes through fixStatus, which runs the registered hooks while headers
 * can still change. Text lies either in the writer's own string or in a shared one, and unshare
 * turns the second into the first before anything is appended.
 */
#include "server/request.h"

#include <unistd.h>

#include <algorithm>

#include "common/strings.h"

namespace pellomar::server {

// On false, `out` holds what was decoded before the bad escape, so callers must not use it.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must be there: "%41" passes with i = 0 and size 3 and gives 4 * 16 + 1 = 65,
      // "A", while "%4" fails.
      if (i + 2 >= in.size()) return false;
      const int hi = HexDigitValue(in[i + 1]);
      const int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string_view ServerRequest::HeaderValue(std::string_view name) const {
  for (const http::Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::string ServerRequest::Query(std::string_view name) const {
  std::string key;
  std::string value;
  for (std::string_view part : Split(query, "&")) {
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    // Without "=", eq is npos and substr takes the whole part as the key. A key that does not
    // decode is passed over, so a later parameter can still match.
    if (!PercentDecode(part.substr(0, eq), true, key) || key != name) continue;
    // The first match decides, even with no value or a malformed one: "a&a=1" gives "" for "a".
    if (eq == std::string_view::npos) return "";
    if (!PercentDecode(part.substr(eq + 1), true, value)) return "";
    return value;
  }
  return "";
}

std::string_view ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// A name holds one value: setting it again replaces the old one.
void ServerRequest::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

Result<std::string_view> ServerRequest::Body() const {
  if (body_too_large_) return Fail(Error(std::string(kBodyTooLarge), ErrorKind::kInvalidInput));
  return std::string_view(body_);
}

void ServerRequest::MarkBodyTooLarge() {
  body_too_large_ = true;
  body_.clear();
  body_.shrink_to_fit();
}

// `value` must not be a view into this writer's headers, since Del may destroy the string before
// Add copies it.
void ResponseWriter::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void ResponseWriter::Add(std::string_view name, std::string_view value) {
  // Room for the headers the middlewares set on every answer, at once.
  if (headers_.empty()) headers_.reserve(kUsualHeaders);
  headers_.push_back({std::string(name), std::string(value)});
}

void ResponseWriter::Del(std::string_view name) {
  std::erase_if(headers_, [&](const http::Header& h) { return EqualFold(h.name, name); });
}

std::string_view ResponseWriter::Get(std::string_view name) const {
  for (const http::Header& h : headers_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) fixStatus(status);
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) fixStatus(200);
  unshare();
  body_.append(data);
}

void ResponseWriter::WriteOwned(std::string data) {
  if (status_ == 0) fixStatus(200);
  unshare();
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

void ResponseWriter::WriteShared(std::shared_ptr<const std::string> data) {
  if (status_ == 0) fixStatus(200);
  // Sharing works only for a first write. After other bytes the data is copied behind them, and a
  // null pointer adds nothing but still fixes the status.
  if (body_.empty() && !shared_ && data) {
    shared_ = std::move(data);
  } else if (data) {
    Write(*data);
  }
}

std::shared_ptr<const std::string> ResponseWriter::TakeBody(std::string& body) {
  body = std::move(body_);
  // A moved-from string has no promised content, so it is emptied explicitly.
  body_.clear();
  return std::move(shared_);
}

void ResponseWriter::unshare() {
  if (!shared_) return;
  // Copied, not moved: other answers may hold the same string.
  body_ = *shared_;
  shared_.reset();
}

void ResponseWriter::WriteFile(std::shared_ptr<const FileBody> file) {
  if (status_ == 0) fixStatus(200);
  body_.clear();
  shared_.reset();
  file_ = std::move(file);
}

void ResponseWriter::BeforeStatus(std::function<void(ResponseWriter&)> f) { before_status_.push_back(std::move(f)); }

// Hooks run in the order they were added. One must not call BeforeStatus, which could reallocate
// the vector being walked.
void ResponseWriter::fixStatus(int status) {
  // Set first, so that a hook that writes cannot run the hooks again.
  status_ = status;
  for (const auto& f : before_status_) f(*this);
}

// Headers go too, so a kept hook that uses Add does not leave its header twice when it runs again.
void ResponseWriter::Reset() {
  status_ = 0;
  headers_.clear();
  body_.clear();
  shared_.reset();
  file_.reset();
}

}  // namespace pellomar::server
