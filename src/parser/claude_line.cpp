// The line decoder: the keys of one log line, read in place.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/line_reader.h"
#include "common/strings.h"
#include "parser/claude_internal.h"
#include "parser/ondemand_fields.h"

namespace pellomar::parser::internal {

namespace od = simdjson::ondemand;
using simdjson::error_code;

namespace {

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Typed reads under the shared decoding rules; a wrong type is
// INCORRECT_TYPE so that callers can tell it from a broken line.
error_code asError(fields::Got g) {
  return g == fields::Got::kWrongType ? simdjson::INCORRECT_TYPE : simdjson::SUCCESS;
}

// The first '"' or '\\' at or after p. Every string of a line ends with a
// quote before the line's end, and lines are padded, so whole blocks may be
// read past that quote: one pass finds both the end and any escape.
const char* findQuoteOrEscape(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  for (;; p += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, escape)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#else
  while (*p != '"' && *p != '\\') ++p;
  return p;
#endif
}

// A string without an escape is its raw bytes, taken in place (the line
// outlives every view of it); one with an escape is decoded as before.
error_code readString(od::value& v, std::string_view& out) {
  od::json_type t;
  if (v.type().get(t) == simdjson::SUCCESS && t == od::json_type::string) {
    const char* open = v.raw_json_token().data();
    const char* end = findQuoteOrEscape(open + 1);
    if (*end == '"') {
      out = std::string_view(open + 1, static_cast<std::size_t>(end - open - 1));
      return simdjson::SUCCESS;
    }
  }
  return asError(fields::String(v, &out));
}

// Raw token of a text value (for lengths computed only when needed).
error_code readStringRaw(od::value& v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  if (t != od::json_type::string) return simdjson::INCORRECT_TYPE;
  out = TrimSpace(v.raw_json_token());
  return simdjson::SUCCESS;
}

}  // namespace

// Byte length of a JSON string token once decoded, without decoding it.
std::int64_t decodedLength(std::string_view raw) {
  if (raw.size() < 2) return 0;
  raw = raw.substr(1, raw.size() - 2);
  std::int64_t n = 0;
  for (std::size_t i = 0; i < raw.size();) {
    const void* bs = std::memchr(raw.data() + i, '\\', raw.size() - i);
    if (bs == nullptr) {
      n += static_cast<std::int64_t>(raw.size() - i);
      break;
    }
    std::size_t pos = static_cast<const char*>(bs) - raw.data();
    n += static_cast<std::int64_t>(pos - i);
    if (pos + 1 >= raw.size()) break;
    if (raw[pos + 1] != 'u' || pos + 6 > raw.size()) {
      n += 1;
      i = pos + 2;
      continue;
    }
    unsigned cp = 0;
    for (int k = 0; k < 4; ++k) cp = cp * 16 + static_cast<unsigned>(std::max(0, HexDigitValue(raw[pos + 2 + k])));
    i = pos + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
      unsigned lo = 0;
      for (int k = 0; k < 4; ++k) lo = lo * 16 + static_cast<unsigned>(std::max(0, HexDigitValue(raw[i + 2 + k])));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        n += 4;
        i += 6;
        continue;
      }
    }
    if (cp < 0x80) {
      n += 1;
    } else if (cp < 0x800) {
      n += 2;
    } else {
      n += 3;  // lone surrogates decode to U+FFFD, also three bytes
    }
  }
  return n;
}

