#include "base/text.h"

#include <gtest/gtest.h>

namespace keplo {
namespace {

TEST(TextTest, QuoteMatchesGo) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},             // truncated sequence: each byte escaped
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},    // surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},             // overlong
      {"žluťoučký 日本 😀", "\"žluťoučký 日本 😀\""},
      {"\u00a0\u2028\u200b", "\"\\u00a0\\u2028\\u200b\""},
      {"\U000e0001", "\"\\U000e0001\""},
      {"\u0301e", "\"\u0301e\""},  // a combining mark is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, LenientDecoding) {
  EXPECT_EQ(RuneCount("a\xffž\xe2\x82"), 5u);
  EXPECT_EQ(RuneCount("日本"), 2u);
  DecodedRune d = DecodeRune("\xed\xa0\x80");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.width, 1u);
  EXPECT_EQ(DecodeLastRune("ab日").rune, U'日');
  EXPECT_EQ(DecodeLastRune("ab\x82").width, 1u);
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_TRUE(ValidUTF8("žž"));
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xc0"), "a\uFFFDb\uFFFD");
}

TEST(TextTest, TrimSpaceAndFields) {
  struct TrimCase {
    std::string_view in, want;
  };
  const TrimCase trims[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  hello world \n", "hello world"},
      {"\u00a0\u3000\u2028x\u0085\u1680\u202f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},
      {"\xc2", "\xc2"},  // a truncated NBSP is an invalid byte, not a space
  };
  for (const TrimCase& c : trims) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);

  struct FieldsCase {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const FieldsCase fields[] = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {"  a b\tc\u3000d\u00a0 ", {"a", "b", "c", "d"}},
      {"a\xff" "b \xfe", {"a\xff" "b", "\xfe"}},
      {"x\u2029\u2029y", {"x", "y"}},
  };
  for (const FieldsCase& c : fields) EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, Clipping) {
  struct RuneCase {
    std::string_view in;
    int n;
    std::string_view want;
  };
  const RuneCase runes[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"abcd", 1, "…"},
      {"a", 1, "a"},
      {"abc", 0, ""},
      {"abc", -2, ""},
      {"žluťoučký", 5, "žluť…"},
      {"žluť", 4, "žluť"},
      {"日本語", 2, "日…"},
      {"a\xff\xfe" "b", 3, "a\xff…"},  // an invalid byte counts as one rune
      {"a\xff\xfe" "b", 4, "a\xff\xfe" "b"},
  };
  for (const RuneCase& c : runes) EXPECT_EQ(ClipRunes(c.in, c.n), c.want) << Quote(c.in) << " " << c.n;

  struct ByteCase {
    std::string_view in;
    size_t n;
    std::string_view want;
  };
  const ByteCase bytes[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"až", 2, "a"},
      {"až", 3, "až"},
      {"日本", 4, "日"},
      {"日本", 5, "日"},
      {"😀x", 3, ""},
      {"😀x", 4, "😀"},
      {"a\x80\x80\x80\x80" "b", 3, "a\x80\x80"},  // stray continuation bytes are runes of their own
      {"\xe6\x97" "a", 2, "\xe6\x97"},           // a truncated sequence is two invalid bytes
  };
  for (const ByteCase& c : bytes) EXPECT_EQ(ClipBytes(c.in, c.n), c.want) << Quote(c.in) << " " << c.n;
}

TEST(TextTest, CaseMapping) {
  EXPECT_EQ(ToLowerASCII("HeLLo ÀÉ"), "hello ÀÉ");
  EXPECT_EQ(ToUpperASCII("HeLLo àé"), "HELLO àé");

  struct Case {
    std::string_view in, lower, upper;
  };
  // Expected values are what Go's strings.ToLower and strings.ToUpper return.
  const Case cases[] = {
      {"Hello World 42", "hello world 42", "HELLO WORLD 42"},
      {"ÀÉÎõü", "àéîõü", "ÀÉÎÕÜ"},
      {"ΣΑΣ σας", "σασ σας", "ΣΑΣ ΣΑΣ"},  // no final-sigma rule in simple mapping
      {"straße", "straße", "STRAßE"},     // ß has no single-rune upper case
      {"ǅ", "ǆ", "Ǆ"},
      {"İı", "iı", "İI"},
      {"\u212a", "k", "\u212a"},  // Kelvin sign
      {"ÿ", "ÿ", "Ÿ"},
      {"a\xff" "B", "a\uFFFDb", "A\uFFFDB"},
      {"\xc0\xaf" "é", "\uFFFD\uFFFDé", "\uFFFD\uFFFDÉ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
  }
}

TEST(TextTest, EqualFoldMatchesGo) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Go", "Goo", false},
      {"a", "b", false},
      {"é", "É", true},
      {"é", "e", false},
      {"K", "\u212a", true},
      {"k", "\u212a", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ΣΑΣ", "σας", true},
      {"ß", "ẞ", true},
      {"Straße", "STRAẞE", true},
      {"ß", "ss", false},
      {"ſ", "S", true},
      {"µ", "Μ", true},
      {"İ", "i", false},
      {"ı", "I", false},
      {"ǅ", "ǆ", true},
      {"ǅ", "Ǆ", true},
      {"Ꭰ", "ꭰ", true},
      {"\xff", "\xfe", true},  // both decode as U+FFFD
      {"\xff", "\uFFFD", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
}

TEST(TextTest, LettersAndDigits) {
  for (char32_t r : {U'a', U'Z', U'7', U'é', U'ß', U'中', U'٣'}) EXPECT_TRUE(IsLetterOrDigit(r)) << static_cast<uint32_t>(r);
  for (char32_t r : {U'-', U' ', U'_', U'\u0301', U'½', char32_t{0x110000}}) {
    EXPECT_FALSE(IsLetterOrDigit(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace keplo
