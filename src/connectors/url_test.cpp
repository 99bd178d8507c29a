#include "connectors/url.h"

#include <gtest/gtest.h>

namespace keplo::connectors::url {
namespace {

TEST(URLParse, PartsAndTextForm) {
  struct Case {
    std::string_view in;
    std::string_view scheme, host, path, rawQuery, fragment, string;
  };
  const Case cases[] = {
      {"https://Example.com:8443/a/b?x=1#frag", "https", "Example.com:8443", "/a/b", "x=1", "frag",
       "https://Example.com:8443/a/b?x=1#frag"},
      {"HTTPS://h/p", "https", "h", "/p", "", "", "https://h/p"},
      {"https://h/projects/group%2Fapp/issues", "https", "h", "/projects/group/app/issues", "", "",
       "https://h/projects/group%2Fapp/issues"},
      {"https://[::1]:9/x", "https", "[::1]:9", "/x", "", "", "https://[::1]:9/x"},
      {"http://u:p@h/", "http", "h", "/", "", "", "http://u:p@h/"},
      {"/relative/path?q", "", "", "/relative/path", "q", "", "/relative/path?q"},
      {"../up", "", "", "../up", "", "", "../up"},
      {"https://h/a b", "https", "h", "/a b", "", "", "https://h/a%20b"},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "mailto:someone@example.com"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
  }
}

TEST(URLParse, Refusals) {
  for (std::string_view bad : {"https://h/%zz", "https://a b/", "https://h:x/", "1http://h", "://h", "1a:b",
                               "https://h/\x01", "http://[::1/"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

TEST(URLParse, HostnameAndPort) {
  auto u = Parse("https://[::1]:8080/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  u = Parse("https://Example.com/x");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "");
}

TEST(URLResolve, AsGoResolvesLocationHeaders) {
  auto base = Parse("https://h:1/a/b/c?q=1");
  ASSERT_TRUE(base);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"d", "https://h:1/a/b/d"},
      {"../d", "https://h:1/a/d"},
      {"/d/e", "https://h:1/d/e"},
      {"?r=2", "https://h:1/a/b/c?r=2"},
      {"", "https://h:1/a/b/c?q=1"},
      {"//other:2/x", "https://other:2/x"},
      {"http://x/y/../z", "http://x/z"},
      {"./", "https://h:1/a/b/"},
      {"../../../../x", "https://h:1/x"},
  };
  for (const auto& [ref, want] : cases) {
    auto got = base->ParseRef(ref);
    ASSERT_TRUE(got) << ref;
    EXPECT_EQ(got->String(), want) << ref;
  }
}

TEST(URLEscape, SegmentsAndQueryComponents) {
  EXPECT_EQ(PathEscape("group/sub app"), "group%2Fsub%20app");
  EXPECT_EQ(PathEscape("a$&+:=@b;,?"), "a$&+:=@b%3B%2C%3F");
  EXPECT_EQ(QueryEscape("label:ui is:issue"), "label%3Aui+is%3Aissue");
  EXPECT_EQ(QueryEscape("a,b/c"), "a%2Cb%2Fc");
  EXPECT_EQ(*PathUnescape("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(*QueryUnescape("a+b%21"), "a b!");
  EXPECT_FALSE(PathUnescape("bad%zz"));
  EXPECT_FALSE(PathUnescape("bad%4"));
}

TEST(URLValues, EncodeSortsNamesAndKeepsValueOrder) {
  Values v;
  v.Set("state", "all");
  v.Add("labels", "a,b");
  v.Set("search", "two words");
  v.Add("labels", "c");
  EXPECT_EQ(v.Encode(), "labels=a%2Cb&labels=c&search=two+words&state=all");
  Values back = ParseQuery("b=2&a=1&a=x+y&c=%zz");
  EXPECT_EQ(back.Get("a"), "1");
  EXPECT_EQ(back.all().at("a").back(), "x y");
  EXPECT_FALSE(back.Has("c"));
}

}  // namespace
}  // namespace keplo::connectors::url
