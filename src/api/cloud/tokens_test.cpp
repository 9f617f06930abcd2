/*
 * Checks tokens, the base64 codec and password hashing against fixed inputs. Expected tokens come
 * from a second signer built here on OpenSSL's own base64 and MAC calls, so a mistake in our
 * encoder cannot hide by appearing on both sides. The same signer puts valid signatures on odd
 * payloads, which carries them past the signature check to the later ones. Time is a constant
 * passed in, so expiry does not depend on the day of the run.
 */
#include "api/cloud/tokens.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

#include "api/cloud/password.h"
#include "common/strings.h"
#include "common/testing/status.h"

namespace pellomar::api::cloud {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kUser = "6f1c1c1e-8a55-4b1f-9f7e-2c3d4e5f6a7b";
const Instant kNow = Instant::FromUnix(1800000000, 0, 0);

// Standard base64 by OpenSSL, made URL-safe and unpadded: a second opinion
// on our encoder.
std::string opensslB64URL(std::string_view bytes) {
  // Four characters for each started group of three bytes, and one for the NUL that
  // EVP_EncodeBlock appends; the returned length leaves that NUL out, so the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return ReplaceAll(ReplaceAll(out, "+", "-"), "/", "_");
}

std::string opensslHmac(std::string_view data, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // Takes the key and digest afresh on each call, so no state is carried over as in the keyed
  // context under test.
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// A token signed the way an outsider would, over any header and payload.
std::string forge(std::string_view header, std::string_view payload, std::string_view secret = kSecret) {
  const std::string signing = opensslB64URL(header) + "." + opensslB64URL(payload);
  return signing + "." + opensslB64URL(opensslHmac(signing, secret));
}

db::UserID user() { return *db::UserID::Parse(kUser); }

TEST(TokenTest, LayoutMatchesAnIndependentSigner) {
  auto token = GenerateJWT("a<b>@x.example", kSecret, user(), kNow);
  ASSERT_TRUE(token.has_value());
  const std::string payload =
      R"({"email":"a\u003cb\u003e@x.example","exp":1800604800,"iat":1800000000,"sub":")" + kUser + "\"}";
  EXPECT_EQ(*token, forge(R"({"alg":"HS256","typ":"JWT"})", payload));
  auto claims = ParseJWT(*token, kSecret, kNow);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, user());
  EXPECT_EQ(claims->Email, "a<b>@x.example");
}

TEST(TokenTest, RefusesEveryBrokenToken) {
  const std::string good = *GenerateJWT("u@x.example", kSecret, user(), kNow);
  const auto parts = Split(good, ".");
  std::string mid_sig(parts[2]);
  // The middle character is changed because all its bits count. The 32 bytes take 43 characters,
  // and the last one carries two spare bits the decoder drops, so swapping 'A' for 'B' there would
  // leave the signature the same.
  mid_sig[mid_sig.size() / 2] = mid_sig[mid_sig.size() / 2] == 'A' ? 'B' : 'A';
  // Ends right before the value of "exp", so that a case can supply a number or a string.
  const std::string exp = R"({"email":"u@x.example","exp":)";
  struct Case {
    std::string name, token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", good, true},
      {"two parts", std::string(parts[0]) + "." + std::string(parts[1]), false},
      {"four parts", good + ".x", false},
      {"changed payload", std::string(parts[0]) + "." + opensslB64URL(R"({"sub":"x"})") + "." + std::string(parts[2]),
       false},
      {"signature changed in the middle", std::string(parts[0]) + "." + std::string(parts[1]) + "." + mid_sig, false},
      {"other secret", forge(R"({"alg":"HS256","typ":"JWT"})", R"({"exp":1900000000,"sub":")" + kUser + "\"}", "other"),
       false},
      {"alg none unsigned", opensslB64URL(R"({"alg":"none"})") + "." + std::string(parts[1]) + ".", false},
      {"header replaced",
       opensslB64URL(R"({"alg":"none"})") + "." + std::string(parts[1]) + "." + std::string(parts[2]), false},
      // The header is never read: any header signed with the secret passes.
      {"alg none but signed", forge(R"({"alg":"none"})", exp + R"(1800000000,"sub":")" + kUser + "\"}"), true},
      {"exp now", forge("{}", exp + R"(1800000000,"sub":")" + kUser + "\"}"), true},
      {"exp a second past", forge("{}", exp + R"(1799999999,"sub":")" + kUser + "\"}"), false},
      {"no exp", forge("{}", R"({"sub":")" + kUser + "\"}"), false},
      {"sub no UUID", forge("{}", exp + R"(1900000000,"sub":"admin"})"), false},
      {"exp of the wrong type", forge("{}", exp + R"("1900000000","sub":")" + kUser + "\"}"), false},
      {"payload not JSON", forge("{}", "not json"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseJWT(c.token, kSecret, kNow);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // Expired tokens are held to the same error kind as malformed ones; the name tells which case
    // failed.
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrorKind::kUnauthenticated)) << c.name;
    }
  }
}

TEST(Base64Test, EncodesAndDecodesWithOrWithoutPadding) {
  // Lengths 0 to 6 meet each remainder of three at least twice. The last string has bytes above
  // 127, which would go wrong if read as signed, and encodes to "__79", using the URL-safe '_'.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    EXPECT_EQ(Base64URLEncode(s), opensslB64URL(s)) << s;
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)).value_or("<fail>"), s);
  }
  EXPECT_EQ(Base64URLDecode("Zm8=").value_or("<fail>"), "fo");
  EXPECT_EQ(Base64URLDecode("__8").value_or("<fail>"), "\xff\xff");
  // In turn: a lone character, a stray fifth one, '+' from the standard alphabet, three paddings,
  // and padding before the end.
  for (std::string bad : {"Z", "Zm9v!", "Zm+v", "Z===", "Zm=v"}) EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
}

TEST(PasswordTest, HashesAndCompares) {
  // A cost of 4 keeps the hashing quick, and it shows up as the "04" in the prefix below.
  auto h = HashPassword("correct horse", 4);
  ASSERT_OK(h);
  EXPECT_TRUE(HasPrefix(*h, "$2b$04$"));
  EXPECT_TRUE(CheckPassword("correct horse", *h));
  EXPECT_FALSE(CheckPassword("correct horsE", *h));
  // Text that is no hash must compare as false, not pass or throw.
  EXPECT_FALSE(CheckPassword("correct horse", "not a hash"));
  EXPECT_FALSE(CheckPassword("correct horse", ""));
  // Two hashes of one password differ by their salt.
  EXPECT_NE(*h, *HashPassword("correct horse", 4));
}

}  // namespace
}  // namespace pellomar::api::cloud
