/*
 * Builds JSON text by appending to one string, with helpers that also write a lone string or
 * number to a caller's buffer. JsonWriter puts in commas, colons and indentation itself: Key or
 * beforeValue runs ahead of the text they introduce, and a stack of open brackets tells what is
 * allowed next. Misuse does not stop the calls. The first error is remembered while later calls go
 * on, and Finish returns either that error or the document, once.
 */
#include "common/json_writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/time.h"
#include "common/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellomar {

namespace {

// Zero has to mean plain, because the table below starts out zeroed and names only the exceptions.
enum : unsigned char { kPlain = 0, kEscape = 1, kMultiByte = 2 };

// What a byte needs inside a string literal.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  // The characters <, > and & are legal in JSON strings but are escaped too, so the output can
  // stand inside HTML. plain8 and special16 test for the same set by hand and must change along
  // with this line.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// True when none of the eight bytes at p needs attention: all ASCII from
// 0x20 up, none of the escaped characters.
inline bool plain8(const unsigned char* p) {
  // Tests eight bytes at once inside one 64-bit integer. XOR with a repeated character turns
  // matching bytes into zero, and hasZero then sets the high bit of a zero byte. A borrow can mark
  // a neighbour wrongly, but only when a real match caused it, so the answer to "any at all?"
  // stays exact. Byte order does not matter either.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t bad = x & kHigh;
  bad |= (x - kOnes * 0x20) & ~x & kHigh;  // a byte below 0x20
  bad |= hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'));
  bad |= hasZero(x ^ (kOnes * '<')) | hasZero(x ^ (kOnes * '>')) | hasZero(x ^ (kOnes * '&'));
  return bad == 0;
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at p that needs attention. As signed
// bytes, those from 0x80 up are negative: one comparison catches them with
// the control characters.
inline unsigned special16(const unsigned char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

// The first byte from i on that needs attention, or n.
inline std::size_t skipPlain(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // The bound keeps each load of sixteen bytes inside the text.
  for (; i + 16 <= n; i += 16) {
    // Bit 0 stands for the byte at p + i, so the count of trailing zeros is the offset of the
    // first hit: a mask of binary 10100 gives i + 2.
    if (const unsigned m = special16(p + i); m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
#endif
  while (i + 8 <= n && plain8(p + i)) i += 8;
  while (i < n && kByteClass[p[i]] == kPlain) ++i;
  // The eight-byte test says only that some byte needs attention. The table loop then finds which
  // one, and also walks a tail shorter than eight bytes.
  return i;
}

// The longest int64, -9223372036854775808, takes 20 characters, so the buffer always suffices and
// the error code needs no check. The same holds for the 20 digits of the largest uint64 below.
void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

}  // namespace

// Copies the text in runs: bytes from start up to i are pending, and are appended only when
// something must be replaced or the text ends. Each replacement therefore has to flush the run
// first and then move start past the bytes it replaced.
void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Enough for the text and its two quotes when nothing is escaped; escapes make the string grow
  // further.
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  while (i < n) {
    i = skipPlain(p, i, n);
    if (i == n) break;
    if (kByteClass[p[i]] == kEscape) {
      out.append(s.data() + start, i - start);
      const unsigned char c = p[i];
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof(esc));
        }
      }
      start = ++i;
      continue;
    }
    const std::size_t len = utf8::Decode(p + i, n - i);
    if (len == 0) {
      // Each byte that starts no valid sequence becomes one replacement character.
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      // Just one byte is passed over, so the next one gets its own chance to start a valid
      // sequence.
      start = ++i;
      continue;
    }
    if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // Line and paragraph separators break JavaScript string literals.
      out.append(s.data() + start, i - start);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence stays in the pending run, so it is copied unchanged later.
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// Returns false for NaN and the infinities, which JSON cannot express, and leaves out untouched.
bool AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // Shortest round-trip digits first; to_chars in fixed notation would print
  // large values with every exact digit instead of the shortest ones padded
  // with zeros, which is what other encoders (and JavaScript) emit.
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool neg = *p == '-';
  if (neg) ++p;
  const char* const e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
  char digits[20];
  int nd = 0;
  // Drops the point and keeps the digits: 12.5 arrives as 1.25e+01 and gives 125 with nd = 3.
  // Shortest form needs at most 17 digits.
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp10);

