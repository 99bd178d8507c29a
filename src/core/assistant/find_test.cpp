#include "core/assistant/find.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace keplo::core::assistant {
namespace {

TEST(FindLineOf, Table) {
  struct Case {
    std::string raw;
    int64_t want;
  };
  const Case cases[] = {
      {"12", 12},          {"\"42\"", 42},  {"0", 0},           {"null", 0},      {"-3", 0},
      {"0.5", 0},          {"7.9", 7},      {"2147483647", 2147483647},          {"2147483648", 0},
      {"\"abc\"", 0},      {"true", 0},     {" 5 ", 5},         {"\"0x10\"", 0},  {"1e2", 100},
  };
  for (const Case& c : cases) EXPECT_EQ(FindLineOf(c.raw), c.want) << c.raw;
}

TEST(RelInside, Table) {
  EXPECT_EQ(RelInside("/p", "/p/a/b.go"), "a/b.go");
  EXPECT_FALSE(RelInside("/p", "/p"));
  EXPECT_FALSE(RelInside("/p", "/"));
  EXPECT_FALSE(RelInside("/p", "/pq/x"));
  EXPECT_FALSE(RelInside("/p", "x"));
}

class FindPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* real = ::realpath(tmp_.path().c_str(), nullptr);
    root_ = real;
    std::free(real);
    proj_ = root_ + "/proj";
    ASSERT_TRUE(MkdirAll(proj_ + "/src", 0755));
    ASSERT_FALSE(WriteFileAtomic(proj_ + "/src/a.go", "package a\n", 0644));
    ASSERT_FALSE(WriteFileAtomic(proj_ + "/src/b.go", "package b\n", 0644));
    ASSERT_FALSE(WriteFileAtomic(root_ + "/outside.txt", "secret\n", 0644));
    ASSERT_EQ(::symlink((proj_ + "/src/b.go").c_str(), (proj_ + "/link.go").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/outside.txt").c_str(), (proj_ + "/escape.txt").c_str()), 0);
  }
  ScopedTempDir tmp_;
  std::string root_, proj_;
};

TEST_F(FindPlacesTest, PathChecks) {
  struct Case {
    std::string written;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"src/a.go", "src/a.go"},
      {"./src//a.go", "src/a.go"},
      {proj_ + "/src/a.go", "src/a.go"},
      {"link.go", "link.go"},  // a link to another file inside stays as written
      {"escape.txt", std::nullopt},
      {"../outside.txt", std::nullopt},
      {root_ + "/outside.txt", std::nullopt},
      {"src", std::nullopt},
      {"src/missing.go", std::nullopt},
      {"", std::nullopt},
      {std::string("src/a.go\0x", 10), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindPlacePath(proj_, c.written), c.want) << c.written;
}

TEST_F(FindPlacesTest, LinesAndArrays) {
  // Lines: a trailing comma, text after the value, bad rows and duplicates.
  const std::string lines =
      "Here you go:\n"
      "{\"path\":\"src/a.go\",\"line\":\"12\",\"why\":\"  the   handler\\n lives here \"},\n"
      "{\"path\":\"src/a.go\",\"line\":12,\"why\":\"duplicate\"} trailing words\n"
      "{\"path\":\"src/a.go\",\"line\":30,\"why\":\"another line\"}\n"
      "{\"PATH\":\"src/b.go\",\"line\":null,\"why\":\"keys in any case\"}\n"
      "{\"path\":\"src/b.go\",\"line\":0,\"why\":\"same file, no line\"}\n"
      "{\"path\":\"nope.go\",\"line\":1,\"why\":\"missing\"}\n"
      "{\"path\": 5}\n"
      "{broken\n";
  std::vector<FindPlace> got = ParseFindPlaces(lines, proj_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "src/a.go");
  EXPECT_EQ(got[0].line, 12);
  EXPECT_EQ(got[0].why, "the handler lives here");
  EXPECT_EQ(got[1].line, 30);
  EXPECT_EQ(got[2].path, "src/b.go");
  EXPECT_EQ(got[2].line, std::nullopt);

  // The array form counts only when the whole answer is one array.
  EXPECT_EQ(ParseFindPlaces(R"([{"path":"src/b.go","line":2,"why":"w"}])", proj_).size(), 1u);
  const std::string mixed = "[{\"path\":\"src/b.go\",\"line\":2,\"why\":\"w\"}]\n{\"path\":\"src/a.go\",\"why\":\"x\"}";
  got = ParseFindPlaces(mixed, proj_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "src/a.go");

  // At most ten places; a long reason is cut to 299 characters and "…".
  std::string many;
  for (int i = 1; i <= 11; ++i) many += "{\"path\":\"src/a.go\",\"line\":" + std::to_string(i) + ",\"why\":\"w\"}\n";
  got = ParseFindPlaces(many, proj_);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back().line, 10);
  got = ParseFindPlaces("{\"path\":\"src/a.go\",\"why\":\"" + std::string(400, 'x') + "\"}", proj_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].why, std::string(299, 'x') + "…");
}

TEST(FindPrompt, QuestionTrimmedAndUnfenced) {
  const std::string p = FindPrompt("  where is login?\n");
  EXPECT_TRUE(p.ends_with("\n\nWhat to find: where is login?")) << p;
  EXPECT_TRUE(p.starts_with("Find where in this project the following is handled.")) << p;
}

}  // namespace
}  // namespace keplo::core::assistant
