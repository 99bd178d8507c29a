#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "base/text.h"

namespace keplo {
namespace {

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(HexEncode(bytes), "deadbeef");
  EXPECT_EQ(HexDecode("48656c6C6F").value(), "Hello");
  EXPECT_EQ(HexDecode("").value(), "");

  struct Bad {
    std::string_view in, err;
  };
  // Go's hex.DecodeString errors.
  const Bad bad[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"ffeed", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zd4aa", "encoding/hex: invalid byte: U+007A 'z'"},
      {"d4aaz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"\x01\x02", "encoding/hex: invalid byte: U+0001"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF 'ÿ'"},
  };
  for (const Bad& c : bad) {
    Result<std::string> got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << Quote(c.in);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(EncodingTest, Base64RoundTrip) {
  struct Case {
    std::string_view in, std, raw_std, url, raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l+", "FPucA9l-", "FPucA9l-"},
      {"\x14\xfb\x9c\x03\xd9", "FPucA9k=", "FPucA9k", "FPucA9k=", "FPucA9k"},
      {"\xff\xff\xfe", "///+", "///+", "___-", "___-"},
  };
  for (const Case& c : cases) {
    const std::pair<Base64, std::string_view> forms[] = {
        {Base64::kStd, c.std}, {Base64::kRawStd, c.raw_std}, {Base64::kURL, c.url}, {Base64::kRawURL, c.raw_url}};
    for (auto [enc, text] : forms) {
      EXPECT_EQ(Base64Encode(c.in, enc), text) << Quote(c.in);
      EXPECT_EQ(Base64Decode(text, enc).value(), c.in) << text;
      EXPECT_EQ(Base64DecodeStrict(text, enc).value(), c.in) << text;
    }
  }
  const uint8_t bytes[] = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(bytes, Base64::kRawURL), "-_8");
}

// Offsets are those Go's decoder reports; -1 means the text decodes.
TEST(EncodingTest, Base64DecodeErrors) {
  struct Case {
    std::string_view in;
    int offset;
  };
  const Case padded[] = {
      {"", -1},         {"\n", -1},       {"AAA=\n", -1},   {"AAAA\n", -1},      {"!!!!", 0},
      {"====", 0},      {"x===", 1},      {"=AAA", 0},      {"A=AA", 1},         {"AA=A", 2},
      {"AA==A", 4},     {"AAA=AAAA", 4},  {"AAAAA", 4},     {"AAAAAA", 4},       {"A=", 1},
      {"A==", 1},       {"AA=", 3},       {"AA==", -1},     {"AAA=", -1},        {"AAAA", -1},
      {"AAAAAA=", 7},   {"YWJjZA=====", 8}, {"A!\n", 1},    {"A=\n", 1},         {"Zm9v\nYmFy", -1},
      {"Zm\r\n9v", -1}, {"AA=\n=", -1},   {"-_==", 0},
  };
  for (const Case& c : padded) {
    Result<std::string> got = Base64Decode(c.in, Base64::kStd);
    if (c.offset < 0) {
      EXPECT_OK(got) << Quote(c.in);
    } else {
      ASSERT_FALSE(got.has_value()) << Quote(c.in);
      EXPECT_EQ(got.error().message(), Sprintf("illegal base64 data at input byte %d", c.offset)) << Quote(c.in);
    }
  }
  const Case raw[] = {
      {"Zg", -1}, {"Zg==", 2}, {"Z", 0}, {"Zm9vY", 4}, {"Zm9v\nYg", -1}, {"+/", 0},
  };
  for (const Case& c : raw) {
    Result<std::string> got = Base64Decode(c.in, Base64::kRawURL);
    if (c.offset < 0) {
      EXPECT_OK(got) << Quote(c.in);
    } else {
      ASSERT_FALSE(got.has_value()) << Quote(c.in);
      EXPECT_EQ(got.error().message(), Sprintf("illegal base64 data at input byte %d", c.offset)) << Quote(c.in);
    }
  }
}

// Strict decoding refuses non-zero bits left over in the last character.
TEST(EncodingTest, Base64Strict) {
  struct Case {
    std::string_view in;
    Base64 enc;
    std::string_view lenient;
    int strict_offset;
  };
  const Case cases[] = {
      {"Zh==", Base64::kStd, "f", 2},
      {"Zm9=", Base64::kStd, "fo", 3},
      {"Zh", Base64::kRawStd, "f", 0},
      {"Zm9", Base64::kRawURL, "fo", 2},
      {"Zm9vZh", Base64::kRawURL, "foof", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.in, c.enc).value(), c.lenient) << c.in;
    Result<std::string> strict = Base64DecodeStrict(c.in, c.enc);
    ASSERT_FALSE(strict.has_value()) << c.in;
    EXPECT_EQ(strict.error().message(), Sprintf("illegal base64 data at input byte %d", c.strict_offset)) << c.in;
  }
}

TEST(EncodingTest, PercentEscapeKeepsUnreservedAndTheGivenBytes) {
  const struct {
    std::string_view in, keep, want;
  } cases[] = {
      {"a-b.c_d~9", "", "a-b.c_d~9"},
      {"/tmp/a b?#%", "/", "/tmp/a%20b%3F%23%25"},
      {"x:y@z/w", "$&+:=@", "x:y@z%2Fw"},
      {std::string_view("\x00\xff\xc3\xa9", 4), "", "%00%FF%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEscape(c.in, c.keep), c.want) << c.in;
}

}  // namespace
}  // namespace keplo
