// The session worktree rules: the unit tables of the text functions and the
// rule order over a table of candidates in real folders.
#include "core/sessionworktrees/matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::core::sessionworktrees {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MatcherText, FoldNameWordsSharedWordsAndKeys) {
  EXPECT_EQ(fold("Přehled účtů"), "prehled uctu");
  EXPECT_EQ(fold("ÀÉ"), "ae");
  EXPECT_THAT(nameWords("Refund flow"), ElementsAre("refund", "flow"));
  EXPECT_THAT(nameWords("Fix the update task 2024"), IsEmpty());
  EXPECT_THAT(nameWords("ABC-12 login page login"), ElementsAre("login", "page"));
  EXPECT_THAT(nameWords("abc-12 x"), IsEmpty());  // lower case is no key, and its parts are too short
  EXPECT_THAT(nameWords("Účty export"), ElementsAre("ucty", "export"));

  struct Shared {
    std::vector<std::string> w;
    std::string text, want;
  };
  const Shared shared[] = {
      {{"refund", "flow"}, "refund-flow-v2", "refund flow"},
      {{"refund", "flow"}, "refund-v2", ""},  // one word of several is not enough
      {{"checkout"}, "checkout-v2", "checkout"},
      {{"auth"}, "auth", ""},  // a one-word list needs five bytes
      {{"ucty", "export"}, "Účty-Export", "ucty export"},
      {{}, "anything", ""},
      {{"refund"}, "", ""},
  };
  for (const Shared& c : shared) EXPECT_EQ(sharedWords(c.w, c.text), c.want) << c.text;

  struct Key {
    std::string name, key;
    bool want;
  };
  const Key keys[] = {
      {"feature/abc-12-login", "ABC-12", true}, {"abc-12x", "ABC-12", true},  {"abc-123", "ABC-12", false},
      {"xabc-12", "ABC-12", false},             {"1abc-12", "ABC-12", false}, {"é-abc-12", "ABC-12", true},
      {"abc-123/abc-12", "ABC-12", true},       {"ABC-12", "ABC-12", true},   {"", "ABC-12", false},
  };
  for (const Key& c : keys) EXPECT_EQ(namesKey(c.name, c.key), c.want) << c.name;

  EXPECT_THAT(ticketKeys({"ABC-12 and AB-1, ABC-12", "x PROJ-7 abc-3 A-1 TOOLONGKEY1-2"}),
              ElementsAre("ABC-12", "AB-1", "PROJ-7"));
}

class MatcherRules : public ::testing::Test {
 protected:
  std::string Dir(const std::string& name) {
    std::string p = dir_.Join(name);
    std::filesystem::create_directories(p);
    return p;
  }
  Candidate Cand(const std::string& folder, const std::string& branch, const std::string& main = "") {
    return Candidate{.wt = {.Path = Dir(folder), .Branch = branch}, .repo = Dir("repo"), .main = main.empty() ? Dir("repo") : Dir(main)};
  }
  std::string Why(const Matcher& m, const Candidate& c) {
    std::optional<SessionWorktree> r = m.match(c);
    if (!r) return "none";
    std::string out = r->reason + " " + r->kind;
    if (!r->match.empty()) out += " " + r->match + " in " + r->matchIn;
    return out;
  }
  ScopedTempDir dir_{"keplo-wt-match-"};
};

TEST_F(MatcherRules, TheFirstRuleThatHoldsWins) {
  // A symbolic link to a worktree is the same folder.
  std::filesystem::create_directories(dir_.Join("wt-own"));
  std::filesystem::create_directory_symlink(dir_.Join("wt-own"), dir_.Join("link-own"));
  Matcher m{.own = {dir_.Join("link-own")},
            .folders = {Dir("repo-wt/sub"), Dir("repo-wt2")},
            .adds = {{.Path = dir_.Join("elsewhere"), .Branch = "agent-branch"}},
            .keys = ticketKeys({"", "ABC-12 login page"}),
            .words = {nameWords("Shop checkout"), nameWords("ABC-12 login page")}};
  struct Case {
    Candidate c;
    std::string want;
  };
  const Case cases[] = {
      {Cand("wt-own", "unrelated"), "keplo keplo"},
      {Cand("repo-wt", "x"), "fenrow other"},
      {Cand("repo-w", "x"), "none"},  // /repo-wt2 is not under /repo-w, nor /repo-wt/sub
      {Cand("t1", "agent-branch"), "transcript other"},
      {Cand("t2", "feature/abc-12-login"), "key other ABC-12 in branch"},
      {Cand("ABC-12", "wip"), "key other ABC-12 in folder"},
      {Cand("t3", "abc-123"), "none"},
      {Cand("t4", "checkout-v2", "shop-api"), "name other checkout in branch"},
      {Cand("login-page-fix", "wip"), "name other login page in folder"},
      {Cand("t5", "shop-v2", "shop-api"), "none"},  // "shop" is a word of the main folder
      {Cand("repo/.claude/worktrees/agent-1", "zzz"), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Why(m, c.c), c.want) << c.c.wt.Path;
  // The kind of the maker when the app did not make it.
  EXPECT_EQ(m.match(Cand("repo/.claude/worktrees/agent-2", "agent-branch"))->kind, "subagent");
}

TEST_F(MatcherRules, AWordOnlyListNeverMatchesOnAFourLetterWord) {
  Matcher m{.words = {nameWords("Auth"), {}}};
  EXPECT_EQ(Why(m, Cand("auth", "auth")), "none");
}

}  // namespace
}  // namespace keplo::core::sessionworktrees
