#include "parser/claude.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/file.h"
#include "common/interned.h"
#include "common/json_read.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/driver.h"
#include "parser/file_parts.h"
#include "parser/key_table.h"
#include "parser/ondemand_fields.h"
#include "parser/project.h"

namespace pellomar::parser {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// ---------------------------------------------------------------------------
// Buffers

namespace {
// Idle buffers kept for reuse; a buffer that grew for a huge line is not kept
// at that size, so memory stays in proportion to the sessions.
constexpr std::size_t kMaxIdleBuffers = 64;
constexpr std::size_t kMaxIdleBufferBytes = std::size_t{8} << 20;
}  // namespace

std::unique_ptr<std::vector<char>> LineBufferPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return std::make_unique<std::vector<char>>();
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void LineBufferPool::Put(std::unique_ptr<std::vector<char>> buf) {
  if (buf->capacity() > kMaxIdleBufferBytes) {
    buf->clear();
    buf->shrink_to_fit();
  }
  std::lock_guard lock(mu_);
  if (readings_ > 0 && free_.size() < kMaxIdleBuffers) free_.push_back(std::move(buf));
}

LineBufferPool::Use::Use(LineBufferPool& pool) : pool_(pool) {
  std::lock_guard lock(pool_.mu_);
  ++pool_.readings_;
}

LineBufferPool::Use::~Use() {
  std::vector<std::unique_ptr<std::vector<char>>> idle;
  std::lock_guard lock(pool_.mu_);
  if (--pool_.readings_ == 0) idle.swap(pool_.free_);
}

namespace {

class PooledBuffer {
 public:
  explicit PooledBuffer(LineBufferPool& pool) : pool_(pool), buf_(pool.Get()) {}
  ~PooledBuffer() { pool_.Put(std::move(buf_)); }
  std::vector<char>& Get() { return *buf_; }

 private:
  LineBufferPool& pool_;
  std::unique_ptr<std::vector<char>> buf_;
};

// ---------------------------------------------------------------------------
// Decoding one log line

struct Block {
  std::string_view type;
  std::string_view text_raw;  // raw JSON string token of "text", quotes included
  std::string_view name;
  std::string_view id;
  bool has_agent_input = false;  // "input" decoded as an Agent call's input
  std::string_view subagent_type;
  std::string_view description;
  std::string_view tool_use_id;  // a "tool_result" block's call
  std::string_view content_raw;  // its "content" as it stands in the line
};

struct LineFields {
  std::string_view type, session_id, timestamp, cwd, version, request_id, agent_id, slug;
  bool has_message = false;
  std::string_view message_raw;  // the "message" value as it stands in the line
  bool assistant_ok = false;     // "message" decodes as an assistant message
  bool user_ok = false;          // "message" decodes as a user message
  std::string_view model, message_id;
  TokenUsage usage;
  // Where a log names the run a sub-agent call started: the call's result
  // ("toolUseResult"), or a progress line ("data" and the call's id).
  std::string_view result_agent_id, progress_agent_id, parent_tool_use_id;
};

struct Line : LineFields {
  std::vector<Block> blocks;  // decodable content blocks, in order

