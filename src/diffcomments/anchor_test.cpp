#include "diffcomments/anchor.h"

#include <gtest/gtest.h>

namespace keplo::diffcomments {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitLinesTest, Table) {
  struct Case {
    std::string in;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\nb", {"a", "b"}},
      {"a\n\n", {"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.in), c.want) << c.in;
}

TEST(LocateTest, Table) {
  const std::string P(kPlaceholder);
  struct Case {
    const char* name;
    Lines list;
    Anchor a;
    Located want;
  };
  const Case cases[] = {
      {"in place despite changed context", {"x", "A", "B", "y"}, {2, {"A", "B"}, {"p"}, {"q"}}, {true, 2, 3}},
      {"moved down keeping its context",
       {"1", "2", "3", "4", "5", "c1", "c2", "A", "B", "d1"},
       {3, {"A", "B"}, {"c1", "c2"}, {"d1"}},
       {true, 8, 9}},
      {"nearer copy wins", {"A", "z", "z", "z", "z", "A", "z"}, {5, {"A"}, {}, {}}, {true, 6, 6}},
      {"equal distance: upper copy", {"z", "A", "z", "A", "z"}, {3, {"A"}, {}, {}}, {true, 2, 2}},
      {"three stored before, miss next to the run: no candidate",
       {"b1", "b2", "XX", "A", "z"},
       {1, {"A"}, {"b1", "b2", "b3"}, {}},
       {}},
      {"two stored before, miss next to the run: candidate",
       {"b1", "XX", "A", "z"},
       {1, {"A"}, {"b1", "b2"}, {}},
       {true, 3, 3}},
      {"top of file with three stored before", {"A", "z"}, {5, {"A"}, {"b1", "b2", "b3"}, {}}, {}},
      {"top of file with two stored before", {"A", "z"}, {5, {"A"}, {"b1", "b2"}, {}}, {true, 1, 1}},
      {"trailing blanks, tabs and CR are equal", {"z", "A \t\r"}, {2, {"A"}, {}, {}}, {true, 2, 2}},
      {"leading blank is not", {" A"}, {1, {"A"}, {}, {}}, {}},
      {"placeholder never matches", {P, P}, {1, {P}, {}, {}}, {}},
      {"no lines", {"A"}, {1, {}, {}, {}}, {}},
      {"start 0", {"A"}, {0, {"A"}, {}, {}}, {}},
      {"more lines than the list", {"A"}, {1, {"A", "B", "C"}, {}, {}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Locate(c.list, c.a), c.want) << c.name;
}

TEST(LocateTest, BetterContextBeatsNearerCopy) {
  const Lines list = {"A", "k", "k", "k", "c", "A", "d"};
  EXPECT_EQ(Locate(list, {2, {"A"}, {"c"}, {"d"}}), (Located{true, 6, 6}));
}

}  // namespace
}  // namespace keplo::diffcomments
