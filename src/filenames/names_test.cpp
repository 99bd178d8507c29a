#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "filenames/names.h"

namespace keplo::filenames {
namespace {

TEST(NameQueryTest, ParsesTypedText) {
  struct Case {
    std::string typed, text;
    int line, column;
    std::vector<std::string> dirs;
    std::string name;
  };
  const Case cases[] = {
      {"  app.go:12:5  ", "app.go", 12, 5, {}, "app.go"},
      {"app.go:0:5", "app.go", 0, 0, {}, "app.go"},
      {"app.go:12:", "app.go", 12, 0, {}, "app.go"},
      {":12", ":12", 0, 0, {}, ":12"},
      {"src\\app\\View", "src/app/View", 0, 0, {"src", "app"}, "view"},
      {"src/", "src/", 0, 0, {}, "src"},
      {"/", "/", 0, 0, {}, ""},
      {"   ", "", 0, 0, {}, ""},
      {"a.go:99999999999999", "a.go", 0, 0, {}, "a.go"},  // does not convert
      {"a.go : 7", "a.go : 7", 0, 0, {}, "a.go : 7"},  // a blank before the number: no suffix
  };
  for (const Case& c : cases) {
    NameQuery q = ParseNameQuery(c.typed);
    EXPECT_EQ(q.Text, c.text) << c.typed;
    EXPECT_EQ(q.Line, c.line) << c.typed;
    EXPECT_EQ(q.Column, c.column) << c.typed;
    EXPECT_EQ(q.dirs, c.dirs) << c.typed;
    EXPECT_EQ(q.nameText, c.name) << c.typed;
  }
}

struct NameOutcome {
  bool matched;
  int score;
  std::vector<int> offsets;
};

NameOutcome namesTry(std::string_view query, std::string_view path) {
  NameQuery q = ParseNameQuery(query);
  auto s = newNameSnapshot({std::string(path)}, false);
  NameMatch m = matchName(q, s->paths[0], s->lower[0], s->base[0], true);
  return {m.matched, m.score, m.offsets};
}

TEST(NameMatchTest, RulesScoresAndOffsets) {
  struct Case {
    std::string query, path;
    bool matched;
    int score;
    std::vector<int> offsets;
  };
  const Case cases[] = {
      {"fbg", "src/fooBar.go", true, 718, {4, 7, 11}},                 // humps
      {"fg", "src/fooBar.go", true, 300, {4, 11}},                     // in order, 6 gaps
      {"fbar", "src/fooBar.go", true, 718, {4, 7, 8, 9}},              // humps
      {"fbar", "src/FooBarBaz.go", true, 718, {4, 7, 8, 9}},
      {"readme", "README.md", true, 969, {0, 1, 2, 3, 4, 5}},           // stem
      {"readme", "docs/README.md", true, 968, {5, 6, 7, 8, 9, 10}},
      {"src\\app\\View", "src/app/view.ts", true, 1068, {0, 1, 2, 4, 5, 6, 8, 9, 10, 11}},
      {"buttpn", "src/ButtonGroup.tsx", true, 267, {4, 5, 6, 7, 8, 9}},  // one typo
      {"buton", "src/Button.tsx", true, 315, {4, 5, 6, 8, 9}},          // in order, 1 gap
      {".git", ".gitignore", true, 819, {0, 1, 2, 3}},                  // prefix
      {".git", ".github/x.yml", false, 0, {}},
      {"x.yml", "a/x.yml", true, 1019, {2, 3, 4, 5, 6}},                // exact
      {"oba", "src/fooBar.go", true, 518, {6, 7, 8}},                   // substring
      {"main", "cmd/app/main.go", true, 950 + 18, {8, 9, 10, 11}},
      {"zzz/main", "cmd/app/main.go", false, 0, {}},                     // a folder part that does not match
      {"c/a/main", "cmd/app/main.go", true, 950 + 100 + 18, {0, 4, 8, 9, 10, 11}},  // folder prefixes
      {"ma/main", "myApp/main.go", true, 950 + 100 + 18, {0, 2, 6, 7, 8, 9}},        // folder humps
  };
  for (const Case& c : cases) {
    NameOutcome o = namesTry(c.query, c.path);
    EXPECT_EQ(o.matched, c.matched) << c.query << " " << c.path;
    if (!c.matched) continue;
    EXPECT_EQ(o.score, c.score) << c.query << " " << c.path;
    EXPECT_EQ(o.offsets, c.offsets) << c.query << " " << c.path;
  }
}

TEST(NameMatchTest, TypoOnlyForFourToThirtyTwoCodePoints) {
  // "abz" is one edit from "abc" but three code points are too few.
  EXPECT_FALSE(namesTry("abz", "abc.txt").matched);
  EXPECT_EQ(namesTry("abzd", "abcd.txt").score, 250 + 19);
  std::string stem(33, 'a');
  std::string typo = stem;
  typo[5] = 'b';
  EXPECT_FALSE(namesTry(typo, stem + ".txt").matched);
  std::string stem32(32, 'a'), typo32 = stem32;
  typo32[5] = 'b';
  EXPECT_EQ(namesTry(typo32, stem32 + ".txt").score, 250 + 14);
}

TEST(NameMatchTest, FoldingKeepsByteOffsets) {
  // "İ" lower-cases to a longer form, so the path folds ASCII-only and keeps
  // its byte length; offsets still point at the path's bytes.
  std::string path = "d/\xC4\xB0tem.go";  // İtem.go
  EXPECT_EQ(foldPath(path), "d/\xC4\xB0tem.go");
  EXPECT_EQ(foldPath("D/Ab.Go"), "d/ab.go");
  NameOutcome o = namesTry("tem", path);
  ASSERT_TRUE(o.matched);
  EXPECT_EQ(o.score, 500 + 19);
  EXPECT_EQ(o.offsets, (std::vector<int>{4, 5, 6}));
  // The folded form of invalid bytes would grow: ASCII-only as well.
  EXPECT_EQ(foldPath("A\xFF"), "a\xFF");
}

std::vector<SnapshotPtr> namesSnaps(std::vector<std::string> paths, bool truncated = false) {
  return {newNameSnapshot(std::move(paths), truncated)};
}

TEST(NameSearchTest, RanksAndLimits) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back("dir/file" + std::to_string(i) + ".txt");
  paths.push_back("src/FooBarBaz.go");
  paths.push_back("src/fooBar.go");
  paths.push_back("src/fooBar.go");  // duplicate, listed once
  auto snaps = namesSnaps(paths);

