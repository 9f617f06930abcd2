#include "common/id.h"

namespace pellomar {

Result<std::string> CanonicalUUID(std::string_view text) {
  if (text.size() != 36) return Fail(InvalidInputError("invalid UUID"));
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return Fail(InvalidInputError("invalid UUID"));
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail(InvalidInputError("invalid UUID"));
  }
  return out;
}

}  // namespace pellomar
