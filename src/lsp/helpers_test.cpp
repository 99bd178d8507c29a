#include "lsp/helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/files.h"
#include "base/testing.h"
#include "lsp/jsonpath.h"

namespace keplo::lsp {
namespace {

TEST(HelpersTest, SetEnvReplacesEveryCaseOfTheName) {
  std::vector<std::string> env = {"PATH=/bin", "Path=/x", "HOME=/h", "PATHX=1", "path"};
  EXPECT_EQ(setEnv(env, "PATH", "/usr/bin"),
            (std::vector<std::string>{"HOME=/h", "PATHX=1", "PATH=/usr/bin"}));
  EXPECT_EQ(setEnv({}, "A", ""), (std::vector<std::string>{"A="}));
}

TEST(HelpersTest, LastLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"first\nsecond\n\n", "second"},
      {"  only  ", "only"},
      {"a\n   last one  \r\n ", "last one"},
      {"", ""},
      {std::string(400, 'x'), std::string(300, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLine(c.text), c.want) << c.text;
}

TEST(HelpersTest, LimitedBufferKeepsTheTail) {
  limitedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.String(), "abc");
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.String(), "cdefg");
  EXPECT_EQ(b.Write("0123456789"), 10u);
  EXPECT_EQ(b.String(), "56789");
}

TEST(HelpersTest, RandHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    std::string h = randHex();
    ASSERT_EQ(h.size(), 12u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(HelpersTest, SwapDirReplacesAndLeavesNoOldFolder) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string target = dir.Join("server"), fresh = dir.Join("new");
  // No target yet: the new folder simply moves.
  ASSERT_OK(MkdirAll(fresh, 0755));
  ASSERT_OK(WriteFileAtomic(fresh + "/v", "1", 0644));
  ASSERT_OK(swapDir(fresh, target));
  // A target in place: replaced, and its old copy removed.
  ASSERT_OK(MkdirAll(fresh, 0755));
  ASSERT_OK(WriteFileAtomic(fresh + "/v", "2", 0644));
  ASSERT_OK(swapDir(fresh, target));
  auto v = ReadFile(target + "/v");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "2");
  auto entries = ReadDir(dir.path());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "server");
  // A failing move puts the old folder back.
  Error failed = swapDir(dir.Join("missing"), target);
  EXPECT_TRUE(failed);
  EXPECT_NE(failed.message().find("no such file"), std::string::npos) << failed.message();
  v = ReadFile(target + "/v");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "2");
  entries = ReadDir(dir.path());
  ASSERT_OK(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST(HelpersTest, LookupAndSetPath) {
  const char* raw = R"({"a":{"b":{"c":true,"n":[1, 2]}},"x":1,"x":"last","d.e":3})";
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"a.b.c", "true"},     {"a.b.n", "[1, 2]"}, {"x", R"("last")"}, {"a.b.z", std::nullopt},
      {"x.y", std::nullopt}, {"d.e", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupPath(raw, c.path), c.want) << c.path;
  EXPECT_EQ(lookupPath("[1]", "a"), std::nullopt);
  EXPECT_EQ(lookupPath("{", "a"), std::nullopt);

  EXPECT_EQ(setPath(R"({"a":{"b":true},"z":"<"})", "a.b", false), R"({"a":{"b":false},"z":"\u003c"})");
  EXPECT_EQ(setPath(R"({"a":5})", "a.b.c", true), R"({"a":{"b":{"c":true}}})");
  EXPECT_EQ(setPath("not json", "k", nlohmann::json::array()), R"({"k":[]})");
  EXPECT_EQ(setPath("[1]", "k", 1), R"({"k":1})");
}

}  // namespace
}  // namespace keplo::lsp
