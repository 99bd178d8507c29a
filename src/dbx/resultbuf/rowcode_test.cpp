#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.h"
#include "dbx/resultbuf/resultbuf.h"

namespace keplo::dbx::resultbuf {
namespace {

std::string RowcodeHex(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(Rowcode, ByteExactEncoding) {
  std::string out;
  std::vector<Value> row = {Value(), Value(true), Value(int64_t{-1}), Value(1.5), Value(std::string("ab"))};
  encodeRow(out, row);
  EXPECT_EQ(RowcodeHex(out), "05 00 02 03 01 04 00 00 00 00 00 00 F8 3F 05 02 61 62");
  auto back = decodeRow(out);
  ASSERT_OK(back);
  EXPECT_EQ(back->first, row);
  EXPECT_TRUE(back->second.empty());
}

TEST(Rowcode, RoundTripsExtremes) {
  std::vector<Value> row = {Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<int64_t>::max()),
                            Value(int64_t{0}),  Value(false),
                            Value(-0.0),        Value(std::numeric_limits<double>::infinity()),
                            Value(std::string()), Value(std::string(300, '\xff'))};
  std::string out;
  encodeRow(out, row);
  encodeRow(out, std::vector<Value>{});
  auto first = decodeRow(out);
  ASSERT_OK(first);
  EXPECT_EQ(first->first, row);
  EXPECT_TRUE(std::signbit(std::get<double>(first->first[4])));
  auto second = decodeRow(first->second);
  ASSERT_OK(second);
  EXPECT_TRUE(second->first.empty());
  EXPECT_TRUE(second->second.empty());
}

TEST(Rowcode, CorruptInputs) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"count without end", "\x80"},
      {"count over ten bytes", std::string(10, '\xff') + "\x01"},
      {"tenth byte above 1", std::string(9, '\xff') + "\x02"},
      {"count beyond the bytes", std::string("\x03\x00", 2)},
      {"unknown tag", std::string("\x01\x06", 2)},
      {"bad integer varint", std::string("\x01\x03\x80", 3)},
      {"short float", std::string("\x01\x04\x00\x00\x00\x00\x00\x00\xf8", 9)},
      {"short text", std::string("\x01\x05\x05" "abc", 6)},
      {"huge text length", std::string("\x01\x05", 2) + std::string(9, '\xff') + "\x01"},
  };
  for (const Case& c : cases) {
    auto got = decodeRow(c.bytes);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), ErrCorruptSpill) << c.what;
  }
  // A ten-byte varint whose last byte is 1 is the largest valid one.
  std::string max_int = std::string("\x01\x03", 2) + std::string(9, '\xff') + "\x01";
  auto ok = decodeRow(max_int);
  ASSERT_OK(ok);
  EXPECT_EQ(std::get<int64_t>(ok->first[0]), std::numeric_limits<int64_t>::min());
}

struct RowcodeNamed {
  std::string String() const { return "named"; }
};

TEST(Rowcode, Normalize) {
  EXPECT_EQ(Normalize(nullptr), Value());
  EXPECT_EQ(Normalize(true), Value(true));
  EXPECT_EQ(Normalize(int8_t{-5}), Value(int64_t{-5}));
  EXPECT_EQ(Normalize(uint32_t{4'000'000'000u}), Value(int64_t{4'000'000'000}));
  EXPECT_EQ(Normalize(uint64_t{9'223'372'036'854'775'807u}), Value(int64_t{9'223'372'036'854'775'807}));
  EXPECT_EQ(Normalize(uint64_t{9'223'372'036'854'775'808u}), Value(std::string("9223372036854775808")));
  EXPECT_EQ(Normalize(std::numeric_limits<uint64_t>::max()), Value(std::string("18446744073709551615")));
  EXPECT_EQ(Normalize(1.25f), Value(1.25));
  EXPECT_EQ(Normalize(0.1f), Value(static_cast<double>(0.1f)));
  EXPECT_EQ(Normalize("text"), Value(std::string("text")));
  EXPECT_EQ(Normalize(RowcodeNamed{}), Value(std::string("named")));
  const std::byte bytes[] = {std::byte{0x00}, std::byte{0xAB}, std::byte{0x7f}};
  EXPECT_EQ(Normalize(std::span<const std::byte>(bytes)), Value(std::string("\\x00ab7f")));
  EXPECT_EQ(Normalize(std::span<const std::byte>()), Value(std::string("\\x")));

  struct TimeCase {
    Time t;
    std::string want;
  };
  for (const TimeCase& c : std::vector<TimeCase>{
           {Time::Date(2024, 3, 5, 7, 8, 9), "2024-03-05T07:08:09Z"},
           {Time::Date(2024, 3, 5, 7, 8, 9, 120'000'000), "2024-03-05T07:08:09.12Z"},
           {Time::Date(2024, 3, 5, 7, 8, 9, 1, 2 * 3600 + 30 * 60), "2024-03-05T07:08:09.000000001+02:30"},
           {Time::Date(2024, 3, 5, 7, 8, 9, 0, -5 * 3600), "2024-03-05T07:08:09-05:00"},
       }) {
    EXPECT_EQ(Normalize(c.t), Value(c.want));
  }
}

TEST(Rowcode, ColumnarJSON) {
  Columnar page;
  page.Columns = {{"id", "int8", false}, {"x", "float8", true}};
  page.Offset = 3;
  page.Cols = {1, 0};
  page.Data = {{Value(std::nan("")), Value(std::numeric_limits<double>::infinity()),
                Value(-std::numeric_limits<double>::infinity()), Value(0.5)},
               {Value(int64_t{9'007'199'254'740'993}), Value(std::string("bad \xff byte")), Value(), Value(true)}};
  page.Total = 10;
  std::string got = page.JSON();
  EXPECT_EQ(got,
            R"({"capped":false,"cols":[1,0],"columns":[{"dataType":"int8","name":"id","nullable":false},)"
            R"({"dataType":"float8","name":"x","nullable":true}],"data":[["NaN","Infinity","-Infinity",0.5],)"
            R"([9007199254740993,"bad )"
            "\xEF\xBF\xBD"
            R"( byte",null,true]],"offset":3,"total":10,"truncated":[]})");
  page.Truncated = {{1, 2}};
  EXPECT_NE(page.JSON().find(R"("truncated":[[1,2]])"), std::string::npos);
  dbx::Page p = page.Page();
  EXPECT_EQ(p.Offset, 3);
  EXPECT_EQ(p.Truncated, page.Truncated);
}

}  // namespace
}  // namespace keplo::dbx::resultbuf
