// Identifiers that are UUIDs. Each kind has its own type, so that calls whose
// argument orders differ (team id then alert id, or the reverse) cannot take
// two ids swapped: that is a compile error. The user id lives here because the
// analytics and the team store both key members by it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pellomar {

// Canonical text of a UUID (36 characters, lower case, hyphenated), or an
// InvalidInputError "invalid UUID". Upper-case digits are accepted.
Result<std::string> CanonicalUUID(std::string_view text);

template <typename Tag>
class Id {
 public:
  // The nil id, which no stored row carries.
  Id() = default;

  static Result<Id> Parse(std::string_view text) {
    auto canon = CanonicalUUID(text);
    if (!canon) return std::unexpected(canon.error());
    Id id;
    id.text_ = std::move(*canon);
    return id;
  }

  bool IsNil() const { return text_.empty(); }
  // Canonical text; "00000000-0000-0000-0000-000000000000" for the nil id.
  std::string String() const { return text_.empty() ? std::string("00000000-0000-0000-0000-000000000000") : text_; }
  // The same text without a copy, valid while the id lives.
  std::string_view View() const {
    return text_.empty() ? std::string_view("00000000-0000-0000-0000-000000000000") : std::string_view(text_);
  }

  friend bool operator==(const Id&, const Id&) = default;
  friend auto operator<=>(const Id&, const Id&) = default;

 private:
  std::string text_;
};

struct UserTag;
using UserID = Id<UserTag>;

}  // namespace pellomar

template <typename Tag>
struct std::hash<pellomar::Id<Tag>> {
  std::size_t operator()(const pellomar::Id<Tag>& id) const noexcept { return std::hash<std::string_view>{}(id.View()); }
};
