#include "db/ids.h"

#include <type_traits>

namespace pellomar::db {

// Each kind is a type of its own: one id cannot be passed for another.
static_assert(!std::is_same_v<UserID, TeamID> && !std::is_same_v<TeamID, AlertID>);

}  // namespace pellomar::db
