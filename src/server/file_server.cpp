/*
 * Serves files from a folder over HTTP, or one fixed file. The folder handler decodes and checks
 * the request path, resolves symbolic links, and confirms that the result still lies under the
 * resolved root before it looks at the type. A regular file, or a folder's index.html, goes to
 * serveResolved, which handles If-Modified-Since and Range and picks between a buffer and an open
 * descriptor as the source; a folder without an index gets a generated listing. Responses set
 * their headers first, then the status, then the body.
 */
#include "server/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/path.h"
#include "common/strings.h"

namespace pellomar::server {

namespace {

// Files up to this size are read whole; larger ones are streamed.
constexpr off_t kReadWhole = 64 * 1024;

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

// Extensions are lower case with their dot, because ContentTypeFor lowers the name's extension and
// compares for equality. The views point at literals, so a returned type stays valid for the whole
// run.
constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".avif", "image/avif"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
};

void plain(ResponseWriter& w, int status, std::string_view text) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The character after the root must be a slash: with root "/srv/a", "/srv/a/x" passes and
// "/srv/ab" does not. Root "/" already ends in one, so it is exempt from that test.
bool under(const std::string& root, const std::string& p) {
  return p == root ||
         (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && (root == "/" || p[root.size()] == '/'));
}

// The whole text must match, so trailing characters or an absent header give nullopt and the file
// is sent as usual. timegm reads the fields as UTC, whatever the local zone.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// Refuses a partial match such as "12x", a value too large for 64 bits, and a negative one, since
// from_chars accepts a minus sign.
bool parseNumber(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// One "bytes=a-b" range clipped to the size. nullopt: serve it all (none or
// several asked); {-1,-1}: not satisfiable.
std::optional<std::pair<std::int64_t, std::int64_t>> parseRange(std::string_view h, std::int64_t size) {
  if (h.empty()) return std::nullopt;
  using R = std::pair<std::int64_t, std::int64_t>;
  if (!HasPrefix(h, "bytes=")) return R{-1, -1};
  h.remove_prefix(6);
  if (Contains(h, ",")) return std::nullopt;
  const std::size_t dash = h.find('-');
  if (dash == std::string_view::npos) return R{-1, -1};
  const std::string_view a = TrimSpace(h.substr(0, dash));
  const std::string_view b = TrimSpace(h.substr(dash + 1));
  std::int64_t start = 0;
  std::int64_t end = 0;
  if (a.empty()) {  // the last b bytes
    if (!parseNumber(b, end) || end == 0 || size == 0) return R{-1, -1};
    // With a size of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is clipped to 0 to
    // 999.
    return R{std::max<std::int64_t>(0, size - end), size - 1};
  }
  if (!parseNumber(a, start) || start >= size) return R{-1, -1};
  if (b.empty()) return R{start, size - 1};
  if (!parseNumber(b, end) || end < start) return R{-1, -1};
  // Both ends are inclusive, so the last valid one is size - 1: for 1000 bytes, "900-5000" becomes
  // 900 to 999.
  return R{start, std::min(end, size - 1)};
}

void serveResolved(ResponseWriter& w, const ServerRequest& r, const std::string& real, const struct stat& st) {
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtime);
  if (auto since = parseHttpDate(r.HeaderValue("If-Modified-Since")); since && mtime <= *since) {
    w.Set("Last-Modified", HttpDate(mtime));
    w.WriteHeader(304);
    return;
  }
  // A small file is read whole; a larger one is streamed from disk, so that
  // clients that read slowly cannot make us hold many large files at once.
  std::optional<std::string> data;
  file::UniqueFd fd;
  std::int64_t size = 0;
  if (st.st_size <= kReadWhole) {
    auto read = file::ReadAll(real);
    if (!read) return plain(w, 500, "500 Internal Server Error\n");
    data = std::move(*read);
    size = static_cast<std::int64_t>(data->size());
  } else {
    fd.Reset(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened {};
    if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0) return plain(w, 500, "500 Internal Server Error\n");
    // The size comes from the opened descriptor, not from the earlier stat, so the range
    // arithmetic fits the file actually open even if the path was replaced in between.
    size = static_cast<std::int64_t>(opened.st_size);
  }
  // Moves the descriptor into the FileBody, so this may run only once per response, and after
  // WriteHeader.
  const auto body = [&](std::int64_t from, std::int64_t length) {
    if (fd.Valid()) return w.WriteFile(std::make_shared<FileBody>(std::move(fd), from, length));
    w.Write(std::string_view(*data).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(length)));
  };
  w.Set("Content-Type", ContentTypeFor(real));
  w.Set("Last-Modified", HttpDate(mtime));
  w.Set("Accept-Ranges", "bytes");
  if (auto range = parseRange(r.HeaderValue("Range"), size)) {
    if (range->first < 0) {
      w.Set("Content-Range", sprintf("bytes */%d", size));
      return plain(w, 416, "416 Requested Range Not Satisfiable\n");
    }
    w.Set("Content-Range", sprintf("bytes %d-%d/%d", range->first, range->second, size));
    w.WriteHeader(206);
    // Inclusive ends need the + 1: 800 to 999 is 200 bytes.
    return body(range->first, range->second - range->first + 1);
  }
  w.WriteHeader(200);
  body(0, size);
}