  // Clears the fields in place; the blocks keep their storage.
  void reset() {
    static_cast<LineFields&>(*this) = LineFields{};
    blocks.clear();
  }
};

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Equality with a literal, its length known when compiled: the compare of
// the few bytes is then inlined instead of a library call for each key of
// each line.
template <std::size_t N>
bool is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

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

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    for (int k = 0; k < 4; ++k) cp = cp * 16 + static_cast<unsigned>(std::max(0, hexVal(raw[pos + 2 + k])));
    i = pos + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
      unsigned lo = 0;
      for (int k = 0; k < 4; ++k) lo = lo * 16 + static_cast<unsigned>(std::max(0, hexVal(raw[i + 2 + k])));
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

error_code decodeUsage(od::value& v, TokenUsage& u) {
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
      if ((e = decodeUsage(f.value(), line.usage)) == simdjson::INCORRECT_TYPE) {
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

// Decodes lines from a LineReader, in place; invalid UTF-8 is read as U+FFFD.
class LineDecoder {
 public:
  error_code Decode(std::string_view text, Line& line) {
    line.reset();
    od::document doc;
    if (auto e = fields::Iterate(parser_, text.data(), text.size(), text.size() + LineReader::kPadding, fixed_, &doc)) {
      return e;
    }
    return decodeLine(doc, line);
  }

 private:
  od::parser parser_;
  std::string fixed_;
};

std::string errorText(error_code e) { return simdjson::error_message(e); }

bool isAgentCall(std::string_view name) { return is(name, "Agent") || is(name, "Task"); }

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

Result<file::OpenFile> openFile(const std::string& p) {
  auto f = file::OpenRegular(p);
  if (!f) return Fail(Wrap("opening file", f.error()));
  return f;
}

// ---------------------------------------------------------------------------
// One session log

struct AgentCall {
  std::string call_id;
  std::string subagent_type;
  std::string description;
  Instant timestamp;
};

// A time as one comparable number; an unset time sorts after every other,
// so that a copy with a time beats one without.
std::int64_t timeKey(const Instant& t) {
  if (t.IsZero()) return std::numeric_limits<std::int64_t>::max();
  return SatAdd(SatMul(t.Unix(), std::int64_t{1000000000}), std::int64_t{t.Nanos()});
}

// Where each response of a log was counted: its usage key to the index of
// the session in the file's result and of the message that carries it, and
// the earliest time among its lines (which log a response belongs to when
// several logs hold it). The indexes are below 2^32: more sessions or
// messages would need hundreds of gigabytes for them.
struct CountedAt {
  std::uint32_t session = 0;
  std::uint32_t message = 0;
  std::int64_t earliest = 0;
};
using UsageIndex = KeyTable<CountedAt>;

struct MainResult {
  std::vector<Session> sessions;
  std::vector<std::pair<std::string, AgentCall>> agent_calls;    // session id, call
  std::vector<std::pair<std::string, std::string>> agent_links;  // call id, agent id of its run
  UsageIndex counted;
};

Instant parseTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  return t ? *t : Instant{};
}

// Tool use counts by name, without a copy of the name when it is already there.
void countTool(ToolCounts& counts, std::string_view name, std::int64_t n = 1) {
  auto it = counts.find(name);
  if (it == counts.end()) {
    counts.emplace(std::string(name), n);
  } else {
    it->second = SatAdd(it->second, n);
  }
}

// The heterogeneous lookup spares a copy of the id for each line.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The run id a call's result text names ("agentId: a1b2c3 (for resuming
// ...)"), or empty.
std::string_view agentIdInText(std::string_view raw) {
  constexpr std::string_view kMark = "agentId: ";
  const std::size_t at = raw.find(kMark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = raw.substr(at + kMark.size());
  std::size_t n = 0;
  while (n < rest.size() &&
         (std::isalnum(static_cast<unsigned char>(rest[n])) != 0 || rest[n] == '-' || rest[n] == '_'))
    ++n;
  return rest.substr(0, n);
}

// What one worker reuses from log to log: the line buffer, the parser (its
// buffers sized once) and the message lists.
struct LogWorker {
  explicit LogWorker(LineBufferPool& pool) : buf(pool) {}
  PooledBuffer buf;
  LineDecoder decoder;
  // Messages gather in lists that keep their capacity across logs; each
  // session then gets an exact copy, so growth never touches more memory
  // than the sessions need.
  std::vector<std::vector<Message>> scratch;
  // Repeated texts found without the shared pool's lock.
  InternCache names;
};

Result<MainResult> parseFileWithAgentCalls(const Context& ctx, const ProjectInfo& project, const std::string& file_path,
                                           LogWorker& worker) {
  auto fd = openFile(file_path);
  if (!fd) return Fail(fd.error());
  LineReader reader(std::move(*fd), kMaxLogLine, worker.buf.Get());

  std::vector<Session> builders;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> builder_of;
  std::vector<std::vector<Message>>& scratch = worker.scratch;
  for (auto& list : scratch) list.clear();
  UsageIndex last_usage;
  std::string key;
  MainResult out;
  // The sub-agent calls of this log, whose result texts may name their runs,
  // and the calls already linked.
  std::unordered_set<std::string, StringHash, std::equal_to<>> agent_call_ids, linked;
  auto link = [&](std::string_view call, std::string_view agent) {
    if (call.empty() || agent.empty() || linked.contains(call)) return;
    linked.emplace(call);
    out.agent_links.emplace_back(std::string(call), std::string(agent));
  };
  LineDecoder& decoder = worker.decoder;
  Line line;
  std::size_t bi = 0;

  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Wrap("scanning file", next.error()));
    if (!*next) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string_view text = **next;
    if (text.empty()) continue;
    if (auto e = decoder.Decode(text, line)) {
      if (log::Enabled(log::Level::kDebug)) {
        log::Debug(
            "skipping malformed line",
            {{"file", file_path}, {"line", static_cast<std::int64_t>(reader.LineNumber())}, {"error", errorText(e)}});
      }
      continue;
    }
    if (line.session_id.empty()) continue;

    // Lines of one session mostly follow each other: check the last one first.
    if (bi >= builders.size() || builders[bi].ID != line.session_id) {
      auto [it, fresh] = builder_of.try_emplace(std::string(line.session_id), builders.size());
      bi = it->second;
      if (fresh) {
        Session& s = builders.emplace_back();
        s.ID = it->first;
        s.Project = project.name;
        s.ProjectPath = project.path;
        if (scratch.size() < builders.size()) scratch.emplace_back();
      }
    }
    Session& b = builders[bi];
    std::vector<Message>& messages = scratch[bi];
    if (b.Version.empty() && !line.version.empty()) b.Version = std::string(line.version);
    if (b.Project.empty() && !line.cwd.empty()) b.Project = std::string(line.cwd);

    Instant ts = parseTime(line.timestamp);
    Message m;
    m.Type = worker.names.Get(line.type);
    m.Timestamp = ts;
    if (is(line.type, "assistant") && line.has_message && line.assistant_ok) {
      m.Model = worker.names.Get(line.model);
      m.Usage = line.usage;
      if (b.Model.empty() && !line.model.empty()) b.Model = m.Model;
      for (const Block& blk : line.blocks) {
        if (is(blk.type, "text")) {
          m.ContentLen = SatAdd(m.ContentLen, decodedLength(blk.text_raw));
        } else if (is(blk.type, "tool_use")) {
          m.ToolCalls.push_back(ToolCall{worker.names.Get(blk.name), std::string(blk.id)});
          countTool(b.ToolCalls, blk.name);
          if (isAgentCall(blk.name) && blk.has_agent_input) {
            out.agent_calls.emplace_back(
                b.ID, AgentCall{std::string(blk.id), std::string(blk.subagent_type), std::string(blk.description), ts});
            if (!blk.id.empty()) agent_call_ids.emplace(blk.id);
          }
        }
      }
      if (usageKey(line, key)) {
        if (bi >= std::numeric_limits<std::uint32_t>::max() ||
            messages.size() >= std::numeric_limits<std::uint32_t>::max()) {
          return Fail("more sessions or messages in one log than a usage index names");
        }
        const CountedAt here{static_cast<std::uint32_t>(bi), static_cast<std::uint32_t>(messages.size()), timeKey(ts)};
        auto [at, fresh] = last_usage.TryEmplace(key, here);
        if (!fresh) {
          // The final usage (the largest output count; the later line of
          // equal ones) is the response's; its other lines add nothing.
          Message& held = scratch[at->session][at->message];
          const std::int64_t earliest = std::min(at->earliest, here.earliest);
          if (m.Usage.OutputTokens >= held.Usage.OutputTokens) {
            held.Usage = TokenUsage{};
            *at = here;
          } else {
            m.Usage = TokenUsage{};
          }
          at->earliest = earliest;
        }
      }
    } else if (is(line.type, "user")) {
      if (line.has_message && line.user_ok) m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
      for (const Block& blk : line.blocks) {
        if (!is(blk.type, "tool_result") || blk.tool_use_id.empty()) continue;
        if (!line.result_agent_id.empty()) {
          link(blk.tool_use_id, line.result_agent_id);
        } else if (agent_call_ids.contains(blk.tool_use_id)) {
          link(blk.tool_use_id, agentIdInText(blk.content_raw));
        }
      }
    } else if (is(line.type, "tool_result")) {
      m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
    }
    if (!line.progress_agent_id.empty()) link(line.parent_tool_use_id, line.progress_agent_id);
    messages.push_back(std::move(m));
    WidenSpan(ts, b.StartTime, b.EndTime);
  }

  // Totals are summed once at the end: with saturating sums, taking a
  // repeat's usage back out could not undo a sum that hit the limit.
  for (std::size_t i = 0; i < builders.size(); ++i) {
    Session& s = builders[i];
    for (const Message& m : scratch[i]) s.Usage += m.Usage;
    s.Messages.assign(std::make_move_iterator(scratch[i].begin()), std::make_move_iterator(scratch[i].end()));
    scratch[i].clear();
    s.Duration = SpanOf(s.StartTime, s.EndTime);
    s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
  }
  last_usage.Compact();
  out.counted = std::move(last_usage);
  out.sessions = std::move(builders);
  return out;
}

// ---------------------------------------------------------------------------
// One sub-agent log

// A response of a run: what its lines add to the run, kept apart so that a
// response that another log holds too can be left out once every log of the
// folder is known.
struct RunResponse {
  Instant first, last;  // the span of its lines' times
  TokenUsage usage;     // the largest output count's
  Interned model;       // its first model, on line `model_line`
  std::uint32_t model_line = 0;
  std::uint32_t lines = 0;
};

struct SubagentResult {
  std::string session_id;
  // What the lines without a usage key add (the run's id and slug come
  // from any line); its model is the one of line `model_line`.
  SubagentInfo info;
  std::uint32_t model_line = 0;
  std::vector<RunResponse> responses;
  std::vector<std::pair<std::uint32_t, Interned>> tools;  // response, tool called
  KeyTable<std::uint32_t> keys;                           // usage key to response
};

Result<std::optional<SubagentResult>> parseSubagentFile(const Context& ctx, const std::string& file_path,
                                                        LogWorker& worker) {
  auto fd = openFile(file_path);
  if (!fd) return Fail(fd.error());
  LineReader reader(std::move(*fd), kMaxLogLine, worker.buf.Get());
  SubagentResult r;
  std::string key;
  LineDecoder& decoder = worker.decoder;
  Line line;
  std::uint32_t n = 0;
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Wrap("scanning subagent file", next.error()));
    if (!*next) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string_view text = **next;
    if (text.empty()) continue;
    if (decoder.Decode(text, line)) continue;
    if (n == std::numeric_limits<std::uint32_t>::max()) return Fail("more lines in one log than a run names");
    ++n;
    SubagentInfo& info = r.info;
    if (r.session_id.empty() && !line.session_id.empty()) r.session_id = std::string(line.session_id);
    if (info.AgentID.empty() && !line.agent_id.empty()) info.AgentID = std::string(line.agent_id);
    if (info.Slug.empty() && !line.slug.empty()) info.Slug = std::string(line.slug);
    const bool assistant = is(line.type, "assistant") && line.has_message && line.assistant_ok;
    const Instant ts = parseTime(line.timestamp);
    if (!(assistant && usageKey(line, key))) {
      WidenSpan(ts, info.StartTime, info.EndTime);
      ++info.MessageCount;
      if (!assistant) continue;
      if (info.Model.empty() && !line.model.empty()) {
        info.Model = std::string(line.model);
        r.model_line = n;
      }
      info.Usage += line.usage;
      for (const Block& blk : line.blocks) {
        if (is(blk.type, "tool_use")) countTool(info.ToolCalls, blk.name);
      }
      continue;
    }
    auto [at, fresh] = r.keys.TryEmplace(key, static_cast<std::uint32_t>(r.responses.size()));
    if (fresh) r.responses.emplace_back();
    RunResponse& resp = r.responses[*at];
    WidenSpan(ts, resp.first, resp.last);
    ++resp.lines;
    if (resp.model.empty() && !line.model.empty()) {
      resp.model = worker.names.Get(line.model);
      resp.model_line = n;
    }
    if (fresh || line.usage.OutputTokens >= resp.usage.OutputTokens) resp.usage = line.usage;
    for (const Block& blk : line.blocks) {
      if (is(blk.type, "tool_use")) r.tools.emplace_back(*at, worker.names.Get(blk.name));
    }
  }
  if (r.session_id.empty()) return std::optional<SubagentResult>();
  r.keys.Compact();
  r.responses.shrink_to_fit();
  r.tools.shrink_to_fit();
  return std::optional<SubagentResult>(std::move(r));
}

