/*
 * Builds the quoted literal in one pass over the bytes. An ASCII byte is settled by a switch for
 * the named escapes, then a range test for the other control bytes. Anything from 0x80 up goes
 * through utf8::Decode, whose length says how far to move on, and printable decides between
 * copying the bytes and writing the code point in hex.
 */
#include "common/quote.h"

#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.h"

namespace pellomar {

namespace {

// The runes a terminal would not show as a glyph: C1 controls, the format
// and separator characters that hide or move text.
bool printable(char32_t r) {
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x61C || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the
    // ASCII test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t r = 0;
    const std::size_t n = utf8::Decode(s, i, &r);
    // Only this one byte is escaped and the scan resumes at the next, so \xc0\xaf comes out as two
    // \x escapes.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (printable(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace pellomar