// The slash stays as it is, so a folder's trailing "/" still works in the link. Other bytes become
// two hex digits: a space, 0x20, gives "%20". The unsigned type keeps bytes above 127 from
// producing a negative index.
std::string urlEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void listing(ResponseWriter& w, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (path::IsDir(path::Join({dir, name}))) name += "/";
      names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // The link is escaped as a URL and then as HTML; the visible name needs only the HTML step.
  for (const auto& n : names) body += "<a href=\"" + EscapeHTML(urlEscape(n)) + "\">" + EscapeHTML(n) + "</a>\n";
  body += "</pre>\n";
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  const std::string ext = ToLower(path::Ext(name));
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

// Formats in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT" in the C locale.
std::string HttpDate(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Takes the path as given, with no root to stay under, so the caller must choose it. Folders and
// missing files both give 404.
void ServeFile(ResponseWriter& w, const ServerRequest& r, const std::string& file) {
  auto real = realPath(file);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return plain(w, 404, "404 page not found\n");
  serveResolved(w, r, *real, st);
}

HandlerFunc FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, ServerRequest& r) {
    std::string decoded;
    // A NUL is refused because the C calls below would end the path there and look up a shorter
    // name.
    if (!PercentDecode(r.path, false, decoded) || decoded.find('\0') != std::string::npos) {
      return plain(w, 400, "invalid URL path\n");
    }
    // Only the ".." check uses this copy, so "a\..\b" is refused too; the lookup keeps the
    // backslashes. Whole segments are compared, so a name like "a..b" passes.
    const std::string slashed = ReplaceAll(decoded, "\\", "/");
    for (std::string_view seg : Split(slashed, "/")) {
      if (seg == "..") return plain(w, 400, "invalid URL path\n");
    }
    // Resolved on each request: the folder may appear after start.
    auto real_root = realPath(root);
    if (!real_root) return plain(w, 404, "404 page not found\n");
    const std::string cleaned = path::Clean("/" + decoded);
    auto real = realPath(*real_root + (cleaned == "/" ? "" : cleaned));
    struct stat st {};
    // Checked after links are resolved: a link inside the root that leads outside it gives the
    // same 404 as a missing file.
    if (!real || !under(*real_root, *real) || ::stat(real->c_str(), &st) != 0) {
      return plain(w, 404, "404 page not found\n");
    }
    if (S_ISDIR(st.st_mode)) {
      auto index = realPath(*real + "/index.html");
      struct stat ist {};
      // The index may itself be a link, so it goes through the same root check.
      if (index && under(*real_root, *index) && ::stat(index->c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
        return serveResolved(w, r, *index, ist);
      }
      return listing(w, *real);
    }
    // Keeps out pipes and devices, where opening or reading could block.
    if (!S_ISREG(st.st_mode)) return plain(w, 404, "404 page not found\n");
    serveResolved(w, r, *real, st);
  };
}

}  // namespace pellomar::server