// The run the lines give, leaving out the responses `owned` says belong to
// another log; `usage` gives a kept response's usage.
template <typename Owned, typename UsageOf>
SubagentInfo runOf(const SubagentResult& r, Owned owned, UsageOf usage) {
  SubagentInfo info = r.info;
  std::uint32_t model_line = info.Model.empty() ? std::numeric_limits<std::uint32_t>::max() : r.model_line;
  for (std::uint32_t i = 0; i < r.responses.size(); ++i) {
    if (!owned(i)) continue;
    const RunResponse& resp = r.responses[i];
    info.MessageCount += resp.lines;
    WidenSpan(resp.first, info.StartTime, info.EndTime);
    WidenSpan(resp.last, info.StartTime, info.EndTime);
    info.Usage += usage(i);
    if (!resp.model.empty() && resp.model_line < model_line) {
      info.Model = resp.model.str();
      model_line = resp.model_line;
    }
  }
  for (const auto& [i, name] : r.tools) {
    if (owned(i)) countTool(info.ToolCalls, name);
  }
  info.Duration = SpanOf(info.StartTime, info.EndTime);
  return info;
}

// ---------------------------------------------------------------------------
// Discovery and the worker pools

struct SessionFiles {
  std::vector<ReadItem> main;
  std::vector<ReadItem> subagent;
};

