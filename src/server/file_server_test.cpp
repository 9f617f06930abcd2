/*
 * Runs the file handler directly on requests made by hand, with no socket. Each test gets its own
 * temporary tree, in which the served folder sits beside a file that must not leak. The get helper
 * sends one GET through a new handler and returns the writer, from which the tests read status,
 * body and headers.
 */
#include "server/file_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/file.h"
#include "common/testing/temp_dir.h"

namespace pellomar::server {
namespace {

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = dir_.Path();
    root_ = top_ + "/static";
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/docs");
    fs::create_directories(root_ + "/app");
    ASSERT_TRUE(file::WriteFile(top_ + "/secret.txt", "secret", 0600).has_value());
    ASSERT_TRUE(file::WriteFile(root_ + "/hello.txt", "hello world", 0644).has_value());
    ASSERT_TRUE(file::WriteFile(root_ + "/app/index.html", "<p>app</p>", 0644).has_value());
    // The angle brackets give the listing test a name that must be escaped.
    ASSERT_TRUE(file::WriteFile(root_ + "/docs/<b>.css", "b{}", 0644).has_value());
    // Two links leave the root, one to a file and one to a whole directory, and the third stays
    // inside. Together they show that a link is judged by where it ends: the first two answer 404,
    // the third 200.
    fs::create_symlink(top_ + "/secret.txt", root_ + "/out.txt");
    fs::create_symlink(top_, root_ + "/up");
    fs::create_symlink(root_ + "/hello.txt", root_ + "/in.txt");
  }

  ResponseWriter get(std::string path, std::vector<http::Header> headers = {}) {
    ServerRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.headers = std::move(headers);
    ResponseWriter w;
    FileServer(root_)(w, r);
    return w;
  }

  pellomar::testing::TempDir dir_{"pellomar-fs"};
  std::string top_, root_;
};

TEST_F(FileServerTest, ServesOnlyWhatLiesUnderTheRoot) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // "" when only the status counts
  };
  // Dot segments are refused, not resolved: "/./app/../hello.txt" would end inside the root and
  // still answers 400.
  const std::vector<Case> cases = {
      {"/hello.txt", 200, "hello world"},
      {"/in.txt", 200, "hello world"},
      {"/app/", 200, "<p>app</p>"},
      {"/app", 200, "<p>app</p>"},
      {"/./app/../hello.txt", 400, ""},
      {"/../secret.txt", 400, ""},
      {"/%2e%2e/secret.txt", 400, ""},
      {"/docs/..%5c..%5csecret.txt", 400, ""},
      {"/hello.txt%00.png", 400, ""},
      {"/out.txt", 404, ""},
      {"/up/secret.txt", 404, ""},
      {"/missing.txt", 404, ""},
      {"/%zz", 400, ""},
      {"//hello.txt", 200, "hello world"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.Status(), c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(w.BodyText(), c.body) << c.path;
    }
    // Holds for refusals too, so an error text that quotes "/../secret.txt" back would fail here.
    EXPECT_EQ(w.BodyText().find("secret"), std::string::npos) << c.path;
  }
}

TEST_F(FileServerTest, TypesListingsRangesAndConditions) {
  EXPECT_EQ(get("/hello.txt").Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get("/app/index.html").Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.WOFF2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("x.unknown"), "application/octet-stream");

  auto listing = get("/docs/");
  EXPECT_EQ(listing.Status(), 200);
  EXPECT_NE(listing.BodyText().find("&lt;b&gt;.css"), std::string::npos) << listing.BodyText();
  EXPECT_EQ(listing.BodyText().find("<b>"), std::string::npos);

  // "hello world" is 11 bytes, offsets 0 to 10, so "6-" and the suffix "-5" both name the last
  // five, and 20 lies past the end.
  auto part = get("/hello.txt", {{"Range", "bytes=6-"}});
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.BodyText(), "world");
  EXPECT_EQ(part.Get("Content-Range"), "bytes 6-10/11");
  EXPECT_EQ(get("/hello.txt", {{"Range", "bytes=-5"}}).BodyText(), "world");
  EXPECT_EQ(get("/hello.txt", {{"Range", "bytes=0-0"}}).BodyText(), "h");
  EXPECT_EQ(get("/hello.txt", {{"Range", "bytes=20-"}}).Status(), 416);

  // Copied into a string because Get returns a view into a writer that is gone after this
  // statement.
  const std::string modified(get("/hello.txt").Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get("/hello.txt", {{"If-Modified-Since", modified}}).Status(), 304);
  EXPECT_EQ(get("/hello.txt", {{"If-Modified-Since", HttpDate(1000)}}).Status(), 200);
}

}  // namespace
}  // namespace pellomar::server
