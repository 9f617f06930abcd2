// A text as a double-quoted, escaped literal, for messages that show a value
// a user typed (the "%q" of printf-style formats): quotes, backslashes and
// control characters are escaped, a byte that is not UTF-8 shows as \xNN and
// a rune that does not print as \uNNNN (or \UNNNNNNNN).
#pragma once

#include <string>
#include <string_view>

namespace pellomar {

std::string Quote(std::string_view s);

}  // namespace pellomar