// Claude Code 2.0 wrote a sub-agent's log beside its session's log, as
// "<project>/agent-<hex>.jsonl"; session logs are named by a UUID.
bool isFlatSubagentLog(const std::string& projects, const std::string& log_path) {
  auto rel = path::Rel(projects, log_path);
  if (!rel) return false;
  auto slash = rel->find('/');
  return slash != std::string::npos && rel->find('/', slash + 1) == std::string::npos &&
         std::string_view(*rel).substr(slash + 1).starts_with("agent-");
}

SessionFiles findSessionFiles(const std::string& data_dir, FolderCache* folders, Instant now) {
  SessionFiles files;
  std::string projects = path::Join({data_dir, "projects"});
  if (path::IsDir(projects)) {
    WalkFolders(folders, projects, now, [&](const path::WalkEntry& e) {
      if (!e.is_dir && e.name.ends_with(".jsonl")) {
        bool sub = isSubagentLog(e.path) || (e.name.starts_with("agent-") && isFlatSubagentLog(projects, e.path));
        (sub ? files.subagent : files.main).push_back({e.path});
      }
      return path::WalkAction::kContinue;
    });
  }
  std::string history = path::Join({data_dir, "history.jsonl"});
  if (path::Exists(history)) files.main.push_back({history});
  return files;
}

// The driver's make_worker for a pass: each worker gets its own LogWorker,
// and `read` fails an item with "parsing[ subagent] <path>" as the log said.
template <typename Read>
auto logWorkers(LineBufferPool& pool, std::string_view what, Read read) {
  using Out =
      decltype(read(std::declval<const Context&>(), std::declval<const ReadItem&>(), std::declval<LogWorker&>()));
  return [&pool, what, read] {
    return [w = std::make_unique<LogWorker>(pool), what, read](const Context& ctx, const ReadItem& item) -> Out {
      auto r = read(ctx, item, *w);
      if (!r) return Fail(Wrap(std::string(what) + item.path, r.error()));
      return r;
    };
  };
}

// A main log's part: what reading it gave, the project it was read for (the
// project's folder may appear later, which changes its sessions) and the
// folder under "projects" it lies in: a response counts once over the logs
// of one folder. Its sessions are those the responses of the folder's other
// logs leave; `originals` keeps the usage they had as read where that
// differs, so that the folder can be judged again without reading the log.
struct MainPart {
  ProjectInfo project;
  std::string folder;
  MainResult result;
  std::unordered_map<std::uint64_t, TokenUsage> originals;  // session << 32 | message
};

// A sub-agent log's part; `run` is the run once the folder's other logs
// have taken their responses.
struct SubagentPart {
  ProjectInfo project;
  std::string folder;
  std::string kind;  // the kind its file name gives, for a run without a call
  std::optional<SubagentResult> result;
  SubagentInfo run;
};

// What a refresh reads through; a full read starts from an empty one and
// keeps nothing.
struct KeptLogs {
  FolderCache folders;
  FileParts<MainPart> main;
  FileParts<SubagentPart> subagent;
  // The sessions as last merged; null before the first merge.
  std::shared_ptr<const std::vector<Session>> merged;
  // Parts changed by a reading that ended before it merged them.
  bool unmerged = false;
  // The folders whose logs such a reading found changed.
  std::unordered_set<std::string> dirty;
  // Whether the last reading found no log and said so.
  bool said_empty = false;
};

}  // namespace

struct SessionParser::Kept {
  std::mutex mu;  // held for a whole reading: concurrent readings never tear
  KeptLogs logs;
  ResultVersion version;
};

namespace {

// The folder under "projects" a log lies in; empty outside it.
std::string folderOf(const std::string& projects, const std::string& log_path) {
  auto rel = path::Rel(projects, log_path);
  if (!rel || *rel == ".." || rel->starts_with("../")) return {};
  return rel->substr(0, rel->find('/'));
}

// Runs that answer no call: Claude Code names their logs by what they do.
std::string kindOf(std::string_view log_path) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"agent-acompact-", "compact"},
      {"agent-aside_question-", "aside_question"},
      {"agent-aprompt_suggestion-", "prompt_suggestion"},
  };
  const std::string_view name = log_path.substr(log_path.rfind('/') + 1);
  for (const auto& [prefix, kind] : kKinds) {
    if (name.starts_with(prefix)) return std::string(kind);
  }
  return {};
}

std::uint64_t slotOf(const CountedAt& at) { return std::uint64_t{at.session} << 32 | at.message; }

// One response held by several logs of a folder: the log it counts in (the
// one with its earliest time; main logs come first, each kind in discovery
// order, so a tie goes to the first) and the log whose copy has the largest
// output count.
struct Claim {
  std::int64_t earliest = 0;
  std::int64_t best_out = 0;
  std::uint32_t owner = 0;
  std::uint32_t best = 0;
  std::uint32_t copies = 0;
};