namespace {

// Where the value that was just consumed ends: the last non-space byte before
// the iterator's current token.
const char* endOfConsumed(od::document& doc, const char* start) {
  const char* loc = nullptr;
  // Inside an object a token always follows; without one the length is unknown.
  if (doc.current_location().get(loc) || loc == nullptr || loc < start) return start;
  while (loc > start && isSpaceChar(loc[-1])) --loc;
  return loc;
}

// A field's key. Keys come without escapes in practice, and the raw bytes
// then are the key: reading them in place spares decoding every key of
// every line into the parser's string buffer. A key with an escape is
// decoded as before. Always inlined, as it runs for every key of every line.
inline __attribute__((always_inline)) error_code fieldKey(od::field& f, std::string_view& k) {
  const char* raw = f.key().raw();
  const char* end = findQuoteOrEscape(raw);
  if (*end == '"') {
    k = std::string_view(raw, static_cast<std::size_t>(end - raw));
    return simdjson::SUCCESS;
  }
  return f.unescaped_key().get(k);
}

// A token count: a negative one is as invalid as a fraction, so that a
// crafted file cannot lower a total or make a cost negative.
error_code readCount(od::value& v, std::int64_t& out) {
  std::int64_t n = 0;
  fields::Got g = fields::Int64(v, &n);
  if (g == fields::Got::kWrongType || (g == fields::Got::kOk && n < 0)) return simdjson::INCORRECT_TYPE;
  if (g == fields::Got::kOk) out = n;
  return simdjson::SUCCESS;
}

// "cache_creation" splits the cache writes by lifetime; only the one-hour
// part is kept, as the rest is the remainder of cache_creation_input_tokens.
error_code decodeCacheCreation(od::value& v, TokenUsage& u) {
  od::object o;
  fields::Got g = fields::Object(v, &o);
  if (g == fields::Got::kAbsent) return simdjson::SUCCESS;
  if (g == fields::Got::kWrongType) return simdjson::INCORRECT_TYPE;
  for (auto fr : o) {
    if (auto e = fr.error()) return e;
    od::field& f = fr.value_unsafe();
    std::string_view k;
    if (auto e = fieldKey(f, k)) return e;
    if (k != "ephemeral_1h_input_tokens") continue;
    if (auto e = readCount(f.value(), u.CacheCreation1hInputTokens)) return e;
  }
  return simdjson::SUCCESS;
}

// "speed": "fast" and "inference_geo": "us" are billed above the standard
// rates; any other value, or none, is standard and global.
error_code decodeServing(od::value& v, std::string_view want, std::uint8_t flag, std::uint8_t& serving) {
  std::string_view got;
  if (auto e = readString(v, got); e && e != simdjson::INCORRECT_TYPE) return e;
  if (got == want) serving |= flag;
  return simdjson::SUCCESS;
}

error_code decodeUsage(od::value& v, TokenUsage& u, std::uint8_t& serving) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  if (t != od::json_type::object) return simdjson::INCORRECT_TYPE;
  od::object o;
  if (auto e = v.get_object().get(o)) return e;
  for (auto fr : o) {
    if (auto e = fr.error()) return e;
    od::field& f = fr.value_unsafe();
    std::string_view k;
    if (auto e = fieldKey(f, k)) return e;
    if (is(k, "cache_creation")) {
      if (auto e = decodeCacheCreation(f.value(), u)) return e;
      continue;
    }
    if (is(k, "speed")) {
      if (auto e = decodeServing(f.value(), "fast", kServedFast, serving)) return e;
      continue;
    }
    if (is(k, "inference_geo")) {
      if (auto e = decodeServing(f.value(), "us", kServedUsOnly, serving)) return e;
      continue;
    }
    std::int64_t* dst = nullptr;
    if (is(k, "input_tokens")) {
      dst = &u.InputTokens;
    } else if (is(k, "output_tokens")) {
      dst = &u.OutputTokens;
    } else if (is(k, "cache_read_input_tokens")) {
      dst = &u.CacheReadInputTokens;
    } else if (is(k, "cache_creation_input_tokens")) {
      dst = &u.CacheCreationInputTokens;
    }
    if (dst == nullptr) continue;
    if (auto e = readCount(f.value(), *dst)) return e;
  }
  return simdjson::SUCCESS;
}

// A value as it stands in the line, whatever its type.
error_code rawValue(od::value& v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return e;
    std::string_view raw;
    if (auto e = a.raw_json().get(raw)) return e;
    out = TrimSpace(raw);
  } else if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e;
    std::string_view raw;
    if (auto e = o.raw_json().get(raw)) return e;
    out = TrimSpace(raw);
  } else {
    out = TrimSpace(v.raw_json_token());
  }
  return simdjson::SUCCESS;
}

