// UTF-8 as every part of the system reads it: a sequence is well formed only
// in its shortest form, outside the surrogates and up to U+10FFFF. Callers
// treat a byte that starts no well-formed sequence on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellomar::utf8 {

// The length of the well-formed sequence at p (n > 0 bytes left), or 0 when
// there is none; its code point goes to *cp when asked for. Inline: the JSON
// writer calls it for every byte past ASCII.
inline std::size_t Decode(const unsigned char* p, std::size_t n, char32_t* cp = nullptr) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    if (cp != nullptr) *cp = c;
    return 1;
  }
  std::size_t len = 0;
  char32_t r = 0;
  // The second byte's range is what rules out overlong forms, surrogates
  // and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  r = (r << 6) | (p[1] & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    r = (r << 6) | (p[k] & 0x3F);
  }
  if (cp != nullptr) *cp = r;
  return len;
}

// The same at s[i], i < s.size().
inline std::size_t Decode(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  return Decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp);
}

}  // namespace pellomar::utf8