// Judges the responses of one folder's logs: a response that several logs
// hold counts once, in its owner, with the final usage. Main logs' messages
// change in place (only where the judgement differs from what they hold);
// each run is built again.
void judgeFolder(const std::vector<MainPart*>& mains, const std::vector<SubagentPart*>& runs) {
  const auto nm = static_cast<std::uint32_t>(mains.size());
  auto original = [](const MainPart& p, const CountedAt& at) -> const TokenUsage& {
    if (auto it = p.originals.find(slotOf(at)); it != p.originals.end()) return it->second;
    return std::as_const(p.result.sessions[at.session].Messages)[at.message].Usage;
  };
  KeyTable<Claim> claims;
  bool shared = false;
  // One log alone holds every response it has.
  if (mains.size() + runs.size() > 1) {
    auto claim = [&](std::string_view key, std::int64_t earliest, std::int64_t out, std::uint32_t who) {
      auto [cl, fresh] = claims.TryEmplace(key, Claim{earliest, out, who, who, 1});
      if (fresh) return;
      shared = true;
      ++cl->copies;
      if (earliest < cl->earliest) {
        cl->earliest = earliest;
        cl->owner = who;
      }
      if (out > cl->best_out) {
        cl->best_out = out;
        cl->best = who;
      }
    };
    for (std::uint32_t c = 0; c < nm; ++c) {
      const MainPart& p = *mains[c];
      p.result.counted.ForEach(
          [&](std::string_view key, const CountedAt& at) { claim(key, at.earliest, original(p, at).OutputTokens, c); });
    }
    for (std::uint32_t j = 0; j < runs.size(); ++j) {
      if (!runs[j]->result) continue;
      const SubagentResult& r = *runs[j]->result;
      r.keys.ForEach([&](std::string_view key, std::uint32_t i) {
        claim(key, timeKey(r.responses[i].first), r.responses[i].usage.OutputTokens, nm + j);
      });
    }
  }
  auto bestUsage = [&](std::string_view key, const Claim& cl) -> TokenUsage {
    if (cl.best < nm) {
      const MainPart& p = *mains[cl.best];
      return original(p, *p.result.counted.Find(key));
    }
    const SubagentResult& r = *runs[cl.best - nm]->result;
    return r.responses[*r.keys.Find(key)].usage;
  };
  auto sharedClaim = [&](std::string_view key) -> const Claim* {
    if (!shared) return nullptr;
    const Claim* cl = claims.Find(key);
    return cl != nullptr && cl->copies > 1 ? cl : nullptr;
  };

  for (std::uint32_t c = 0; c < nm; ++c) {
    MainPart& p = *mains[c];
    if (!shared && p.originals.empty()) continue;
    std::unordered_map<std::uint64_t, TokenUsage> originals;
    std::vector<std::pair<std::uint64_t, TokenUsage>> writes;
    p.result.counted.ForEach([&](std::string_view key, const CountedAt& at) {
      const TokenUsage& orig = original(p, at);
      TokenUsage want = orig;
      if (const Claim* cl = sharedClaim(key)) want = cl->owner == c ? bestUsage(key, *cl) : TokenUsage{};
      if (want != orig) originals.emplace(slotOf(at), orig);
      if (want != std::as_const(p.result.sessions[at.session].Messages)[at.message].Usage) {
        writes.emplace_back(slotOf(at), want);
      }
    });
    p.originals = std::move(originals);
    std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t w = 0; w < writes.size();) {
      const auto session = static_cast<std::uint32_t>(writes[w].first >> 32);
      Session& s = p.result.sessions[session];
      std::uint32_t k = 0;
      // One pass over the session's messages; the list stays shareable.
      s.Messages.Update([&](Message& m) {
        if (w < writes.size() && writes[w].first == (std::uint64_t{session} << 32 | k)) m.Usage = writes[w++].second;
        ++k;
      });
      s.Usage = TokenUsage{};
      for (const Message& m : std::as_const(s.Messages)) s.Usage += m.Usage;
    }
  }

  for (std::uint32_t j = 0; j < runs.size(); ++j) {
    SubagentPart& rp = *runs[j];
    if (!rp.result) continue;
    const SubagentResult& r = *rp.result;
    std::vector<char> owned(r.responses.size(), 1);
    std::vector<TokenUsage> usage(r.responses.size());
    for (std::size_t i = 0; i < usage.size(); ++i) usage[i] = r.responses[i].usage;
    if (shared) {
      r.keys.ForEach([&](std::string_view key, std::uint32_t i) {
        const Claim* cl = sharedClaim(key);
        if (cl == nullptr) return;
        owned[i] = cl->owner == nm + j ? 1 : 0;
        if (owned[i] != 0) usage[i] = bestUsage(key, *cl);
      });
    }
    rp.run = runOf(
        r, [&](std::uint32_t i) { return owned[i] != 0; }, [&](std::uint32_t i) { return usage[i]; });
  }
}

