// Small text helpers the system relies on. Messages are built with
// fmt::sprintf (printf-style and type-safe).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

namespace pellomar {

using fmt::sprintf;

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
// Splits at every occurrence of sep; an empty input gives one empty part.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// True when every byte sequence is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string SanitizeUTF8(std::string_view s);
// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);
// The value of one hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// "&", "<" and ">" as entities: what Slack's mrkdwn and notify-send's markup
// read as control text. Quotes are left alone.
std::string EscapeMarkup(std::string_view s);
// "&", "<", ">", '"' and "'" as entities, for text and attribute values in HTML.
std::string EscapeHTML(std::string_view s);

}  // namespace pellomar