// The text field "agentId" of an object value; anything else leaves it empty.
error_code readAgentIdOf(od::value& v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::object) return simdjson::SUCCESS;
  od::object o;
  if (auto e = v.get_object().get(o)) return e;
  for (auto fr : o) {
    if (auto e = fr.error()) return e;
    od::field& f = fr.value_unsafe();
    std::string_view k;
    if (auto e = fieldKey(f, k)) return e;
    if (!is(k, "agentId")) continue;
    std::string_view id;
    if (auto e = readString(f.value(), id); e && e != simdjson::INCORRECT_TYPE) return e;
    if (out.empty()) out = id;
  }
  return simdjson::SUCCESS;
}

// One content element; false when it does not decode as a block (it is skipped).
// Structural errors are returned through `err`.
bool decodeBlock(od::value& v, Block& b, error_code& err) {
  od::json_type t;
  if ((err = v.type().get(t))) return false;
  if (t != od::json_type::object) return false;
  od::object o;
  if ((err = v.get_object().get(o))) return false;
  bool ok = true;
  for (auto fr : o) {
    if ((err = fr.error())) return false;
    od::field& f = fr.value_unsafe();
    std::string_view k;
    if ((err = fieldKey(f, k))) return false;
    error_code e = simdjson::SUCCESS;
    if (is(k, "type")) {
      e = readString(f.value(), b.type);
    } else if (is(k, "text")) {
      e = readStringRaw(f.value(), b.text_raw);
    } else if (is(k, "name")) {
      e = readString(f.value(), b.name);
    } else if (is(k, "id")) {
      e = readString(f.value(), b.id);
    } else if (is(k, "tool_use_id")) {
      // Only a link to a call: a wrong type means no link, not a broken block.
      if ((e = readString(f.value(), b.tool_use_id)) == simdjson::INCORRECT_TYPE) e = simdjson::SUCCESS;
    } else if (is(k, "content")) {
      if ((err = rawValue(f.value(), b.content_raw))) return false;
      continue;
    } else if (is(k, "input")) {
      od::value& in = f.value();
      od::json_type it;
      if ((err = in.type().get(it))) return false;
      if (it != od::json_type::object) continue;
      od::object io;
      if ((err = in.get_object().get(io))) return false;
      bool input_ok = true;
      for (auto ifr : io) {
        if ((err = ifr.error())) return false;
        od::field& inf = ifr.value_unsafe();
        std::string_view ik;
        if ((err = fieldKey(inf, ik))) return false;
        error_code ie = simdjson::SUCCESS;
        if (is(ik, "description")) {
          ie = readString(inf.value(), b.description);
        } else if (is(ik, "subagent_type")) {
          ie = readString(inf.value(), b.subagent_type);
        }
        if (ie == simdjson::INCORRECT_TYPE) {
          input_ok = false;
        } else if (ie) {
          err = ie;
          return false;
        }
      }
      b.has_agent_input = input_ok;
      continue;
    }
    if (e == simdjson::INCORRECT_TYPE) {
      ok = false;
    } else if (e) {
      err = e;
      return false;
    }
  }
  return ok;
}

