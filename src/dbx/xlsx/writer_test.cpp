#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing.h"
#include "dbx/xlsx/readback_testing.h"
#include "dbx/xlsx/xlsx.h"

namespace keplo::dbx::xlsx {
namespace {

using nlohmann::json;
using testing::Readback;
using testing::ReadbackBytes;
using testing::StringOutput;

constexpr std::string_view kWriterDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The whole file of a header and rows.
std::string writerFile(std::string_view name, const std::vector<std::string>& header,
                       const std::vector<std::vector<Value>>& rows) {
  std::string out;
  auto w = Writer::New(StringOutput(out), name);
  EXPECT_OK(w);
  if (!w) return out;
  EXPECT_OK((*w)->Header(header));
  for (const auto& r : rows) EXPECT_OK((*w)->Row(r));
  EXPECT_OK((*w)->Close());
  return out;
}

// The worksheet's rows after the header: the text between the header row's
// end and "</sheetData>".
std::string writerDataRows(const json& parts) {
  std::string sheet = parts["parts"]["xl/worksheets/sheet1.xml"];
  size_t b = sheet.find("</row>");
  size_t e = sheet.find("</sheetData>");
  if (b == std::string::npos || e == std::string::npos) return sheet;
  return sheet.substr(b + 6, e - b - 6);
}

TEST(XlsxSheetName, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "Export"},
      {"   \t ", "Export"},
      {"'''", "Export"},
      {" ' ' ", " "},  // trimmed, then the apostrophes go: one blank stays
      {"a/b:c?d", "a-b-c-d"},
      {"[x]*\\y", "-x---y"},
      {" 'q1' ", "q1"},
      {"it's", "it's"},
      {"\u00a0report\u3000", "report"},
      {std::string(40, 'n'), std::string(31, 'n')},
      // Cut by characters, not bytes; nothing is trimmed after the cut.
      {std::string(30, 'a') + " \u00e9\u00e9", std::string(30, 'a') + " "},
      {"R&D", "R&D"},
  };
  for (const auto& c : cases) EXPECT_EQ(SheetName(c.in), c.want) << c.in;
}

TEST(XlsxEscape, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a<b>c&d\"e'f", "a&lt;b&gt;c&amp;d&quot;e'f"},
      {std::string("a\0b", 3), "ab"},
      {"a\vb\x01\x1f" "c", "abc"},
      {"t\tl\nr\r", "t\tl\nr\r"},
      {"x\uFFFEy\uFFFFz\uFFFDw", "xyzw"},
      {"bad\xff\xfe" "end", "badend"},
      {"cut\xe2\x82", "cut"},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(XlsxColumnLetters, Cases) {
  const struct {
    size_t n;
    std::string want;
  } cases[] = {{1, "A"},     {2, "B"},     {26, "Z"},     {27, "AA"},    {52, "AZ"},
               {53, "BA"},   {702, "ZZ"},  {703, "AAA"},  {16384, "XFD"}};
  for (const auto& c : cases) EXPECT_EQ(ColumnLetters(c.n), c.want) << c.n;
}

TEST(XlsxFloatText, Cases) {
  const struct {
    double f;
    std::string want;
  } cases[] = {
      {0.5, "0.5"},
      {123456, "123456"},
      {999999, "999999"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.f), c.want) << c.want;
}

