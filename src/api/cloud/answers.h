// What every handler of the cloud JSON API shares: the two answer writers
// (the document is encoded before the status goes out) and the paging.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json_writer.h"
#include "server/request.h"

namespace pellomar::api::cloud {

// Content-Type application/json, the status, the document and a line break.
// A document that failed to encode answers 500 "internal error" instead.
void WriteCloudJSON(server::ResponseWriter& w, int status, Result<std::string> encoded);
// {"error":message}
void WriteCloudError(server::ResponseWriter& w, int status, std::string_view message);
// One text key, such as {"status":"revoked"}.
void WriteCloudStatus(server::ResponseWriter& w, int status, std::string_view key, std::string_view value);

// Whether a store failure is the store out of reach (refused or lost
// connections, no connection to be had): the client should come back.
bool StoreUnavailable(const Error& e);
// 503 {"error":"database unavailable"} with Retry-After. An outage is logged
// once a minute at most (`what` failed, its error, the answers since), not
// once per request.
inline constexpr std::string_view kStoreRetryAfter = "5";
void WriteStoreUnavailable(server::ResponseWriter& w, std::string_view what, const Error& e);

struct Page {
  int limit = 50;
  int offset = 0;
};
// "per_page" (1 to 100, else 50) and "page" (2 to 100000 skips pages).
Page ParsePagination(const server::ServerRequest& r);

}  // namespace pellomar::api::cloud
