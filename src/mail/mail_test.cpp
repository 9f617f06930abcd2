/*
 * Tests the message builder, the header cleaning, the Q encoding and the reading of the
 * configuration on strings alone; no mail is sent. The golden test compares whole messages with a
 * layout spelled out by hand, while the later ones search for the fragments they care about or
 * decode the output and compare it with the input.
 */
#include "mail/mail.h"

#include <gtest/gtest.h>

#include <map>

#include "common/strings.h"

namespace pellomar::mail {
namespace {

// The sender, recipient and subject are fixed, so callers must build with the same ones. The body
// comes without its last line break, the base64 lines with theirs.
std::string expected(const std::string& boundary, const std::string& bodyLines, const std::string& b64Lines,
                     const std::string& name = "report.pdf", const std::string& filename = "report.pdf") {
  return "From: bot@example.com\r\nTo: ann@example.com\r\nSubject: Weekly\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"" +
         boundary +
         "\"\r\n\r\n"
         "--" +
         boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
         bodyLines + "\r\n--" + boundary + "\r\nContent-Type: application/pdf; name=\"" + name +
         "\"\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
         filename + "\"\r\n\r\n" + b64Lines + "--" + boundary + "--\r\n";
}

TEST(BuildMessageTest, GoldenBytes) {
  const std::string b57(57, 'a');
  std::string base57;
  // "YWFh" encodes "aaa", so 19 rounds cover 57 bytes in 76 characters, exactly one full line.
  for (int i = 0; i < 19; ++i) base57 += "YWFh";
  struct Case {
    std::string content;
    std::string boundary;
    std::string b64;
  };
  // Covers no content, one full line, one byte beyond it, and bytes that a signed or
  // NUL-terminated reading would spoil. 00 FF 10 splits into the indexes 0, 15, 60 and 16, hence
  // "AP8Q"; the explicit length 3 keeps the leading NUL.
  const Case cases[] = {
      {"", "==Pellomar_Boundary_0", ""},
      {b57, "==Pellomar_Boundary_57", base57 + "\r\n"},
      {b57 + "a", "==Pellomar_Boundary_58", base57 + "\r\nYQ==\r\n"},
      {std::string("\x00\xff\x10", 3), "==Pellomar_Boundary_3", "AP8Q\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        BuildMessageWithAttachment("bot@example.com", "ann@example.com", "Weekly", "Hi.", "report.pdf", c.content),
        expected(c.boundary, "Hi.", c.b64))
        << c.content.size();
  }
  // Checks the expectation itself: the sample must really fill one line.
  ASSERT_EQ(base57.size(), 76u);
}

TEST(BuildMessageTest, HeadersAndBodyStayInShape) {
  // Bare LF and CR become CRLF; CR LF in header values is removed.
  EXPECT_EQ(BuildMessageWithAttachment("bot@example.com\r\nBcc: x@y", "ann@exa\nmple.com", "Wee\r\nkly", "a\nb\rc\r\nd",
                                       "report.pdf", ""),
            "From: bot@example.comBcc: x@y\r\nTo: ann@example.com\r\nSubject: Weekly\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"==Pellomar_Boundary_0\"\r\n\r\n"
            "--==Pellomar_Boundary_0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: "
            "7bit\r\n\r\na\r\nb\r\nc\r\nd\r\n--==Pellomar_Boundary_0\r\nContent-Type: application/pdf; "
            "name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
            "filename=\"report.pdf\"\r\n\r\n--==Pellomar_Boundary_0--\r\n");

  // A body that holds the delimiter gets a boundary of its own.
  const std::string m = BuildMessageWithAttachment("f", "t", "s", "x\n--==Pellomar_Boundary_4\n", "a.pdf", "%PDF");
  // "%PDF" is four bytes long, so the body above holds the very delimiter the builder would pick
  // first; the trailing underscore shows that a suffix was added.
  auto at = m.find("boundary=\"==Pellomar_Boundary_4_");
  ASSERT_NE(at, std::string::npos) << m;
  // Skips the 10 characters of the parameter's name and opening quote, then takes the 21-character
  // base, an underscore and 16 hex digits.
  const std::string boundary = m.substr(at + 10, 21 + 1 + 16);
  // The blank line's second CRLF also starts the match, hence the offset of 2: the first delimiter
  // directly follows the headers.
  EXPECT_EQ(m.find("\r\n--" + boundary + "\r\nContent-Type: text/plain"), m.find("\r\n\r\n") + 2);
  // Without a clash no random part enters, so two builds agree byte for byte.
  EXPECT_EQ(BuildMessageWithAttachment("f", "t", "s", "b", "a.pdf", "%PDF"),
            BuildMessageWithAttachment("f", "t", "s", "b", "a.pdf", "%PDF"));
}

TEST(BuildMessageTest, FileNames) {
  struct Case {
    std::string in, name, filename;
  };
  // The accented row shows the two parameters part ways: name is Q-encoded, while filename keeps
  // its UTF-8 bytes and only escapes the quotes. A tab alone does not start encoding.
  const Case cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"a\"; x=\"y.pdf", R"(a\"; x=\"y.pdf)", R"(a\"; x=\"y.pdf)"},
      {"back\\slash.pdf", "back\\\\slash.pdf", "back\\\\slash.pdf"},
      {"r\u00e9sum\u00e9 \"1\".pdf", "=?utf-8?Q?r=C3=A9sum=C3=A9_=221=22.pdf?=", "r\u00e9sum\u00e9 \\\"1\\\".pdf"},
      {"tab\there.pdf", "tab\there.pdf", "tab\there.pdf"},
      {"a\r\nb.pdf", "ab.pdf", "ab.pdf"},
  };
  for (const Case& c : cases) {
    const std::string m = BuildMessageWithAttachment("f", "t", "s", "b", c.in, "");
    EXPECT_NE(m.find("Content-Type: application/pdf; name=\"" + c.name + "\"\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Content-Disposition: attachment; filename=\"" + c.filename + "\"\r\n"), std::string::npos) << m;
  }
}