// The seven parts in order, deflated without times or extra fields; the fixed
// parts byte for byte; every part well-formed, one declaration line and one
// line of elements.
TEST(XlsxWriter, GoldenParts) {
  ScopedTempDir dir("xlsx-test-");
  ASSERT_OK(dir);
  std::string file = writerFile("  R&D: Q1 <all>  ", {"id", ""}, {{int64_t{7}, std::string("it's \"x\"")}});
  auto got = ReadbackBytes("parts", dir, file);
  ASSERT_OK(got);
  const json& j = *got;
  EXPECT_TRUE(j["bad"].is_null());
  EXPECT_TRUE(j["malformed"].empty()) << j["malformed"].dump();
  const std::pair<std::string, std::string> golden[] = {
      {"[Content_Types].xml", "content_types.xml"},
      {"_rels/.rels", "root.rels"},
      {"docProps/app.xml", "app.xml"},
      {"xl/workbook.xml", "workbook.xml"},
      {"xl/_rels/workbook.xml.rels", "workbook.xml.rels"},
      {"xl/styles.xml", "styles.xml"},
      {"xl/worksheets/sheet1.xml", "sheet1.xml"},
  };
  ASSERT_EQ(j["entries"].size(), std::size(golden));
  for (size_t i = 0; i < std::size(golden); i++) {
    const json& e = j["entries"][i];
    EXPECT_EQ(e["name"], golden[i].first);
    EXPECT_EQ(e["method"], 8) << golden[i].first;  // deflate
    EXPECT_EQ(e["date_time"], json::array({1980, 0, 0, 0, 0, 0})) << golden[i].first;
    EXPECT_EQ(e["extra"], "") << golden[i].first;
    EXPECT_EQ(e["flag"].get<int>() & 8, 8) << golden[i].first;  // sizes in a data descriptor
    auto want = ReadFile(::keplo::testing::TestData("golden/" + golden[i].second));
    ASSERT_OK(want);
    std::string part = j["parts"][golden[i].first];
    EXPECT_EQ(part, *want) << golden[i].first;
    EXPECT_TRUE(part.starts_with(kWriterDecl)) << golden[i].first;
    EXPECT_EQ(part.find('\n', kWriterDecl.size()), std::string::npos) << golden[i].first;
  }
  // The same input gives the same bytes.
  EXPECT_EQ(file, writerFile("  R&D: Q1 <all>  ", {"id", ""}, {{int64_t{7}, std::string("it's \"x\"")}}));
}

TEST(XlsxWriter, CellsByKind) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<Value> row;
    std::string want;  // the row element written as row 2
  } cases[] = {
      {{int64_t{1}, Value(), int64_t{3}}, R"(<row r="2"><c r="A2"><v>1</v></c><c r="C2"><v>3</v></c></row>)"},
      {{Value(), Value()}, R"(<row r="2"></row>)"},
      {{}, R"(<row r="2"></row>)"},
      {{int64_t{-42}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
       R"(<row r="2"><c r="A2"><v>-42</v></c><c r="B2"><v>9223372036854775807</v></c>)"
       R"(<c r="C2"><v>-9223372036854775808</v></c></row>)"},
      {{true, false}, R"(<row r="2"><c r="A2" t="b"><v>1</v></c><c r="B2" t="b"><v>0</v></c></row>)"},
      {{0.5, 123456.0, 0.0001, 0.00001, 1e6, 1234567.0, 1e21, -0.0},
       R"(<row r="2"><c r="A2"><v>0.5</v></c><c r="B2"><v>123456</v></c><c r="C2"><v>0.0001</v></c>)"
       R"(<c r="D2"><v>1e-05</v></c><c r="E2"><v>1e+06</v></c><c r="F2"><v>1.234567e+06</v></c>)"
       R"(<c r="G2"><v>1e+21</v></c><c r="H2"><v>-0</v></c></row>)"},
      {{nan, inf, -inf},
       R"(<row r="2"><c r="A2" t="inlineStr"><is><t xml:space="preserve">NaN</t></is></c>)"
       R"(<c r="B2" t="inlineStr"><is><t xml:space="preserve">+Inf</t></is></c>)"
       R"(<c r="C2" t="inlineStr"><is><t xml:space="preserve">-Inf</t></is></c></row>)"},
      {{std::string(""), std::string("a<b\n")},
       R"(<row r="2"><c r="A2" t="inlineStr"><is><t xml:space="preserve"></t></is></c>)"
       "<c r=\"B2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&lt;b\n</t></is></c></row>"},
  };
  ScopedTempDir dir("xlsx-test-");
  ASSERT_OK(dir);
  for (const auto& c : cases) {
    auto got = ReadbackBytes("parts", dir, writerFile("t", {"a"}, {c.row}));
    ASSERT_OK(got);
    EXPECT_EQ(writerDataRows(*got), c.want);
    EXPECT_TRUE((*got)["malformed"].empty()) << (*got)["malformed"].dump();
  }
}

