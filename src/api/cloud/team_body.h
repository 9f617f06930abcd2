// Request-body readers the team routes share.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "server/request.h"

namespace pellomar::api::cloud::internal {

// The body as a JSON object; not JSON, another type or over the limit fails.
Result<nlohmann::json> Object(const server::ServerRequest& r);
// An optional amount: null and absent are both none; false for a wrong type.
bool Amount(const nlohmann::json& doc, std::string_view key, std::optional<double>* out);

}  // namespace pellomar::api::cloud::internal
