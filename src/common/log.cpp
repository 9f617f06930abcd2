#include "common/log.h"

#include <atomic>
#include <chrono>

#include "common/json_writer.h"

namespace pellomar::log {

namespace {

// Guards the process's handler.
Mutex g_mu;
std::shared_ptr<Handler>& handlerSlot() REQUIRES(g_mu) {
  static std::shared_ptr<Handler> h = std::make_shared<LineHandler>(Format::kText, stderr, Level::kInfo);
  return h;
}

void appendJsonValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // A non-finite figure must not break the line: write it as text.
          if (!AppendJsonNumber(out, x)) AppendJsonString(out, x != x ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += std::to_string(x.Nanoseconds());
        } else if constexpr (std::is_same_v<T, Instant>) {
          AppendJsonString(out, FormatRFC3339(x));
        }
      },
      v.Get());
}

bool needsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return true;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuote(s)) {
    AppendJsonString(out, s);
  } else {
    out += s;
  }
}

Instant now() { return Instant::FromSystemLocal(std::chrono::system_clock::now()); }

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string ValueText(const Value& v) {
  std::string out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out = "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out = x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out = std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!AppendJsonNumber(out, x)) out = x != x ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
        } else if constexpr (std::is_same_v<T, std::string>) {
          out = x;
        } else if constexpr (std::is_same_v<T, Duration>) {
          out = x.String();
        } else if constexpr (std::is_same_v<T, Instant>) {
          out = FormatRFC3339(x);
        }
      },
      v.Get());
  return out;
}

namespace {

void appendJsonLine(std::string& line, const Record& r) {
  line += "{\"time\":";
  AppendJsonString(line, FormatRFC3339(r.time));
  line += ",\"level\":";
  AppendJsonString(line, LevelName(r.level));
  line += ",\"msg\":";
  AppendJsonString(line, r.message);
  if (r.attrs != nullptr) {
    for (const auto& a : *r.attrs) {
      line += ',';
      AppendJsonString(line, a.key);
      line += ':';
      appendJsonValue(line, a.value);
    }
  }
  line += "}\n";
}

void appendTextLine(std::string& line, const Record& r) {
  line += "time=";
  line += FormatRFC3339(r.time);
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  appendText(line, r.message);
  if (r.attrs != nullptr) {
    for (const auto& a : *r.attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      appendText(line, ValueText(a.value));
    }
  }
  line += '\n';
}

}  // namespace

void LineHandler::Handle(const Record& r) {
  std::string line;
  line.reserve(128);
  switch (format_) {
    case Format::kJson: appendJsonLine(line, r); break;
    case Format::kText: appendTextLine(line, r); break;
  }
  sink_->Write(line);
}

void DirectSink::Write(std::string_view line) {
  MutexLock lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

BufferedSink::BufferedSink(std::FILE* out) : out_(out), writer_(StartThread("log-writer", [this] { run(); })) {}

BufferedSink::~BufferedSink() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_.notify_one();
  writer_.join();
}

namespace {

// After a batch the writer waits this long for the next lines, which come
// without waking it: a busy server's callers make no system call for their
// lines. A line is out this much later at most, unless a flush asks sooner.
constexpr auto kLinger = std::chrono::milliseconds(5);
// Unless this much is waiting: then the line that crosses it wakes the writer.
constexpr std::size_t kWakeBytes = 256 * 1024;

}  // namespace

void BufferedSink::Write(std::string_view line) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    const std::size_t before = pending_.size();
    pending_.append(line);
    appended_ += line.size();
    wake = idle_ || (before < kWakeBytes && pending_.size() >= kWakeBytes);
  }
  if (wake) work_.notify_one();
}

void BufferedSink::Flush() {
  MutexLock lock(mu_);
  const std::uint64_t target = appended_;
  ++flushes_;
  work_.notify_one();
  done_.wait(lock, [&]() REQUIRES(mu_) { return written_ >= target; });
  --flushes_;
}

void BufferedSink::run() {
  // Swapped with the buffer, so that its capacity is reused while the
  // callers fill the other one.
  std::string batch;
  MutexLock lock(mu_);
  for (;;) {
    while (pending_.empty() && !stop_) {
      idle_ = true;
      work_.wait(lock);
      idle_ = false;
    }
    if (pending_.empty()) return;  // stopped, everything written
    batch.swap(pending_);
    lock.unlock();
    // A short write (a closed output) loses the rest of the batch: there is
    // nothing better to do with it, and the next batch may still go out.
    std::fwrite(batch.data(), 1, batch.size(), out_);
    std::fflush(out_);
    const std::size_t n = batch.size();
    batch.clear();
    // What a long stall grew goes back rather than staying reserved.
    if (batch.capacity() > (std::size_t{1} << 20)) batch = std::string();
    lock.lock();
    written_ += n;
    done_.notify_all();
    work_.wait_for(lock, kLinger,
                   [&]() REQUIRES(mu_) { return stop_ || flushes_ > 0 || pending_.size() >= kWakeBytes; });
  }
}

std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler) {
  MutexLock lock(g_mu);
  auto prev = std::move(handlerSlot());
  handlerSlot() = std::move(handler);
  return prev;
}

std::shared_ptr<Handler> CurrentHandler() {
  MutexLock lock(g_mu);
  return handlerSlot();
}

void Flush() {
  if (auto h = CurrentHandler()) h->Flush();
}

bool Enabled(Level level) {
  auto h = CurrentHandler();
  return h && h->Enabled(level);
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  auto h = CurrentHandler();
  if (!h || !h->Enabled(level)) return;
  std::vector<Attr> list(attrs);
  Record r{now(), level, message, &list};
  h->Handle(r);
}

void Log(Level level, std::string_view message, std::vector<Attr> attrs) {
  auto h = CurrentHandler();
  if (!h || !h->Enabled(level)) return;
  Record r{now(), level, message, &attrs};
  h->Handle(r);
}

}  // namespace pellomar::log