// What a spreadsheet reader makes of it: bold header, frozen first row, types.
TEST(XlsxWriter, OpenpyxlReadsCells) {
  ScopedTempDir dir("xlsx-test-");
  ASSERT_OK(dir);
  std::string file = writerFile("Orders", {"id", "name", "ok"},
                                {{int64_t{1}, Value(), int64_t{3}},
                                 {int64_t{-5}, std::string("O'Brien & <co>"), true},
                                 {0.25, std::nan(""), false},
                                 {1e21, std::string("line\nbreak"), Value()}});
  auto got = ReadbackBytes("cells", dir, file);
  ASSERT_OK(got);
  EXPECT_EQ((*got)["sheets"], json::array({"Orders"}));
  EXPECT_EQ((*got)["freeze"], "A2");
  const json want = json::parse(R"([
    ["A1", "id", "s", true], ["B1", "name", "s", true], ["C1", "ok", "s", true],
    ["A2", 1, "n", false], ["C2", 3, "n", false],
    ["A3", -5, "n", false], ["B3", "O'Brien & <co>", "s", false], ["C3", true, "b", false],
    ["A4", 0.25, "n", false], ["B4", "NaN", "s", false], ["C4", false, "b", false],
    ["A5", 1e21, "n", false], ["B5", "line\nbreak", "s", false]
  ])");
  EXPECT_EQ((*got)["cells"], want) << (*got)["cells"].dump();
}

// A text cell keeps its first 32,767 characters, counted before escaping.
TEST(XlsxWriter, LongTextCut) {
  std::string kept;
  for (int i = 0; i < 32766; i++) kept += "\xc3\xa9";  // two bytes, one character
  std::string text = kept + "&" + std::string(40000 - 32767, 'x');
  ScopedTempDir dir("xlsx-test-");
  ASSERT_OK(dir);
  std::string file = writerFile("t", {"a"}, {{text}});
  auto parts = ReadbackBytes("parts", dir, file);
  ASSERT_OK(parts);
  EXPECT_EQ(writerDataRows(*parts),
            R"(<row r="2"><c r="A2" t="inlineStr"><is><t xml:space="preserve">)" + kept + "&amp;</t></is></c></row>");
  auto cells = ReadbackBytes("cells", dir, file);
  ASSERT_OK(cells);
  ASSERT_EQ((*cells)["cells"].size(), 2u);
  EXPECT_EQ((*cells)["cells"][1][1], kept + "&");
}