// The sessions of one id found in several logs, as one: its messages in
// time order (a message without a time stays after the one before it in its
// own log), its project from the log that holds most of them.
Session joinSessions(const std::vector<const Session*>& parts) {
  const Session* main = parts.front();
  for (const Session* s : parts) {
    if (s->Messages.size() > main->Messages.size()) main = s;
  }
  Session out;
  out.ID = main->ID;
  out.Project = main->Project;
  out.ProjectPath = main->ProjectPath;
  out.Model = main->Model;
  out.Version = main->Version;
  std::size_t total = 0;
  for (const Session* s : parts) {
    if (out.Model.empty()) out.Model = s->Model;
    if (out.Version.empty()) out.Version = s->Version;
    total += s->Messages.size();
    out.Usage += s->Usage;
    for (const auto& [name, n] : s->ToolCalls) countTool(out.ToolCalls, name, n);
    WidenSpan(s->StartTime, out.StartTime, out.EndTime);
    WidenSpan(s->EndTime, out.StartTime, out.EndTime);
    out.MessageCount += s->MessageCount;
  }
  struct At {
    Instant time;
    const Message* m;
  };
  std::vector<At> order;
  order.reserve(total);
  for (const Session* s : parts) {
    Instant last;
    for (const Message& m : std::as_const(s->Messages)) {
      if (!m.Timestamp.IsZero()) last = m.Timestamp;
      order.push_back({last, &m});
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const At& a, const At& b) { return a.time < b.time; });
  std::vector<Message> messages;
  messages.reserve(total);
  for (const At& a : order) messages.push_back(*a.m);
  out.Messages.assign(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  out.Duration = SpanOf(out.StartTime, out.EndTime);
  return out;
}

// The calls and runs of one session id, and which call started which run.
struct RunsOf {
  std::vector<const SubagentPart*> runs;
  std::vector<const AgentCall*> calls;
};

// A sub-agent call's id to the id of the run it started.
using RunLinks = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// A run takes the type and description of the call whose result names it;
// a run that no call names keeps the kind its log's name gives; the others
// take the calls that name no run, in order.
void attachRuns(Session& s, const RunsOf& of, const RunLinks& links) {
  s.Subagents.clear();
  s.Subagents.reserve(of.runs.size());
  for (const SubagentPart* p : of.runs) s.Subagents.push_back(p->run);
  std::unordered_map<std::string_view, const AgentCall*> call_of;
  std::vector<const AgentCall*> unnamed;
  for (const AgentCall* c : of.calls) {
    auto l = c->call_id.empty() ? links.end() : links.find(c->call_id);
    if (l == links.end()) {
      unnamed.push_back(c);
    } else {
      call_of.emplace(l->second, c);
    }
  }
  std::size_t next = 0;
  for (std::size_t j = 0; j < s.Subagents.size(); ++j) {
    SubagentInfo& run = s.Subagents[j];
    const AgentCall* c = nullptr;
    if (auto it = run.AgentID.empty() ? call_of.end() : call_of.find(run.AgentID); it != call_of.end()) {
      c = it->second;
    } else if (!of.runs[j]->kind.empty()) {
      run.AgentType = of.runs[j]->kind;
      continue;
    } else if (next < unnamed.size()) {
      c = unnamed[next++];
    }
    if (c != nullptr) {
      run.AgentType = c->subagent_type;
      run.Description = c->description;
    }
  }
}

// A session whose log is gone, made of its runs.
Session sessionOfRuns(std::string_view id, const RunsOf& of) {
  Session s;
  s.ID = std::string(id);
  s.Project = of.runs.front()->project.name;
  s.ProjectPath = of.runs.front()->project.path;
  for (const SubagentPart* p : of.runs) {
    WidenSpan(p->run.StartTime, s.StartTime, s.EndTime);
    WidenSpan(p->run.EndTime, s.StartTime, s.EndTime);
    s.MessageCount += p->run.MessageCount;
    if (s.Model.empty()) s.Model = p->run.Model;
  }
  s.Duration = SpanOf(s.StartTime, s.EndTime);
  return s;
}

// The projects of one reading's logs. A project depends only on the folder
// that holds its logs, so each folder is probed once; the logs' readers ask
// from their workers, hence the lock. References stay valid while it lives.
class LogProjects {
 public:
  explicit LogProjects(const std::string& data_dir) : data_dir_(data_dir) {}
  const ProjectInfo& Of(const std::string& log_path) {
    std::lock_guard lock(mu_);
    return cache_.Get(data_dir_, log_path);
  }

 private:
  const std::string& data_dir_;
  std::mutex mu_;
  ProjectCache cache_;
};

// What the phases of one reading share.
struct LogReading {
  LogReading(const std::string& data_dir, LineBufferPool& buffers, Instant at)
      : projects_dir(path::Join({data_dir, "projects"})), pool(buffers), now(at), projects(data_dir) {}
  std::string projects_dir;
  LineBufferPool& pool;
  Instant now;
  LogProjects projects;

  // True when the project the log is read for is no longer the one its part has.
  bool moved(const std::string& log_path, const ProjectInfo& was) {
    const ProjectInfo& is_now = projects.Of(log_path);
    return was.name != is_now.name || was.path != is_now.path;
  }
};

// The logs there are now, through the kept folder listings when `keep`.
SessionFiles listLogs(const std::string& data_dir, KeptLogs& logs, bool keep, Instant now) {
  if (keep) ProbeKept(logs.folders, logs.main, logs.subagent);
  SessionFiles files = findSessionFiles(data_dir, keep ? &logs.folders : nullptr, now);
  if (files.main.empty() && files.subagent.empty()) {
    // Most machines without Claude Code have no such folder: nothing to say
    // then, and an empty one is said once, not at every refresh.
    if (!logs.said_empty && path::Exists(data_dir)) log::Info("no session files found", {{"data_dir", data_dir}});
    logs.said_empty = true;
  } else {
    logs.said_empty = false;
    log::Info("found session files", {{"main", files.main.size()}, {"subagent", files.subagent.size()}});
  }
  return files;
}

// What one sync changed, for the phases after it. The folders of the parts
// it read or dropped are marked dirty, by name: the changes' own parts and
// pointers do not outlive the next sync.
struct Synced {
  bool reordered = false;  // parts only changed places
};

template <typename Part>
Synced noteChanges(const typename FileParts<Part>::Changes& ch, KeptLogs& logs) {
  logs.unmerged = logs.unmerged || ch.any;
  for (const Part& p : ch.dropped) logs.dirty.insert(p.folder);
  for (const Part* p : ch.read) logs.dirty.insert(p->folder);
  return {ch.any && ch.read.empty() && ch.dropped.empty()};
}

// Phase 1: the main logs' parts, read again where their files changed.
Result<Synced> syncMainLogs(const Context& ctx, LogReading& reading, const std::vector<ReadItem>& items,
                            KeptLogs& logs) {
  auto read = [&reading](const Context& c, const ReadItem& item, LogWorker& w) -> Result<MainPart> {
    const ProjectInfo& project = reading.projects.Of(item.path);
    auto r = parseFileWithAgentCalls(c, project, item.path, w);
    if (!r) return Fail(r.error());
    return MainPart{project, folderOf(reading.projects_dir, item.path), std::move(*r), {}};
  };
  auto changes = logs.main.Sync(
      ctx, items, {"parse error", ""}, reading.now, logWorkers(reading.pool, "parsing ", read),
      [&reading](const std::string& path, const MainPart& part) { return reading.moved(path, part.project); });
  if (!changes) return Fail(changes.error());
  return noteChanges<MainPart>(*changes, logs);
}

// Phase 2: the sub-agent runs' parts, alike.
Result<Synced> syncRuns(const Context& ctx, LogReading& reading, const std::vector<ReadItem>& items, KeptLogs& logs) {
  auto read = [&reading](const Context& c, const ReadItem& item, LogWorker& w) -> Result<SubagentPart> {
    auto r = parseSubagentFile(c, item.path, w);
    if (!r) return Fail(r.error());
    return SubagentPart{reading.projects.Of(item.path),
                        folderOf(reading.projects_dir, item.path),
                        kindOf(item.path),
                        std::move(*r),
                        {}};
  };
  auto changes = logs.subagent.Sync(
      ctx, items, {"subagent parse error", ""}, reading.now, logWorkers(reading.pool, "parsing subagent ", read),
      [&reading](const std::string& path, const SubagentPart& part) { return reading.moved(path, part.project); });
  if (!changes) return Fail(changes.error());
  return noteChanges<SubagentPart>(*changes, logs);
}

// The logs of one folder, whose responses are judged together.
struct FolderLogs {
  std::vector<MainPart*> mains;
  std::vector<SubagentPart*> runs;
};

// Phase 3: the folders whose responses are judged again (every folder, or
// those where logs changed), each with its kept parts.
std::vector<FolderLogs> chooseFolders(KeptLogs& logs, bool judge_all) {
  std::vector<FolderLogs> folders;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;
  auto logsOf = [&](const std::string& folder) -> FolderLogs& {
    auto it = index.find(folder);
    if (it == index.end()) {
      it = index.emplace(folder, folders.size()).first;
      folders.emplace_back();
    }
    return folders[it->second];
  };
  logs.main.ForEach([&](MainPart& p) {
    if (judge_all || logs.dirty.contains(p.folder)) logsOf(p.folder).mains.push_back(&p);
  });
  logs.subagent.ForEach([&](SubagentPart& p) {
    if (judge_all || logs.dirty.contains(p.folder)) logsOf(p.folder).runs.push_back(&p);
  });
  return folders;
}

// The sessions of the main logs grouped by id, in the order the ids first
// appear.
struct SessionGroups {
  std::vector<std::vector<const Session*>> parts;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;
};

SessionGroups groupSessions(FileParts<MainPart>& mains) {
  SessionGroups g;
  mains.ForEach([&](const MainPart& p) {
    for (const Session& s : p.result.sessions) {
      auto it = g.index.find(s.ID);
      if (it == g.index.end()) {
        it = g.index.emplace(s.ID, g.parts.size()).first;
        g.parts.emplace_back();
      }
      g.parts[it->second].push_back(&s);
    }
  });
  return g;
}

// The runs and sub-agent calls of each session id, both in time order, the
// ids in the order their first runs appear.
struct RunGroups {
  std::vector<RunsOf> of;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;

  const RunsOf* find(std::string_view id) const {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &of[it->second];
  }
};

RunGroups groupRuns(FileParts<MainPart>& mains, FileParts<SubagentPart>& runs) {
  RunGroups g;
  runs.ForEach([&](const SubagentPart& p) {
    if (!p.result) return;
    auto it = g.index.find(p.result->session_id);
    if (it == g.index.end()) {
      it = g.index.emplace(p.result->session_id, g.of.size()).first;
      g.of.emplace_back();
    }
    g.of[it->second].runs.push_back(&p);
  });
  mains.ForEach([&](const MainPart& p) {
    for (const auto& [id, call] : p.result.agent_calls) {
      if (auto it = g.index.find(id); it != g.index.end()) g.of[it->second].calls.push_back(&call);
    }
  });
  for (RunsOf& of : g.of) {
    std::stable_sort(of.runs.begin(), of.runs.end(),
                     [](const SubagentPart* a, const SubagentPart* b) { return a->run.StartTime < b->run.StartTime; });
    std::stable_sort(of.calls.begin(), of.calls.end(),
                     [](const AgentCall* a, const AgentCall* b) { return a->timestamp < b->timestamp; });
  }
  return g;
}

// Which run each call started, as the main logs say; the first log to say wins.
RunLinks linksOf(FileParts<MainPart>& mains) {
  RunLinks links;
  mains.ForEach([&](const MainPart& p) {
    for (const auto& [call, agent] : p.result.agent_links) links.try_emplace(call, agent);
  });
  return links;
}

// Phase 5: one session per id, whichever logs its lines are in, in the order
// the ids first appear, each with its runs; then the runs whose session's
// log is gone, as sessions of their own.
std::vector<Session> mergeSessions(FileParts<MainPart>& mains, FileParts<SubagentPart>& runs) {
  const SessionGroups groups = groupSessions(mains);
  const RunGroups run_groups = groupRuns(mains, runs);
  const RunLinks links = linksOf(mains);
  std::vector<Session> sessions;
  sessions.reserve(groups.parts.size() + run_groups.of.size());
  for (const std::vector<const Session*>& list : groups.parts) {
    // A copy shares its messages with the part's session.
    sessions.push_back(list.size() == 1 ? *list.front() : joinSessions(list));
    if (const RunsOf* of = run_groups.find(list.front()->ID)) attachRuns(sessions.back(), *of, links);
  }
  for (const RunsOf& of : run_groups.of) {
    const std::string& id = of.runs.front()->result->session_id;
    if (groups.index.contains(id)) continue;
    sessions.push_back(sessionOfRuns(id, of));
    attachRuns(sessions.back(), of, links);
  }
  return sessions;
}

// One reading over the kept parts: the logs whose parts are not settled are
// read, the folders where logs changed are judged again, and the sessions
// are joined as a full read joins them. `keep` keeps the parts for the next
// reading; without it they are dropped. Gives true, with the new list in
// `out`, when the result differs from the last merged.
// The phases hand on owned names and the kept parts only: a part's lists
// move when it is read again, so no view into them outlives its phase.
Result<bool> readLogs(const Context& ctx, const std::string& data_dir, LineBufferPool& pool, KeptLogs& logs, bool keep,
                      Instant now, std::vector<Session>& out) {
  const SessionFiles files = listLogs(data_dir, logs, keep, now);
  LogReading reading(data_dir, pool, now);
  auto mains = syncMainLogs(ctx, reading, files.main, logs);
  if (!mains) return Fail(mains.error());
  auto runs = syncRuns(ctx, reading, files.subagent, logs);
  if (!runs) return Fail(runs.error());
  if (keep && !logs.unmerged && logs.merged != nullptr) return false;
  // Parts that only changed places change which log a tie goes to.
  const bool judge_all = !keep || logs.merged == nullptr || mains->reordered || runs->reordered;
  // Phase 4: each response counts once, in the log that owns it.
  for (FolderLogs& f : chooseFolders(logs, judge_all)) judgeFolder(f.mains, f.runs);
  out = mergeSessions(logs.main, logs.subagent);
  log::Info("parsed sessions", {{"count", out.size()}});
  logs.unmerged = false;
  logs.dirty.clear();
  return true;
}

}  // namespace

