#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing.h"
#include "dbx/xlsx/readback_testing.h"
#include "dbx/xlsx/zipstream.h"

namespace keplo::dbx::xlsx {
namespace {

using nlohmann::json;
using testing::ReadbackBytes;
using testing::StringOutput;

// Bytes that deflate cannot shrink, then a long compressible run.
std::string zipstreamBody(size_t noise, size_t run) {
  std::string s;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < noise; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += static_cast<char>(x);
  }
  s.append(run, 'z');
  return s;
}

struct ZipstreamEntry {
  std::string name, data;
};

std::string zipstreamArchive(const std::vector<ZipstreamEntry>& entries, uint64_t limit) {
  std::string out;
  ZipStream z(StringOutput(out), limit);
  for (const auto& e : entries) {
    EXPECT_OK(z.Create(e.name));
    // In uneven pieces, as a buffered writer hands them over.
    for (size_t i = 0; i < e.data.size(); i += 70001) EXPECT_OK(z.Write(std::string_view(e.data).substr(i, 70001)));
  }
  EXPECT_OK(z.Close());
  return out;
}

// Entries read back whole by Python's zipfile, with and without the ZIP64
// records (reached here by lowering the limit: sizes, offsets, or all).
TEST(ZipStream, ReadBackByZipfile) {
  const std::vector<ZipstreamEntry> entries = {
      {"a.txt", "hello"},
      {"dir/b.bin", zipstreamBody(300000, 500000)},
      {"empty", ""},
      {"[Content_Types].xml", std::string(5000, '<')},
  };
  // b.bin deflates to about 300,000 bytes from 800,000; the later entries
  // and the directory start after it.
  const struct {
    const char* what;
    uint64_t limit;
    std::vector<std::string> zip64_fields;  // entries with the ZIP64 field
    bool end64;                             // the ZIP64 end records
  } cases[] = {
      {"default", kZip64Limit, {}, false},
      {"one size", 400000, {"dir/b.bin"}, false},
      {"sizes and offsets", 200000, {"dir/b.bin", "empty", "[Content_Types].xml"}, true},
      {"every value", 1, {"a.txt", "dir/b.bin", "empty", "[Content_Types].xml"}, true},
  };
  ScopedTempDir dir("zipstream-test-");
  ASSERT_OK(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = zipstreamArchive(entries, c.limit);
    EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, c.end64);
    EXPECT_EQ(bytes.find("PK\x06\x07") != std::string::npos, c.end64);
    auto got = ReadbackBytes("zip", dir, bytes);
    ASSERT_OK(got);
    EXPECT_TRUE((*got)["bad"].is_null()) << (*got)["bad"];
    ASSERT_EQ((*got)["entries"].size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      const json& e = (*got)["entries"][i];
      EXPECT_EQ(e["name"], entries[i].name);
      EXPECT_EQ(e["size"], entries[i].data.size());
      EXPECT_EQ(e["method"], 8);
      const bool zip64 = std::ranges::find(c.zip64_fields, entries[i].name) != c.zip64_fields.end();
      EXPECT_EQ(std::string(e["extra"]).starts_with("0100"), zip64) << entries[i].name << " " << e["extra"];
      // zipfile gives the data back in hexadecimal.
      std::string hex = (*got)["data"][entries[i].name];
      std::string bytes_back;
      for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        bytes_back += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
      }
      EXPECT_TRUE(bytes_back == entries[i].data) << entries[i].name;
    }
  }
}

TEST(ZipStream, EmptyArchive) {
  std::string out;
  ZipStream z(StringOutput(out));
  ASSERT_OK(z.Close());
  EXPECT_EQ(out.size(), 22u);  // the end record alone
  ScopedTempDir dir("zipstream-test-");
  ASSERT_OK(dir);
  auto got = ReadbackBytes("zip", dir, out);
  ASSERT_OK(got);
  EXPECT_TRUE((*got)["entries"].empty());
}

// Output reaches the caller in pieces of the 4 KiB buffer (or larger pieces
// passed straight through), never byte by byte.
TEST(ZipStream, BufferedOutput) {
  std::vector<size_t> sizes;
  std::string all;
  ZipStream z([&](std::string_view d) {
    sizes.push_back(d.size());
    all.append(d);
    return Error();
  });
  ASSERT_OK(z.Create("x"));
  ASSERT_OK(z.Write(zipstreamBody(100000, 0)));
  ASSERT_OK(z.Close());
  ASSERT_GE(sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sizes.size(); i++) EXPECT_GE(sizes[i], 4096u) << i;
  EXPECT_EQ(all.size(), z.Offset());
}

TEST(ZipStream, StickyError) {
  const Error broken = Error::New("broken pipe");
  int calls = 0;
  ZipStream z([&](std::string_view) {
    calls++;
    return broken;
  });
  ASSERT_OK(z.Create("x"));
  EXPECT_EQ(z.Write(zipstreamBody(50000, 0)), broken);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(z.Write("more"), broken);
  EXPECT_EQ(z.Create("y"), broken);
  EXPECT_EQ(z.Close(), broken);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace keplo::dbx::xlsx
