/*
 * Works on text byte by byte: trimming, ASCII case folding, splitting, replacing, UTF-8 checks,
 * hex and entity escaping. TrimSpace and Split return views into their input, so the underlying
 * text must outlive the results; the functions that change text build a new string. Case folding
 * touches A to Z alone and so does not depend on the locale. The UTF-8 functions step by the
 * length utf8::Decode returns, taking 0 as malformed.
 */
#include "common/strings.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace pellomar {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different lengths cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would be found at start every time and the loop below would never advance,
  // so the whole text is the one part.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty: "a,b," split at "," gives "a", "b" and "".
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty match would leave start where it is and loop forever; the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Moves past the match in the input, so inserted text is not searched again: "aa" with "a"
    // replaced by "aa" gives "aaaa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::Decode(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::Decode(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, since a negative char would shift to a negative index into kHex. Byte 0xAF then
    // splits into 10 and 15, written as "af".
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

namespace {

// "&", "<" and ">" as entities; with `quotes`, '"' and "'" too.
std::string escapeEntities(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  // Reads the input and never the output, so the ampersand of an entity just added is not escaped
  // a second time.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&#34;" : "\""; break;
      case '\'': out += quotes ? "&#39;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeMarkup(std::string_view s) { return escapeEntities(s, false); }

std::string EscapeHTML(std::string_view s) { return escapeEntities(s, true); }

}  // namespace pellomar