TEST(QEncodeWordsTest, WordsAreShortAndKeepCharactersWhole) {
  EXPECT_EQ(QEncodeWords("plain name.pdf"), "plain name.pdf");
  EXPECT_EQ(QEncodeWords("\u00e9=?_\\"), "=?utf-8?Q?=C3=A9=3D=3F=5F=5C?=");
  // Mixes character widths so that word limits fall at different places. A four-byte character
  // takes 12 of the 63 free places, so five fit in a word and thirty need six words.
  const std::string inputs[] = {std::string(200, 'x') + "\u00e9", "\u20ac" + std::string(120, 'a') + "\u20ac\u20ac",
                                [] {
                                  std::string s;
                                  for (int i = 0; i < 70; ++i) s += "\u00e9";
                                  return s;
                                }(),
                                [] {
                                  std::string s;
                                  for (int i = 0; i < 30; ++i) s += "\U0001F600";
                                  return s;
                                }()};
  for (const std::string& in : inputs) {
    const std::string out = QEncodeWords(in);
    std::string decoded;
    for (std::string_view word : Split(out, " ")) {
      EXPECT_LE(word.size(), 75u) << word;
      ASSERT_TRUE(word.starts_with("=?utf-8?Q?") && word.ends_with("?=")) << word;
      // Cuts off the 10 opening and 2 closing characters.
      std::string_view q = word.substr(10, word.size() - 12);
      std::string bytes;
      for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '=') {
          bytes += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
          // With the loop's own step this passes the "=" and both hex digits.
          i += 2;
        } else {
          bytes += q[i] == '_' ? ' ' : q[i];
        }
      }
      EXPECT_TRUE(ValidUTF8(bytes)) << word;  // no character split between words
      decoded += bytes;
    }
    // The words are joined without the spaces between them, as a mail reader would do.
    EXPECT_EQ(decoded, in);
  }
}

TEST(EmailConfigTest, FromTheEnvironment) {
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> env{
      {"SMTP_HOST", "mail.example.com"}, {"SMTP_USER", "u"}, {"SMTP_PASS", "p"}, {"SMTP_FROM", "f@example.com"}};
  auto lookup = [&](std::string_view k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  EmailConfig c = EmailConfigFromEnv(lookup);
  EXPECT_EQ(c.Host, "mail.example.com");
  EXPECT_EQ(c.Port, "587");
  EXPECT_EQ(c.User, "u");
  EXPECT_EQ(c.Password, "p");
  EXPECT_EQ(c.From, "f@example.com");
  // The lookup holds the map by reference, so it sees this new entry.
  env["SMTP_PORT"] = "465";
  EXPECT_EQ(EmailConfigFromEnv(lookup).Port, "465");
  EXPECT_EQ(sanitizeHeader("a\rb\nc\r\nd\te"), "abcd\te");
}

}  // namespace
}  // namespace pellomar::mail