bool isSubagentLog(std::string_view p) {
  auto parts = Split(p, "/");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "subagents" && parts[i + 1].starts_with("agent-")) return true;
  }
  return false;
}

SessionParser::SessionParser(std::string data_dir, KeptReadOptions opts)
    : data_dir_(std::move(data_dir)),
      buf_pool_(std::make_shared<LineBufferPool>()),
      opts_(std::move(opts)),
      kept_(std::make_shared<Kept>()) {
  kept_->logs.main.SetBeforeRead(opts_.before_read);
  kept_->logs.subagent.SetBeforeRead(opts_.before_read);
}

SessionParser::~SessionParser() = default;

std::shared_ptr<SessionParser> NewSessionParser(std::string data_dir) {
  return std::make_shared<SessionParser>(std::move(data_dir));
}

Result<std::vector<Session>> SessionParser::ParseAll(const Context& ctx) const {
  const LineBufferPool::Use use(*buf_pool_);
  KeptLogs logs;
  std::vector<Session> sessions;
  auto r = readLogs(ctx, data_dir_, *buf_pool_, logs, false, opts_.clock->Now(), sessions);
  if (!r) return Fail(r.error());
  return sessions;
}

Result<Provider::Reading> SessionParser::ReadSince(const Context& ctx, std::uint64_t since) const {
  std::lock_guard lock(kept_->mu);
  const LineBufferPool::Use use(*buf_pool_);
  std::vector<Session> sessions;
  auto changed = readLogs(ctx, data_dir_, *buf_pool_, kept_->logs, true, opts_.clock->Now(), sessions);
  if (!changed) return Fail(changed.error());
  if (*changed) {
    kept_->logs.merged = std::make_shared<const std::vector<Session>>(std::move(sessions));
    kept_->version.Changed();
  }
  const std::uint64_t version = kept_->version.Current();
  return Reading{version, version == since ? nullptr : kept_->logs.merged};
}

