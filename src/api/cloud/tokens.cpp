/*
 * Issues and checks signed sign-in tokens, on top of its own URL-safe base64 and OpenSSL's HMAC.
 * Issuing writes the claims as JSON, encodes header and payload, and appends the encoded MAC of
 * that text. Checking recomputes the MAC over the text as received and reads the payload only
 * after it matches. Both directions share one MAC context per thread, so they must be given the
 * same secret but need no lock of ours.
 */
#include "api/cloud/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/strings.h"

namespace pellomar::api::cloud {

namespace {

// A character's index is its 6-bit value, so the order must stay in step with decodeChar: 'A' is
// 0, 'a' 26, '0' 52, '-' 62 and '_' 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

Error invalid() { return Error("invalid token", ErrorKind::kUnauthenticated); }

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64URLEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs under two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and two give three, the missing low bits being zero:
  // "f" becomes "Zg" and "fo" becomes "Zm8".
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string padded(text);
  // A length of 4n + 1 gets no padding and is refused below, as one character's six bits cannot
  // make a byte.
  if (padded.size() % 4 == 2) padded += "==";
  if (padded.size() % 4 == 3) padded += "=";
  if (padded.size() % 4 != 0) return Fail(Error("illegal base64 data", ErrorKind::kInvalidInput));
  std::string out;
  out.reserve(padded.size() / 4 * 3);
  for (std::size_t i = 0; i < padded.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = padded[i + k];
      // Padding only at the very end, and at most two.
      if (c == '=' && i + 4 == padded.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was taken, nothing but another may follow, so "Zm=v" fails here; "Z===" fails
      // too, its first '=' standing where no padding is allowed.
      if (pad > 0 || (v[k] = decodeChar(c)) < 0) return Fail(Error("illegal base64 data", ErrorKind::kInvalidInput));
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 255);
    // Each padding character stands for one byte less: "Zm8=" yields two bytes, "Zg==" one.
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

namespace {

// OpenSSL's one-shot HMAC looks the algorithms up on every call, under a
// lock that every thread checking a token then waits for. Each thread keeps
// one context keyed with the last key it saw; a new init without a key
// starts a MAC with the same key.
class KeyedMac {
 public:
  KeyedMac() = default;
  ~KeyedMac() { reset(); }
  // A copy would hold the same raw context, and both destructors would free it.
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  // Writes the MAC to `out`, which must have room for EVP_MAX_MD_SIZE bytes. The null test is
  // needed beside the key comparison: after a reset key_ is empty and would equal an empty key
  // with no context behind it.
  bool Compute(std::string_view data, std::string_view key, unsigned char* out, std::size_t& len) {
    if (ctx_ == nullptr || key != key_) {
      reset();
      if (!start(key)) return false;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {
      return false;
    }
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(ctx_, out, &len, EVP_MAX_MD_SIZE) == 1;
  }

 private:
  bool start(std::string_view key) {
    // Fetched once for the process and shared by the threads; if the fetch fails, the null stays
    // and HmacSha256 uses its one-shot path from then on.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return false;
    ctx_ = EVP_MAC_CTX_new(mac);
    if (ctx_ == nullptr) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      // Dropping the context makes the next call start afresh rather than reuse one that has no
      // key.
      reset();
      return false;
    }
    key_.assign(key);
    return true;
  }
  void reset() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    // Wiped before clear(), which sets the length to zero but need not erase the bytes.
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

}  // namespace

std::string HmacSha256(std::string_view data, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  thread_local KeyedMac keyed;
  std::size_t len = 0;
  if (keyed.Compute(data, key, mac.data(), len)) return std::string(reinterpret_cast<const char*>(mac.data()), len);
  // Reached when the keyed context could not produce a MAC; the same key and data give the same
  // bytes by this slower path.
  unsigned int one_shot = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &one_shot);
  return std::string(reinterpret_cast<const char*>(mac.data()), one_shot);
}

Result<std::string> GenerateJWT(std::string_view email, std::string_view secret, const db::UserID& user,
                                const Instant& now) {
  JsonWriter w;
  w.BeginObject()
      .Field("email", email)
      .Field("exp", now.Unix() + kTokenLifetimeSeconds)
      .Field("iat", now.Unix())
      .Field("sub", user.String())
      .EndObject();
  auto payload = w.Finish();
  if (!payload) return Fail(Wrap("encoding token payload", payload.error()));
  std::string signing = Base64URLEncode(kHeader) + "." + Base64URLEncode(*payload);
  const std::string sig = Base64URLEncode(HmacSha256(signing, secret));
  return signing + "." + sig;
}

Result<Claims> ParseJWT(std::string_view token, std::string_view secret, const Instant& now) {
  const auto parts = Split(token, ".");
  if (parts.size() != 3) return Fail(invalid());
  // The signed text is the first two parts and the dot between them: parts of 3 and 5 characters
  // make 9.
  const std::size_t signed_len = parts[0].size() + 1 + parts[1].size();
  const std::string want = HmacSha256(token.substr(0, signed_len), secret);
  auto got = Base64URLDecode(parts[2]);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not depend on where they differ, unlike that of an ordinary comparison.
  if (!got || got->size() != want.size() || CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
    return Fail(invalid());
  }
  auto payload = Base64URLDecode(parts[1]);
  if (!payload) return Fail(invalid());
  auto doc = jsonread::Parse(*payload);
  if (!doc || !doc->is_object()) return Fail(invalid());
  std::string sub;
  std::string email;
  std::int64_t exp = 0;
  if (!jsonread::Strict(*doc).String("sub", &sub).String("email", &email).Int64("exp", &exp).Check()) {
    return Fail(invalid());
  }
  if (exp < now.Unix()) return Fail(Error("token expired", ErrorKind::kUnauthenticated));
  auto id = db::UserID::Parse(sub);
  if (!id) return Fail(invalid());
  return Claims{*id, std::move(email)};
}

}  // namespace pellomar::api::cloud
