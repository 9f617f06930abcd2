/*
 * Checks SplitURL with three tables: URLs whose seven parts are compared one by one, inputs that
 * have to be refused as kInvalidInput, and references that split without error yet lack a scheme
 * or a host. SCOPED_TRACE adds the URL at hand to a failure message, since the cases of a table
 * share their assertions.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(SplitURL, Parts) {
  struct Case {
    const char* url;
    URLParts want;
  };
  // The wanted parts follow the field order of URLParts: scheme, user info, host, port, path,
  // query, fragment.
  const Case cases[] = {
      {"https://pellomar.example", {"https", "", "pellomar.example", "", "", "", ""}},
      {"HTTPS://Pellomar.Example:8443/blog/x?a=1&b=2#top",
       {"https", "", "pellomar.example", "8443", "/blog/x", "a=1&b=2", "top"}},
      {"http://user:pw@host.example/", {"http", "user:pw", "host.example", "", "/", "", ""}},
      {"http://[::1]:8080/api", {"http", "", "::1", "8080", "/api", "", ""}},
      {"http://host.example?q=/x", {"http", "", "host.example", "", "", "q=/x", ""}},
      {"http://host.example:/p", {"http", "", "host.example", "", "/p", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = SplitURL(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Scheme, c.want.Scheme);
    EXPECT_EQ(u->UserInfo, c.want.UserInfo);
    EXPECT_EQ(u->Host, c.want.Host);
    EXPECT_EQ(u->Port, c.want.Port);
    EXPECT_EQ(u->Path, c.want.Path);
    EXPECT_EQ(u->Query, c.want.Query);
    EXPECT_EQ(u->Fragment, c.want.Fragment);
  }
}

TEST(SplitURL, Rejects) {
  for (const char* url :
       {"://host", "1http://host", "http://host:8x/", "http://[::1/", "http://[::1]x/", "https://host.example/%zz",
        "https://host.example/%4", "https://host.example/a\r\nb", "https://host.example/\x7f"}) {
    SCOPED_TRACE(url);
    auto u = SplitURL(url);
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(Is(u.error(), ErrorKind::kInvalidInput));
  }
}

// Not absolute: split, but without the scheme or host an absolute URL needs.
TEST(SplitURL, Relative) {
  for (const char* url :
       {"", "pellomar.example", "/relative/path", "//", "http://", "http://:80", "http://user@/", "mailto:a@b"}) {
    SCOPED_TRACE(url);
    auto u = SplitURL(url);
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->Scheme.empty() || u->Host.empty());
  }
  // Without "//" the first segment is path, however much it looks like a host.
  auto u = SplitURL("hooks.example.com/x?a#b");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Scheme, "");
  EXPECT_EQ(u->Path, "hooks.example.com/x");
  EXPECT_EQ(u->Query, "a");
  EXPECT_EQ(u->Fragment, "b");
}

}  // namespace
}  // namespace pellomar