error_code decodeMessageObject(od::value& v, Line& line) {
  od::object o;
  if (auto e = v.get_object().get(o)) return e;
  bool assistant_ok = true, user_ok = true;
  for (auto fr : o) {
    if (auto e = fr.error()) return e;
    od::field& f = fr.value_unsafe();
    std::string_view k;
    if (auto e = fieldKey(f, k)) return e;
    error_code e = simdjson::SUCCESS;
    if (is(k, "model")) {
      if ((e = readString(f.value(), line.model)) == simdjson::INCORRECT_TYPE) {
        assistant_ok = false;
        e = simdjson::SUCCESS;
      }
    } else if (is(k, "id")) {
      // Only a key for counting repeated usage once; a wrong type just means no id.
      if ((e = readString(f.value(), line.message_id)) == simdjson::INCORRECT_TYPE) e = simdjson::SUCCESS;
    } else if (is(k, "role")) {
      std::string_view role;
      if ((e = readString(f.value(), role)) == simdjson::INCORRECT_TYPE) {
        user_ok = false;
        e = simdjson::SUCCESS;
      }
    } else if (is(k, "usage")) {
      if ((e = decodeUsage(f.value(), line.usage, line.serving)) == simdjson::INCORRECT_TYPE) {
        assistant_ok = false;
        e = simdjson::SUCCESS;
      }
    } else if (is(k, "content")) {
      od::value& cv = f.value();
      od::json_type ct;
      if ((e = cv.type().get(ct))) return e;
      if (ct == od::json_type::null) continue;
      if (ct != od::json_type::array) {
        assistant_ok = false;
        continue;
      }
      od::array arr;
      if ((e = cv.get_array().get(arr))) return e;
      for (auto el : arr) {
        if ((e = el.error())) return e;
        od::value& ev = el.value_unsafe();
        Block b;
        error_code be = simdjson::SUCCESS;
        if (decodeBlock(ev, b, be)) line.blocks.push_back(b);
        if (be) return be;
      }
    }
    if (e) return e;
  }
  line.assistant_ok = assistant_ok;
  line.user_ok = user_ok;
  return simdjson::SUCCESS;
}

// Decodes the keys a log line carries. An error means the line is malformed.
error_code decodeLine(od::document& doc, Line& line) {
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return e;
  for (auto fr : obj) {
    if (auto e = fr.error()) return e;
    // Fields and values are used where the iterator built them (here and in
    // the other walks): copying one out read it back before its halves had
    // been stored, a stall on every key of every line.
    od::field& f = fr.value_unsafe();
    std::string_view k;
    if (auto e = fieldKey(f, k)) return e;
    error_code e = simdjson::SUCCESS;
    switch (k.size()) {
      case 4:
        if (is(k, "type")) e = readString(f.value(), line.type);
        if (is(k, "slug")) e = readString(f.value(), line.slug);
        if (is(k, "data")) e = readAgentIdOf(f.value(), line.progress_agent_id);
        break;
      case 13:
        if (is(k, "toolUseResult")) e = readAgentIdOf(f.value(), line.result_agent_id);
        break;
      case 15:
        if (is(k, "parentToolUseID")) {
          if ((e = readString(f.value(), line.parent_tool_use_id)) == simdjson::INCORRECT_TYPE) e = simdjson::SUCCESS;
        }
        break;
      case 3:
        if (is(k, "cwd")) e = readString(f.value(), line.cwd);
        break;
      case 7:
        if (is(k, "version")) e = readString(f.value(), line.version);
        if (is(k, "agentId")) e = readString(f.value(), line.agent_id);
        if (is(k, "message")) {
          od::value& v = f.value();
          od::json_type t;
          if ((e = v.type().get(t))) return e;
          if (t == od::json_type::null) break;
          line.has_message = true;
          std::string_view tok = v.raw_json_token();
          const char* start = tok.data();
          if (t == od::json_type::object) {
            if ((e = decodeMessageObject(v, line))) return e;
            line.message_raw = std::string_view(start, endOfConsumed(doc, start) - start);
          } else if (t == od::json_type::array) {
            od::array a;
            if ((e = v.get_array().get(a))) return e;
            std::string_view raw;
            if ((e = a.raw_json().get(raw))) return e;
            line.message_raw = TrimSpace(raw);
          } else {
            line.message_raw = TrimSpace(tok);
          }
        }
        break;
      case 9:
        if (is(k, "sessionId")) e = readString(f.value(), line.session_id);
        if (is(k, "timestamp")) e = readString(f.value(), line.timestamp);
        if (is(k, "requestId")) e = readString(f.value(), line.request_id);
        break;
      case 11:
        if (is(k, "isSidechain")) {
          od::value& v = f.value();
          od::json_type t;
          if ((e = v.type().get(t))) return e;
          if (t != od::json_type::null && t != od::json_type::boolean) return simdjson::INCORRECT_TYPE;
          if (t == od::json_type::boolean) {
            bool b;
            e = v.get_bool().get(b);
          }
        }
        break;
      default: break;
    }
    if (e) return e;
  }
  // Anything after the object makes the line malformed, as a strict decoder says.
  if (!fields::AtEnd(doc)) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// Repeated usage: one API response is written as several lines that share
// the message id and repeat its usage; the last line's usage counts, once.
// The request id is part of the key when the line has one (Bedrock writes
// none); a line without a message id is a response of its own.
// The key is one text that no other pair of ids gives (the keys of every
// log are kept between readings, so it is short): a byte of flags, the
// message id's length, then both ids. The ids' usual prefixes ("msg_",
// "req_") are flags, not text; ids of letters, digits and "_" alone, as the
// API's are, take six bits a character (no character's bits are all zero, so
// the last byte's padding reads as no character).
constexpr unsigned kMsgPrefix = 1, kReqPrefix = 2, kPacked = 4;

constexpr std::array<std::uint8_t, 256> kIdCodes = [] {
  std::array<std::uint8_t, 256> codes{};
  std::uint8_t next = 1;
  for (char c = '0'; c <= '9'; ++c) codes[static_cast<unsigned char>(c)] = next++;
  for (char c = 'A'; c <= 'Z'; ++c) codes[static_cast<unsigned char>(c)] = next++;
  for (char c = 'a'; c <= 'z'; ++c) codes[static_cast<unsigned char>(c)] = next++;
  codes['_'] = next;
  return codes;
}();

}  // namespace