// Values after column XFD are dropped; header names the same way.
TEST(XlsxWriter, WideRowStopsAtXFD) {
  std::vector<Value> row(20000, Value(int64_t{1}));
  std::vector<std::string> names(20000, "n");
  std::string out;
  auto w = Writer::New(StringOutput(out), "wide");
  ASSERT_OK(w);
  ASSERT_OK((*w)->Header(names));
  ASSERT_OK((*w)->Row(row));
  ASSERT_OK((*w)->Close());
  ScopedTempDir dir("xlsx-test-");
  ASSERT_OK(dir);
  auto got = ReadbackBytes("parts", dir, out);
  ASSERT_OK(got);
  std::string sheet = (*got)["parts"]["xl/worksheets/sheet1.xml"];
  size_t cells = 0;
  for (size_t p = sheet.find("<c r="); p != std::string::npos; p = sheet.find("<c r=", p + 1)) cells++;
  EXPECT_EQ(cells, 2u * 16384);
  EXPECT_NE(sheet.find(R"(<c r="XFD2"><v>1</v></c></row>)"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="XFD1" s="1")"), std::string::npos);
  EXPECT_EQ(sheet.find("XFE"), std::string::npos);
}

// The workbook in the ZIP64 form (every size and offset over a lowered
// limit) opens the same.
TEST(XlsxWriter, Zip64FormOpens) {
  std::string plain, wide;
  for (uint64_t limit : {kZip64Limit, uint64_t{1}}) {
    std::string& out = limit == 1 ? wide : plain;
    auto w = Writer::New(StringOutput(out), "z", Options{.zip64_limit = limit});
    ASSERT_OK(w);
    ASSERT_OK((*w)->Header(std::vector<std::string>{"a", "b"}));
    for (int64_t i = 0; i < 2000; i++) ASSERT_OK((*w)->Row(std::vector<Value>{i, std::string("row ") + std::to_string(i)}));
    ASSERT_OK((*w)->Close());
  }
  ASSERT_NE(wide.find("PK\x06\x06"), std::string::npos);
  ScopedTempDir dir("xlsx-test-");
  ASSERT_OK(dir);
  auto want = ReadbackBytes("cells", dir, plain);
  ASSERT_OK(want);
  auto got = ReadbackBytes("cells", dir, wide);
  ASSERT_OK(got);
  EXPECT_EQ((*got)["cells"].size(), 2u + 2 * 2000);
  EXPECT_EQ(*got, *want);
}

// After 1,048,576 rows the next is refused, and the file still closes into
// a workbook the readers take, with every row written.
TEST(XlsxWriter, RowLimit) {
  ScopedTempDir dir("xlsx-test-");
  ASSERT_OK(dir);
  std::string path = dir.Join("limit.xlsx");
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_OK(fd);
  int raw = fd->get();
  auto w = Writer::New([raw](std::string_view d) { return WriteAll(raw, d); }, "limit");
  ASSERT_OK(w);
  ASSERT_OK((*w)->Header(std::vector<std::string>{"n"}));
  std::vector<Value> row(1);
  for (int64_t i = 1; i < kMaxRows; i++) {
    row[0] = i;
    Error e = (*w)->Row(row);
    if (e) FAIL() << "row " << i << ": " << e.message();
  }
  for (int k = 0; k < 2; k++) {
    Error e = (*w)->Row(row);
    EXPECT_TRUE(Is(e, ErrTooManyRows));
    EXPECT_EQ(e.message(), "xlsx: more rows than a worksheet holds");
  }
  EXPECT_TRUE(Is((*w)->Header(std::vector<std::string>{"n"}), ErrTooManyRows));
  ASSERT_OK((*w)->Close());
  fd->reset();
  auto got = Readback("rows", path);
  ASSERT_OK(got);
  EXPECT_TRUE((*got)["bad"].is_null());
  EXPECT_EQ((*got)["rows"], kMaxRows);
  EXPECT_EQ((*got)["last"], "1048576");
  EXPECT_EQ((*got)["first"], json::parse(R"([["n"], [1], [2]])"));
}

// The first output error sticks: later rows and Close return it without
// writing anything more.
TEST(XlsxWriter, StickyOutputError) {
  const Error disk_full = Error::New("disk full");
  size_t written = 0, calls = 0;
  const size_t budget = 20000;
  Output out = [&](std::string_view d) {
    calls++;
    if (written + d.size() > budget) return disk_full;
    written += d.size();
    return Error();
  };
  auto w = Writer::New(out, "sticky");
  ASSERT_OK(w);
  ASSERT_OK((*w)->Header(std::vector<std::string>{"a", "b"}));
  // Text that does not compress: the output sees it soon.
  uint64_t x = 88172645463325252ull;
  Error first;
  for (int i = 0; i < 5000 && !first; i++) {
    std::string s;
    for (int k = 0; k < 200; k++) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      s += static_cast<char>('a' + x % 26);
    }
    first = (*w)->Row(std::vector<Value>{int64_t{i}, s});
  }
  ASSERT_TRUE(first) << "the output never failed";
  EXPECT_EQ(first, disk_full);
  const size_t calls_then = calls;
  EXPECT_EQ((*w)->Row(std::vector<Value>{int64_t{1}}), disk_full);
  EXPECT_EQ((*w)->Close(), disk_full);
  EXPECT_EQ(calls, calls_then);
}

// An output that fails from the start never yields a finished file.
TEST(XlsxWriter, DeadOutputFails) {
  const Error gone = Error::New("gone");
  auto w = Writer::New([&](std::string_view) { return gone; }, "x");
  if (!w) {
    EXPECT_EQ(w.error(), gone);
    return;
  }
  (void)(*w)->Header(std::vector<std::string>{"a"});
  EXPECT_EQ((*w)->Close(), gone);
}

}  // namespace
}  // namespace keplo::dbx::xlsx
