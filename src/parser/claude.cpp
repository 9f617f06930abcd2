#include "parser/claude.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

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
};

struct LineFields {
  std::string_view type, session_id, timestamp, cwd, version, request_id, agent_id, slug;
  bool has_message = false;
  std::string_view message_raw;  // the "message" value as it stands in the line
  bool assistant_ok = false;     // "message" decodes as an assistant message
  bool user_ok = false;          // "message" decodes as a user message
  std::string_view model, message_id;
  TokenUsage usage;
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
  std::string subagent_type;
  std::string description;
  Instant timestamp;
};

// Where each response of a log was counted: its usage key to the index of
// the session in the file's result and of the message that carries it.
// Both are below 2^32: more sessions or messages would need hundreds of
// gigabytes for them.
struct CountedAt {
  std::uint32_t session = 0;
  std::uint32_t message = 0;
};
using UsageIndex = KeyTable<CountedAt>;

struct MainResult {
  std::vector<Session> sessions;
  std::vector<std::pair<std::string, AgentCall>> agent_calls;  // session id, call
  UsageIndex counted;
};

// Per session id, the logs' indexes and the session's place in each: what
// the main logs counted, so that a run does not count it again.
using SessionKeys = std::unordered_map<std::string, std::vector<std::pair<const UsageIndex*, std::size_t>>>;

bool countedInMain(const std::vector<std::pair<const UsageIndex*, std::size_t>>& where, const std::string& key) {
  for (const auto& [index, session] : where) {
    const CountedAt* at = index->Find(key);
    if (at != nullptr && at->session == session) return true;
  }
  return false;
}

struct SubagentResult {
  std::string session_id;
  SubagentInfo info;
};

Instant parseTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  return t ? *t : Instant{};
}

// Tool use counts by name, without a copy of the name when it is already there.
void countTool(ToolCounts& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end()) {
    counts.emplace(std::string(name), 1);
  } else {
    ++it->second;
  }
}

// The heterogeneous lookup spares a copy of the id for each line.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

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
  // A sub-agent log's last usage per key, emptied for each log.
  KeyTable<TokenUsage> run_usage;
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
            out.agent_calls.emplace_back(b.ID,
                                         AgentCall{std::string(blk.subagent_type), std::string(blk.description), ts});
          }
        }
      }
      if (usageKey(line, key)) {
        if (bi >= std::numeric_limits<std::uint32_t>::max() ||
            messages.size() >= std::numeric_limits<std::uint32_t>::max()) {
          return Fail("more sessions or messages in one log than a usage index names");
        }
        const CountedAt here{static_cast<std::uint32_t>(bi), static_cast<std::uint32_t>(messages.size())};
        auto [at, fresh] = last_usage.TryEmplace(key, here);
        if (!fresh) {
          scratch[at->session][at->message].Usage = TokenUsage{};
          *at = here;
        }
      }
    } else if (is(line.type, "user")) {
      if (line.has_message && line.user_ok) m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
    } else if (is(line.type, "tool_result")) {
      m.ContentLen = static_cast<std::int64_t>(line.message_raw.size());
    }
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

// A sub-agent log may begin by replaying lines of its parent (an aside
// question does): a response its session's main log already counted adds
// nothing to the run, not even a message.
Result<std::optional<SubagentResult>> parseSubagentFile(const Context& ctx, const std::string& file_path,
                                                        LogWorker& worker, const SessionKeys& main_keys) {
  auto fd = openFile(file_path);
  if (!fd) return Fail(fd.error());
  LineReader reader(std::move(*fd), kMaxLogLine, worker.buf.Get());
  SubagentResult r;
  const std::vector<std::pair<const UsageIndex*, std::size_t>>* parent_keys = nullptr;
  // Usage of lines without a key, and the last usage of each key.
  TokenUsage unkeyed;
  KeyTable<TokenUsage>& last_usage = worker.run_usage;
  last_usage.Clear();
  std::string key;
  LineDecoder& decoder = worker.decoder;
  Line line;
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Wrap("scanning subagent file", next.error()));
    if (!*next) break;
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string_view text = **next;
    if (text.empty()) continue;
    if (decoder.Decode(text, line)) continue;
    SubagentInfo& info = r.info;
    if (r.session_id.empty() && !line.session_id.empty()) {
      r.session_id = std::string(line.session_id);
      auto it = main_keys.find(r.session_id);
      if (it != main_keys.end()) parent_keys = &it->second;
    }
    bool assistant = is(line.type, "assistant") && line.has_message && line.assistant_ok;
    bool keyed = assistant && usageKey(line, key);
    if (keyed && parent_keys != nullptr && countedInMain(*parent_keys, key)) {
      continue;
    }
    if (info.AgentID.empty() && !line.agent_id.empty()) info.AgentID = std::string(line.agent_id);
    if (info.Slug.empty() && !line.slug.empty()) info.Slug = std::string(line.slug);
    WidenSpan(parseTime(line.timestamp), info.StartTime, info.EndTime);
    ++info.MessageCount;
    if (!assistant) continue;
    if (info.Model.empty() && !line.model.empty()) info.Model = std::string(line.model);
    if (keyed) {
      *last_usage.TryEmplace(key, line.usage).first = line.usage;
    } else {
      unkeyed += line.usage;
    }
    for (const Block& blk : line.blocks) {
      if (is(blk.type, "tool_use")) countTool(info.ToolCalls, blk.name);
    }
  }
  if (r.session_id.empty()) return std::optional<SubagentResult>();
  r.info.Usage = unkeyed;
  last_usage.ForEachValue([&](const TokenUsage& u) { r.info.Usage += u; });
  r.info.Duration = SpanOf(r.info.StartTime, r.info.EndTime);
  return std::optional<SubagentResult>(std::move(r));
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