bool usageKey(const Line& line, std::string& k) {
  if (line.message_id.empty()) return false;
  std::string_view msg = line.message_id, req = line.request_id;
  unsigned flags = 0;
  if (msg.starts_with("msg_")) {
    msg.remove_prefix(4);
    flags |= kMsgPrefix;
  }
  if (req.starts_with("req_")) {
    req.remove_prefix(4);
    flags |= kReqPrefix;
  }
  k.clear();
  k.push_back(0);
  AppendVarint(k, msg.size());
  // Packed four characters to three bytes, when every character has a code.
  const std::size_t chars = msg.size() + req.size();
  std::array<std::uint8_t, 128> codes{};
  bool packed = chars <= codes.size();
  if (packed) {
    std::size_t i = 0;
    unsigned uncoded = 0;
    for (std::string_view id : {msg, req}) {
      for (unsigned char c : id) {
        codes[i] = kIdCodes[c];
        uncoded |= codes[i++] == 0 ? 1u : 0u;
      }
    }
    packed = uncoded == 0;
  }
  if (packed) {
    const std::size_t head = k.size();
    k.resize(head + (chars * 6 + 7) / 8 + 2);
    char* out = k.data() + head;
    for (std::size_t j = 0; j < chars; j += 4) {
      const std::uint32_t v = std::uint32_t{codes[j]} << 18 | std::uint32_t{codes[j + 1]} << 12 |
                              std::uint32_t{codes[j + 2]} << 6 | codes[j + 3];
      *out++ = static_cast<char>(v >> 16);
      *out++ = static_cast<char>(v >> 8);
      *out++ = static_cast<char>(v);
    }
    k.resize(head + (chars * 6 + 7) / 8);
    flags |= kPacked;
  } else {
    k.append(msg);
    k.append(req);
  }
  k[0] = static_cast<char>(flags);
  return true;
}

error_code LineDecoder::Decode(std::string_view text, Line& line) {
  line.reset();
  od::document doc;
  if (auto e = fields::Iterate(parser_, text.data(), text.size(), text.size() + LineReader::kPadding, fixed_, &doc)) {
    return e;
  }
  return decodeLine(doc, line);
}

std::string errorText(error_code e) { return simdjson::error_message(e); }

}  // namespace pellomar::parser::internal
