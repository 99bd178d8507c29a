#include <gtest/gtest.h>

#include "base/testing.h"
#include "dbx/sqlite/internal.h"

namespace keplo::dbx::sqlite {
namespace {

TEST(SqliteSingle, OneStatementOrSeveral) {
  struct Case {
    std::string text;
    bool one;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"SELECT 1;", true},
      {"SELECT 1; -- c", true},
      {"SELECT 1;;", true},
      {"SELECT 1; /* c */ ; \n\t", true},
      {"SELECT 1; /* unterminated", true},
      {"SELECT 'a;b'", true},
      {"SELECT \"x;y\" FROM t; ", true},
      {"SELECT 1 -- ; SELECT 2", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (1); DELETE FROM v; END;", true},
      {"", true},
      {std::string("SELECT 1;\0SELECT 2", 18), true},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1;SELECT 2;", false},
      {"SELECT 'a;b'; SELECT 2", false},
      {"SELECT 1; -- c\nSELECT 2", false},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM v; END; SELECT 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<bool> one = singleStatement(c.text);
    ASSERT_OK(one);
    EXPECT_EQ(*one, c.one);
    keplo::Error err = checkSingle(c.text);
    EXPECT_EQ(err.ok(), c.one);
    if (!c.one) {
      EXPECT_TRUE(Is(err, ErrNotSupported));
    }
  }
}

TEST(SqliteSingle, Trivia) {
  for (auto [text, trivia] : {std::pair{"", true}, std::pair{" ;\r\f\n", true}, std::pair{"-- x", true},
                              std::pair{"-- x\n;", true}, std::pair{"/* a */", true}, std::pair{"/* a", true},
                              std::pair{"- x", false}, std::pair{"/ x", false}, std::pair{"-- x\nSELECT", false},
                              std::pair{"/* a */ x", false}}) {
    EXPECT_EQ(onlyTrivia(text), trivia) << text;
  }
}

}  // namespace
}  // namespace keplo::dbx::sqlite
