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
void WriteCloudJSON(http::ResponseWriter& w, int status, Result<std::string> encoded);
// {"error":message}
void WriteCloudError(http::ResponseWriter& w, int status, std::string_view message);
// One text key, such as {"status":"revoked"}.
void WriteCloudStatus(http::ResponseWriter& w, int status, std::string_view key, std::string_view value);

struct Page {
  int limit = 50;
  int offset = 0;
};
// "per_page" (1 to 100, else 50) and "page" (2 to 100000 skips pages).
Page ParsePagination(const http::ServerRequest& r);

}  // namespace pellomar::api::cloud
