#include "common/log.h"

#include <atomic>
#include <chrono>

#include "common/json_writer.h"

namespace pellomar::log {

namespace {

std::mutex g_mu;
std::shared_ptr<Handler>& handlerSlot() {
  static std::shared_ptr<Handler> h = std::make_shared<TextHandler>(stderr, Level::kInfo);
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

void JsonHandler::Handle(const Record& r) {
  std::string line;
  line.reserve(128);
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
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void TextHandler::Handle(const Record& r) {
  std::string line;
  line.reserve(128);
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
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(g_mu);
  auto prev = std::move(handlerSlot());
  handlerSlot() = std::move(handler);
  return prev;
}

std::shared_ptr<Handler> CurrentHandler() {
  std::lock_guard lock(g_mu);
  return handlerSlot();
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

}  // namespace pellomar::log