// ---------------------------------------------------------------------------
// Stats cache

bool StatsCache::IsSubscriptionPlan() const {
  for (const auto& [model, t] : ModelUsage) {
    if (t.CostUSD == 0 && (t.InputTokens > 0 || t.OutputTokens > 0)) return true;
  }
  return false;
}

bool IsSubscriptionPlan(const std::optional<StatsCache>& cache) {
  return cache.has_value() && cache->IsSubscriptionPlan();
}

namespace {

Status decodeStatsCache(const nlohmann::json& doc, StatsCache& out) {
  if (!doc.is_object()) return Fail("stats cache is not an object");
  using jsonread::Field;
  const nlohmann::json* v = nullptr;
  if (jsonread::GetValue(doc, "modelUsage", &v) == Field::kOk) {
    if (!v->is_object()) return Fail("invalid type for key modelUsage");
    for (const auto& [model, t] : v->items()) {
      if (t.is_null()) {
        out.ModelUsage[model] = {};
        continue;
      }
      ModelTokens mt;
      auto st = jsonread::Strict(t)
                    .Int64("inputTokens", &mt.InputTokens)
                    .Int64("outputTokens", &mt.OutputTokens)
                    .Int64("cacheReadInputTokens", &mt.CacheReadInputTokens)
                    .Int64("cacheCreationInputTokens", &mt.CacheCreationInputTokens)
                    .Double("costUSD", &mt.CostUSD)
                    .Check();
      if (!st) return Fail(Wrap("modelUsage." + model, st.error()));
      out.ModelUsage[model] = mt;
    }
  }
  if (jsonread::GetValue(doc, "dailyActivity", &v) == Field::kOk) {
    if (!v->is_array()) return Fail("invalid type for key dailyActivity");
    for (const auto& e : *v) {
      DailyActivity a;
      auto st = jsonread::Strict(e)
                    .String("date", &a.Date)
                    .Int64("messageCount", &a.MessageCount)
                    .Int64("sessionCount", &a.SessionCount)
                    .Int64("toolCallCount", &a.ToolCallCount)
                    .Check();
      if (!st && !e.is_null()) return Fail(Wrap("dailyActivity", st.error()));
      out.DailyActivityList.push_back(std::move(a));
    }
  }
  if (jsonread::GetValue(doc, "dailyModelTokens", &v) == Field::kOk) {
    if (!v->is_array()) return Fail("invalid type for key dailyModelTokens");
    for (const auto& e : *v) {
      DailyModelTokens d;
      if (!e.is_null()) {
        auto st = jsonread::Strict(e).String("date", &d.Date).Check();
        if (!st) return Fail(Wrap("dailyModelTokens", st.error()));
        const nlohmann::json* m = nullptr;
        if (jsonread::GetValue(e, "tokensByModel", &m) == Field::kOk) {
          if (!m->is_object()) return Fail("invalid type for key tokensByModel");
          for (const auto& [model, n] : m->items()) {
            std::int64_t count = 0;
            nlohmann::json wrap = {{"n", n}};
            if (jsonread::GetInt64(wrap, "n", &count) == Field::kWrongType) {
              return Fail("invalid type for key tokensByModel");
            }
            d.TokensByModel[model] = count;
          }
        }
      }
      out.DailyModelTokensList.push_back(std::move(d));
    }
  }
  return jsonread::Strict(doc)
      .Int64("totalSessions", &out.TotalSessions)
      .Int64("totalMessages", &out.TotalMessages)
      .Check();
}

}  // namespace

Result<std::optional<StatsCache>> SessionParser::ParseStatsCache(const Context&) const {
  std::string p = path::Join({data_dir_, "stats-cache.json"});
  auto content = file::ReadAll(p);
  if (!content) {
    if (Is(content.error(), ErrorKind::kNotFound)) return std::optional<StatsCache>();
    return Fail(Wrap("reading stats cache", content.error()));
  }
  auto doc = jsonread::Parse(*content);
  if (!doc) return Fail(Wrap("parsing stats cache", doc.error()));
  StatsCache cache;
  if (auto st = decodeStatsCache(*doc, cache); !st) return Fail(Wrap("parsing stats cache", st.error()));
  return std::optional<StatsCache>(std::move(cache));
}

}  // namespace pellomar::parser