// A main log's part: what reading it gave, and the project it was read for
// (the project's folder may appear later, which changes its sessions). Once
// merged, its sessions live in the merged list, which the readers' callers
// share, so that they are held once.
struct MainPart {
  ProjectInfo project;
  MainResult result;
  bool merged = false;
  std::size_t first = 0;  // where its sessions are in the merged list
  std::size_t count = 0;
};

// A sub-agent log's part; its runs depend on the main logs of its session.
struct SubagentPart {
  std::optional<SubagentResult> result;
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
  // The sessions whose main logs such a reading found changed: their runs
  // are still to be read again.
  std::unordered_set<std::string> touched;
};

}  // namespace

struct SessionParser::Kept {
  std::mutex mu;  // held for a whole reading: concurrent readings never tear
  KeptLogs logs;
  ResultVersion version;
};

namespace {

// The sessions of a main log's part, wherever they are.
std::span<const Session> sessionsOf(const MainPart& p, const std::vector<Session>* merged) {
  if (p.merged && merged != nullptr) return std::span<const Session>(*merged).subspan(p.first, p.count);
  return p.result.sessions;
}

// One reading over the kept parts: the logs whose parts are not settled are
// read, then every part is merged as a full read merges them. `kept` keeps
// the parts for the next reading (the new sessions are moved into the
// merged list, the others copied from the last one); without it the parts
// are moved out. Gives true, with the new list in `out`, when the result
// differs from the last merged.
Result<bool> readLogs(const Context& ctx, const std::string& data_dir, LineBufferPool& pool, KeptLogs& logs, bool keep,
                      Instant now, std::vector<Session>& out) {
  FileParts<MainPart>& main_parts = logs.main;
  FileParts<SubagentPart>& sub_parts = logs.subagent;
  const std::vector<Session>* old = logs.merged.get();
  if (keep) ProbeKept(logs.folders, main_parts, sub_parts);
  SessionFiles files = findSessionFiles(data_dir, keep ? &logs.folders : nullptr, now);
  if (files.main.empty() && files.subagent.empty()) {
    log::Warn("no session files found", {{"data_dir", data_dir}});
  } else {
    log::Info("found session files", {{"main", files.main.size()}, {"subagent", files.subagent.size()}});
  }

  // A project depends only on the folder holding its logs: probe each once.
  ProjectCache project_cache;
  std::unordered_map<std::string_view, const ProjectInfo*> project_of;
  project_of.reserve(files.main.size());
  for (const auto& f : files.main) project_of.emplace(f.path, &project_cache.Get(data_dir, f.path));

  auto main_changes =
      main_parts.Sync(ctx, files.main, {"parse error", ""}, now,
                      logWorkers(pool, "parsing ",
                                 [&](const Context& c, const ReadItem& item, LogWorker& w) -> Result<MainPart> {
                                   const ProjectInfo& project = *project_of.at(item.path);
                                   auto r = parseFileWithAgentCalls(c, project, item.path, w);
                                   if (!r) return Fail(r.error());
                                   return MainPart{project, std::move(*r)};
                                 }),
                      [&](const std::string& path, const MainPart& part) {
                        const ProjectInfo& now_project = *project_of.at(path);
                        return part.project.name != now_project.name || part.project.path != now_project.path;
                      });
  if (!main_changes) return Fail(main_changes.error());
  logs.unmerged = logs.unmerged || main_changes->any;

  // A run's messages depend on what its session's main logs counted: the
  // runs of sessions whose main logs changed are read again.
  std::unordered_set<std::string_view> touched(logs.touched.begin(), logs.touched.end());
  for (const MainPart& p : main_changes->dropped) {
    for (const Session& s : sessionsOf(p, old)) touched.insert(s.ID);
  }
  for (const MainPart* p : main_changes->read) {
    for (const Session& s : sessionsOf(*p, old)) touched.insert(s.ID);
  }

  // What the main logs counted, so that a run does not count it again;
  // gathered by the first run that is read (most refreshes read none).
  SessionKeys main_keys;
  std::once_flag keys_once;
  auto keys = [&]() -> const SessionKeys& {
    std::call_once(keys_once, [&] {
      main_parts.ForEach([&](const MainPart& p) {
        const std::span<const Session> list = sessionsOf(p, old);
        for (std::size_t j = 0; j < list.size(); ++j) main_keys[list[j].ID].emplace_back(&p.result.counted, j);
      });
    });
    return main_keys;
  };

  auto sub_changes =
      sub_parts.Sync(ctx, files.subagent, {"subagent parse error", ""}, now,
                     logWorkers(pool, "parsing subagent ",
                                [&](const Context& c, const ReadItem& item, LogWorker& w) -> Result<SubagentPart> {
                                  auto r = parseSubagentFile(c, item.path, w, keys());
                                  if (!r) return Fail(r.error());
                                  return SubagentPart{std::move(*r)};
                                }),
                     [&](const std::string&, const SubagentPart& part) {
                       return part.result && touched.contains(part.result->session_id);
                     });
  if (!sub_changes) {
    for (std::string_view id : touched) logs.touched.emplace(id);
    return Fail(sub_changes.error());
  }
  logs.unmerged = logs.unmerged || sub_changes->any;
  if (keep && !logs.unmerged && old != nullptr) return false;

  // The sessions whose runs are attached again: those whose main logs or
  // runs changed, and every session that is new to the list. The others
  // keep the runs their copy brings.
  // Owned texts: views of a new part's ids would go with its list when its
  // sessions move into the merged one, before the later parts are judged.
  std::unordered_set<std::string, StringHash, std::equal_to<>> reattach;
  for (std::string_view id : touched) reattach.emplace(id);
  for (const SubagentPart& p : sub_changes->dropped) {
    if (p.result) reattach.emplace(p.result->session_id);
  }
  for (const SubagentPart* p : sub_changes->read) {
    if (p->result) reattach.emplace(p->result->session_id);
  }
  main_parts.ForEach([&](const MainPart& p) {
    if (p.merged) return;
    for (const Session& s : p.result.sessions) reattach.emplace(s.ID);
  });
  // Parts that only changed places change the order of the lists.
  const bool reordered = (main_changes->any && main_changes->read.empty() && main_changes->dropped.empty()) ||
                         (sub_changes->any && sub_changes->read.empty() && sub_changes->dropped.empty());
  const bool attach_all = !keep || old == nullptr || reordered;
  auto attached = [&](std::string_view id) { return attach_all || reattach.contains(id); };

  std::unordered_map<std::string_view, std::vector<const AgentCall*>> calls;
  main_parts.ForEach([&](const MainPart& p) {
    for (const auto& [id, call] : p.result.agent_calls) {
      if (attached(id)) calls[id].push_back(&call);
    }
  });
  for (auto& [id, list] : calls) {
    std::stable_sort(list.begin(), list.end(),
                     [](const AgentCall* a, const AgentCall* b) { return a->timestamp < b->timestamp; });
  }
  std::unordered_map<std::string_view, std::vector<const SubagentInfo*>> runs;
  sub_parts.ForEach([&](const SubagentPart& p) {
    if (p.result && attached(p.result->session_id)) runs[p.result->session_id].push_back(&p.result->info);
  });
  for (auto& [id, list] : runs) {
    std::stable_sort(list.begin(), list.end(),
                     [](const SubagentInfo* a, const SubagentInfo* b) { return a->StartTime < b->StartTime; });
  }
  // attachSubagents: the j-th run of a session takes the j-th Agent call's type and description.
  auto attach = [&](Session& s) {
    s.Subagents.clear();
    auto it = runs.find(s.ID);
    if (it == runs.end()) return;
    const std::vector<const AgentCall*>* call_list = nullptr;
    if (auto ct = calls.find(s.ID); ct != calls.end()) call_list = &ct->second;
    s.Subagents.reserve(it->second.size());
    for (std::size_t j = 0; j < it->second.size(); ++j) {
      SubagentInfo& run = s.Subagents.emplace_back(*it->second[j]);
      if (call_list != nullptr && j < call_list->size()) {
        run.AgentType = (*call_list)[j]->subagent_type;
        run.Description = (*call_list)[j]->description;
      }
    }
  };

  // New sessions move into the list; the others are copied from the last,
  // and a copy shares its messages with the session it copies.
  std::vector<Session>& sessions = out;
  std::size_t total = 0;
  main_parts.ForEach([&](const MainPart& p) { total += sessionsOf(p, old).size(); });
  sessions.reserve(total);
  main_parts.ForEach([&](MainPart& p) {
    const std::size_t first = sessions.size();
    if (p.merged && old != nullptr) {
      const std::span<const Session> kept = sessionsOf(p, old);
      sessions.insert(sessions.end(), kept.begin(), kept.end());
      for (std::size_t k = first; k < sessions.size(); ++k) {
        if (attached(sessions[k].ID)) attach(sessions[k]);
      }
    } else {
      std::move(p.result.sessions.begin(), p.result.sessions.end(), std::back_inserter(sessions));
      p.result.sessions.clear();
      p.result.sessions.shrink_to_fit();
      for (std::size_t k = first; k < sessions.size(); ++k) attach(sessions[k]);
    }
    p.merged = true;
    p.first = first;
    p.count = sessions.size() - first;
  });
  log::Info("parsed sessions", {{"count", sessions.size()}});
  logs.unmerged = false;
  logs.touched.clear();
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
