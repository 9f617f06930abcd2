// Identifier types of the team store: every identifier is a UUID of its own
// kind (common/id.h); the user id is shared with the analytics.
#pragma once

#include "common/id.h"

namespace pellomar::db {

using ::pellomar::CanonicalUUID;
using ::pellomar::Id;
using ::pellomar::UserID;
using ::pellomar::UserTag;

struct TeamTag;
struct AlertTag;
struct InviteTag;
struct SyncKeyTag;
struct BudgetTag;
struct SnapshotTag;

using TeamID = Id<TeamTag>;
using AlertID = Id<AlertTag>;
using InviteID = Id<InviteTag>;
using SyncKeyID = Id<SyncKeyTag>;
using BudgetID = Id<BudgetTag>;  // team and project budget rows
using SnapshotID = Id<SnapshotTag>;

}  // namespace pellomar::db
