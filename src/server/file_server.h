// Files from a folder: the request path is decoded and cleaned, symlinks are
// resolved, and nothing outside the folder is ever served. A folder serves
// its index.html, else an escaped listing. Types follow the extension;
// If-Modified-Since and single byte ranges are honoured.
#pragma once

#include <string>
#include <string_view>

#include "server/request.h"

namespace pellomar::server {

HandlerFunc FileServer(std::string root);

// Serves one file (the page routes), with the same types, conditional and
// range handling; a missing file answers 404.
void ServeFile(ResponseWriter& w, const ServerRequest& r, const std::string& file);

// "text/html; charset=utf-8" for ".html", and so on; "application/octet-stream"
// for what the table does not know.
std::string_view ContentTypeFor(std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::int64_t unix_seconds);

}  // namespace pellomar::server