  NameQuery q = ParseNameQuery("fbar");
  Result<NameResult> r = searchNames(Background(), snaps, q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Hits.size(), 2u);
  EXPECT_EQ(r->Hits[0].Path, "src/fooBar.go");
  EXPECT_EQ(r->Hits[1].Path, "src/FooBarBaz.go");
  EXPECT_EQ(r->Total, 2);

  struct Case {
    int limit;
    size_t hits;
  };
  for (Case c : {Case{0, 100}, Case{-3, 100}, Case{7, 7}, Case{500, 200}}) {
    NameQuery f = ParseNameQuery("file");
    f.Limit = c.limit;
    Result<NameResult> fr = searchNames(Background(), snaps, f);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->Hits.size(), c.hits) << c.limit;
    EXPECT_EQ(fr->Total, 300) << c.limit;
  }

  NameQuery empty = ParseNameQuery("/");
  Result<NameResult> er = searchNames(Background(), namesSnaps(paths, true), empty);
  ASSERT_TRUE(er);
  EXPECT_TRUE(er->Hits.empty());
  EXPECT_EQ(er->Total, 0);
  EXPECT_TRUE(er->Truncated);
}

TEST(NameSearchTest, IgnoredSnapshotRanksBelow) {
  auto own = newNameSnapshot({"src/widget_main.go"}, false);
  auto ign = newNameSnapshot({"node_modules/main.go"}, true);
  ign->ignored = true;
  NameQuery q = ParseNameQuery("main");
  Result<NameResult> r = searchNames(Background(), {own, ign}, q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Hits.size(), 2u);
  EXPECT_EQ(r->Hits[0].Path, "src/widget_main.go");
  EXPECT_FALSE(r->Hits[0].Ignored);
  EXPECT_TRUE(r->Hits[1].Ignored);
  EXPECT_EQ(r->Hits[1].Score, 950 + 17 - 1000);
  EXPECT_TRUE(r->Truncated);
}

// Many spans give the same hits as one full sort of every match.
TEST(NameSearchTest, ManySpansEqualNaiveSort) {
  std::mt19937 rng(7);
  const char* words[] = {"app", "View", "main", "util", "Button", "group", "test", "io", "x"};
  std::vector<std::string> paths;
  for (int i = 0; i < 50000; ++i) {
    std::string p;
    int depth = static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) p += std::string(words[rng() % 9]) + "/";
    p += std::string(words[rng() % 9]) + words[rng() % 9] + std::to_string(rng() % 1000) + ".go";
    paths.push_back(p);
  }
  auto half1 = newNameSnapshot(std::vector<std::string>(paths.begin(), paths.begin() + 25000), false);
  auto half2 = newNameSnapshot(std::vector<std::string>(paths.begin() + 25000, paths.end()), false);
  half2->ignored = true;
  for (std::string_view typed : {"mv", "view", "app/main", "buttn", "ut1"}) {
    NameQuery q = ParseNameQuery(typed);
    q.Limit = 150;
    Result<NameResult> r = searchNames(Background(), {half1, half2}, q);
    ASSERT_TRUE(r);
    // Naive: every match, sorted.
    struct Row {
      int score;
      std::string path;
      bool ignored;
    };
    std::vector<Row> rows;
    for (const auto& s : {half1, half2}) {
      for (size_t i = 0; i < s->paths.size(); ++i) {
        NameMatch m = matchName(q, s->paths[i], s->lower[i], s->base[i], false);
        if (m.matched) rows.push_back({s->ignored ? m.score - 1000 : m.score, s->paths[i], s->ignored});
      }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
      return a.path < b.path;
    });
    EXPECT_EQ(r->Total, static_cast<int>(rows.size())) << typed;
    size_t want = std::min<size_t>(rows.size(), 150);
    ASSERT_EQ(r->Hits.size(), want) << typed;
    for (size_t i = 0; i < want; ++i) {
      EXPECT_EQ(r->Hits[i].Path, rows[i].path) << typed << " " << i;
      EXPECT_EQ(r->Hits[i].Score, rows[i].score) << typed << " " << i;
    }
  }
}

TEST(NameSearchTest, CancelledContextFails) {
  std::vector<std::string> paths;
  for (int i = 0; i < 80000; ++i) paths.push_back("p/f" + std::to_string(i));
  auto snaps = namesSnaps(paths);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<NameResult> r = searchNames(ctx, snaps, ParseNameQuery("f1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace keplo::filenames