  const double abs = std::fabs(v);
  // Plain notation inside [1e-6, 1e21), as JavaScript and Go print numbers.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // "1e-07" becomes "1e-7"; positive exponents keep their sign.
    out.append(static_cast<const char*>(sci), e + 1);
    const char sign = e[1];
    // The exponent has at least two digits here; leading zeros are dropped, but one digit is
    // always kept.
    const char* x = e + 2;
    while (x + 1 < end && *x == '0') ++x;
    out.push_back(sign);
    out.append(x, end);
    return true;
  }

  char buf[48];
  char* w = buf;
  if (neg) *w++ = '-';
  // Three layouts follow. 0.05 has digit 5 and dp = -1, so one zero goes after the point. 150 has
  // digits 15 and dp = 3, so one zero is added at the end. 12.5 has digits 125 and dp = 2, so the
  // point falls inside them.
  const int dp = exp10 + 1;  // digits before the decimal point
  if (dp <= 0) {
    *w++ = '0';
    *w++ = '.';
    for (int k = 0; k < -dp; ++k) *w++ = '0';
    for (int k = 0; k < nd; ++k) *w++ = digits[k];
  } else if (dp >= nd) {
    for (int k = 0; k < nd; ++k) *w++ = digits[k];
    for (int k = nd; k < dp; ++k) *w++ = '0';
  } else {
    for (int k = 0; k < dp; ++k) *w++ = digits[k];
    *w++ = '.';
    for (int k = dp; k < nd; ++k) *w++ = digits[k];
  }
  out.append(buf, w);
  return true;
}

JsonWriter::JsonWriter(bool indent) : indent_(indent) { out_.reserve(256); }

// Indents by the current depth, so callers must update depth_ before calling: a closing bracket
// then lines up with the line that opened it.
void JsonWriter::newline() {
  if (!indent_) return;
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

// Must run before a value's text is written. After a key there is nothing to add, since Key has
// already placed the comma and line break. At the top level a second value is an error, and inside
// an array the separator goes in here.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) {
    if (!out_.empty() && error_.empty()) error_ = "json: more than one top-level value";
    return;
  }
  if (stack_.back() == '{') {
    if (error_.empty()) error_ = "json: object member without a key";
  }
  if (!first_) out_.push_back(',');
  first_ = false;
  newline();
}

void JsonWriter::writeString(std::string_view s) { AppendJsonString(out_, s); }

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back('{');
  ++depth_;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back('[');
  ++depth_;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // On an error nothing is written or popped, so the stack still matches the brackets in the text.
  if (stack_.empty() || stack_.back() != '{' || after_key_) {
    if (error_.empty()) {
      error_ = after_key_ ? "json: key without a value" : "json: unbalanced structure";
    }
    return *this;
  }
  stack_.pop_back();
  --depth_;
  // An empty container still has first_ set, and so closes on the same line as {}.
  if (!first_) newline();
  out_.push_back('}');
  // The container just closed is itself an element of the one around it, so that one is no longer
  // empty. This is why a single flag is enough for all levels.
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  // No test for a pending key is needed: a key can wait only while an object is innermost, and
  // opening an array uses it up.
  if (stack_.empty() || stack_.back() != '[') {
    if (error_.empty()) error_ = "json: unbalanced structure";
    return *this;
  }
  stack_.pop_back();
  --depth_;
  if (!first_) newline();
  out_.push_back(']');
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || stack_.back() != '{' || after_key_) {
    if (error_.empty()) {
      error_ = after_key_ ? "json: key without a value" : "json: key outside an object";
    }
    return *this;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
  newline();
  writeString(key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  writeString(s);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  appendUint(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  if (!AppendJsonNumber(out_, v)) {
    if (error_.empty()) {
      error_ = std::isnan(v) ? "json: unsupported value: NaN"
               : v > 0       ? "json: unsupported value: +Inf"
                             : "json: unsupported value: -Inf";
    }
    out_.append("null");  // keeps the text well-formed; Finish() reports the error
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Time(const Instant& t) {
  beforeValue();
  out_.push_back('"');
  // An RFC 3339 timestamp holds no character that needs escaping, so it is written straight
  // between the quotes.
  AppendRFC3339(out_, t);
  out_.push_back('"');
  return *this;
}

// The text goes in as it is, without parsing or re-indenting, so the caller must pass exactly one
// complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

Result<std::string> JsonWriter::Finish() {
  if (error_.empty()) {
    // A waiting key implies an open object as well, so it is tested first to give the more exact
    // message.
    if (after_key_) {
      error_ = "json: key without a value";
    } else if (!stack_.empty()) {
      error_ = "json: unbalanced structure";
    } else if (out_.empty()) {
      error_ = "json: empty document";
    }
  }
  if (!error_.empty()) {
    std::string msg = std::move(error_);
    // Left set on both paths, so a second Finish fails instead of returning an empty or partial
    // document.
    error_ = "json: writer already finished";
    out_.clear();
    return Fail(std::move(msg));
  }
  std::string doc = std::move(out_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  out_.clear();
  error_ = "json: writer already finished";
  return doc;
}

}  // namespace pellomar
