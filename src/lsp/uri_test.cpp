#include "lsp/uri.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing.h"

namespace keplo::lsp {
namespace {

TEST(UriTest, PathToURI) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/home/u/my project/#1.ts", "file:///home/u/my%20project/%231.ts"},
      {"/a:b/c@d/e=f+g&h$~", "file:///a:b/c@d/e=f+g&h$~"},
      {"/x/%?;,!'()*", "file:///x/%25%3F%3B%2C%21%27%28%29%2A"},
      {"/caf\xC3\xA9/\xE2\x82\xAC", "file:///caf%C3%A9/%E2%82%AC"},
      {"/", "file:///"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathToURI(c.path), c.want) << c.path;
    // And back again.
    auto back = uriToPath(c.want);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.path);
  }
  EXPECT_EQ(escapePath("a b/c"), "a%20b/c");
}

TEST(UriTest, UriToPath) {
  struct Case {
    std::string uri;
    std::string want;  // empty: not a file URI
  } cases[] = {
      {"file:///a/b", "/a/b"},
      {"file://localhost/a/b", "/a/b"},
      {"FILE:///a/b", "/a/b"},
      {"file:/a/b", "/a/b"},
      {"file:///a%20b/c", "/a b/c"},
      {"file:///a/./b/../c", "/a/c"},
      {"file:///a//b/", "/a/b"},
      {"file://host/a/b", ""},
      {"file://LOCALHOST/a", ""},
      {"file:///a?x", ""},
      {"file:///a#x", ""},
      {"file://", ""},
      {"file:a/b", ""},
      {"http:///a", ""},
      {"untitled:Untitled-1", ""},
      {"/a/b", ""},
      {"file:///a%zz", ""},
  };
  for (const auto& c : cases) {
    auto p = uriToPath(c.uri);
    if (c.want.empty()) {
      ASSERT_FALSE(p) << c.uri << " gave " << *p;
      EXPECT_TRUE(Is(p.error(), ErrNotFileURI));
      EXPECT_EQ(p.error().message(), "lsp: not a file URI");
    } else {
      ASSERT_OK(p);
      EXPECT_EQ(*p, c.want) << c.uri;
    }
  }
}

TEST(UriTest, Within) {
  struct Case {
    std::string root, path, rel;
    bool inside;
  } cases[] = {
      {"/p/app", "/p/app", ".", true},
      {"/p/app/", "/p/app", ".", true},
      {"/p/app", "/p/app/src/a.ts", "src/a.ts", true},
      {"/p/app", "/p/app/x/../y", "y", true},
      {"/p/app", "/p/app2/x", "", false},
      {"/p/app", "/p", "", false},
      {"/p/app", "/p/app/../other", "", false},
      // Linux tells names apart by case: a sibling differing in case is outside.
      {"/p/app", "/p/App", "", false},
      {"/p/app", "/p/APP/x", "", false},
      {"/", "/etc/passwd", "etc/passwd", true},
      {"/", "/", ".", true},
  };
  for (const auto& c : cases) {
    auto [rel, inside] = within(c.root, c.path);
    EXPECT_EQ(inside, c.inside) << c.root << " " << c.path;
    EXPECT_EQ(rel, c.rel) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace keplo::lsp
