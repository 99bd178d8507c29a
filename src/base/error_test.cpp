#include "base/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testing.h"

namespace keplo {
namespace {

const Error ErrX = Error::New("x: failed");
const Error ErrY = Error::New("y: failed");
// Constant sentinels: one with ErrX's text, and two sharing one text.
KEPLO_SENTINEL(ErrFixed, "x: failed");
KEPLO_SENTINEL(ErrTwinA, "twin: failed");
KEPLO_SENTINEL(ErrTwinB, "twin: failed");

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_OK(ok);
  EXPECT_OK(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ok, ErrX));
}

TEST(ErrorTest, ErrorfWrapsAndPrints) {
  Error e = Errorf("store: open %s: %w", "/tmp/a.db", ErrX);
  EXPECT_EQ(e.message(), "store: open /tmp/a.db: x: failed");
  EXPECT_TRUE(Is(e, ErrX));
  EXPECT_FALSE(Is(e, ErrY));
  Error outer = Errorf("core: %w", e);
  EXPECT_TRUE(Is(outer, ErrX));
  EXPECT_TRUE(Is(outer, e));
}

TEST(ErrorTest, TwoCausesAndJoin) {
  Error both = Errorf("%w: %w", ErrX, ErrY);
  EXPECT_EQ(both.message(), "x: failed: y: failed");
  EXPECT_TRUE(Is(both, ErrX));
  EXPECT_TRUE(Is(both, ErrY));

  Error joined = Join({ErrX, Error(), Errorf("wrap: %w", ErrY)});
  EXPECT_EQ(joined.message(), "x: failed\nwrap: y: failed");
  EXPECT_TRUE(Is(joined, ErrX));
  EXPECT_TRUE(Is(joined, ErrY));
  EXPECT_OK(Join({Error(), Error()}));
}

TEST(ErrorTest, SameTextIsNotSameIdentity) {
  Error a = Error::New("x: failed");
  EXPECT_FALSE(Is(a, ErrX));
  Error copy = ErrX;
  EXPECT_TRUE(Is(copy, ErrX));
}

// A constant sentinel behaves as a made one: its text, its own identity
// through wrapping, copies and joins, never equal to another error of the
// same text; a moved-from sentinel is success, like any moved-from Error.
TEST(ErrorTest, ConstantSentinels) {
  EXPECT_TRUE(ErrFixed);
  EXPECT_EQ(ErrFixed.message(), "x: failed");
  EXPECT_EQ(&ErrFixed.message(), &ErrFixed.message());  // made once
  EXPECT_TRUE(ErrFixed.causes().empty());
  EXPECT_FALSE(Is(ErrFixed, ErrX));
  EXPECT_FALSE(Is(ErrX, ErrFixed));
  EXPECT_FALSE(Is(ErrTwinA, ErrTwinB));
  EXPECT_FALSE(ErrTwinA == ErrTwinB);

  Error wrapped = Errorf("store: %w", Errorf("tx: %w", ErrFixed));
  EXPECT_EQ(wrapped.message(), "store: tx: x: failed");
  EXPECT_TRUE(Is(wrapped, ErrFixed));
  EXPECT_FALSE(Is(wrapped, ErrX));
  Error joined = Join({ErrTwinA, ErrY});
  EXPECT_EQ(joined.message(), "twin: failed\ny: failed");
  EXPECT_TRUE(Is(joined, ErrTwinA));
  EXPECT_FALSE(Is(joined, ErrTwinB));

  Error copy = ErrTwinB;
  EXPECT_TRUE(copy == ErrTwinB);
  Error moved = std::move(copy);
  EXPECT_TRUE(Is(moved, ErrTwinB));
  EXPECT_OK(copy);  // NOLINT(bugprone-use-after-move): moved-from is success
  Result<int> r = Fail(ErrFixed);
  EXPECT_TRUE(Is(r.error(), ErrFixed));
  EXPECT_EQ(Sprintf("%v", ErrTwinA), "twin: failed");
}

// The first message of a sentinel asked for by many threads at once is one
// string.
TEST(ErrorTest, ConstantSentinelMessageRace) {
  static constinit const Error::Fixed text{"race: failed"};
  const Error err(text);
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++) threads.emplace_back([&, i] { seen[i] = &err.message(); });
  for (std::thread& t : threads) t.join();
  for (const std::string* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, "race: failed");
  }
}

struct Code {
  int value;
};

TEST(ErrorTest, AsFindsPayloadDeep) {
  Error base = Error::WithPayload("sqlite: busy", Code{5});
  Error e = Errorf("store: write: %w", Errorf("tx: %w", base));
  const Code* c = As<Code>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, 5);
  EXPECT_EQ(As<Code>(ErrX), nullptr);
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {Sprintf("%s|%v|%q", "a b", "c", "d\"e\n"), "a b|c|\"d\\\"e\\n\""},
      {Sprintf("%x|%X|%x|%08x", 255, 255, "hi", 48879), "ff|FF|6869|0000beef"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%.2f|%.1f|%f|%v|%v|%v", 3.14159, 2.0, 1.5, 1.5, 1e21, 0.0001), "3.14|2.0|1.500000|1.5|1e+21|0.0001"},
      {Sprintf("%v|%v|%g", 100000.0, 1000000.0, 0.00001), "100000|1e+06|1e-05"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%.3s|%-4s|%4s", "abcdef", "ab", "žž"), "abc|ab  |  žž"},
      {Sprintf("%v|%s", Error(), ErrX), "<nil>|x: failed"},
      {Sprintf("%c|%q", 'A', 0x1F600), "A|'😀'"},
      {Sprintf("%v|%v|%v", std::chrono::seconds(60), std::chrono::milliseconds(1500), std::chrono::nanoseconds(0)),
       "1m0s|1.5s|0s"},
      {Sprintf("%v|%v", std::chrono::microseconds(3), std::chrono::hours(26)), "3µs|26h0m0s"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, WrapNilAndNonError) {
  Error e = Errorf("a: %w", Error());
  EXPECT_EQ(e.message(), "a: %!w(<nil>)");
  EXPECT_TRUE(e.causes().empty());
}

}  // namespace
}  // namespace keplo
