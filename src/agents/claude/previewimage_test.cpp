// Pasted images read back from generated transcripts in a temporary folder.
#include "agents/claude/previewimage.h"

#include <gtest/gtest.h>

#include "agents/agents.h"
#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "base/encoding.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::appendFile;
using testing::writeFile;

const std::string kPNG1 = std::string("\x89PNG\r\n\x1A\n", 8) + "first image";
const std::string kPNG2 = std::string("\x89PNG\r\n\x1A\n", 8) + "second image!";

std::string imageBlock(std::string_view bytes, std::string_view type = "base64") {
  return std::string(R"({"type":"image","source":{"type":")") + std::string(type) +
         R"(","media_type":"image/png","data":")" + Base64Encode(bytes, Base64::kStd) + "\"}}";
}

std::string userLine(std::string_view uuid, std::string_view blocks) {
  return std::string(R"({"type":"user","uuid":")") + std::string(uuid) + R"(","message":{"role":"user","content":[)" +
         std::string(blocks) + "]}}\n";
}

// Filler lines of 64 KiB each, n bytes in all (rounded down).
std::string filler(int64_t n) {
  const std::string line = R"({"type":"progress","pad":")" + std::string(65536 - 29, 'p') + "\"}\n";
  std::string out;
  out.reserve(static_cast<size_t>(n));
  while (static_cast<int64_t>(out.size() + line.size()) <= n) out += line;
  return out;
}

class PreviewImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    path_ = path::Join(tmp_.path(), "projects", "-w", "s1.jsonl");
  }
  Result<agents::PreviewImage> get(std::string_view ref, int index, int64_t limit = 1 << 20) {
    Adapter a;
    a.Root = tmp_.path();
    KnownSession s;
    s.NativeID = "s1";
    s.Cwd = "/w";
    s.TranscriptPath = path_;
    return a.PreviewImage(s, ref, index, limit);
  }
  ScopedTempDir tmp_;
  std::string path_;
};

TEST_F(PreviewImageTest, PicksTheIndexedImage) {
  writeFile(path_, R"({"type":"summary"})" "\n" +
                       userLine("u-1", R"({"type":"text","text":"look"},)" + imageBlock(kPNG1) + "," +
                                           imageBlock(kPNG2)));
  Result<agents::PreviewImage> got = get("u-1", 1);
  ASSERT_OK(got);
  EXPECT_EQ(got->Mime, "image/png");
  EXPECT_EQ(got->Data, kPNG2);
  ASSERT_OK(get("u-1", 0));
  EXPECT_EQ(get("u-1", 0)->Data, kPNG1);

  for (auto [ref, index] : {std::pair<std::string, int>{"u-1", 2}, {"u-2", 0}, {"u-1", -1}, {"../u-1", 0}, {"", 0}}) {
    Result<agents::PreviewImage> miss = get(ref, index);
    ASSERT_FALSE(miss.has_value()) << ref << " " << index;
    EXPECT_EQ(miss.error(), ErrSessionFilesNotFound) << ref << " " << index;
  }
}

TEST_F(PreviewImageTest, PrefixWithoutBlanks) {
  // The uuid key written with blanks around its colon is not found.
  writeFile(path_, R"({"type":"user","uuid" : "u-1","message":{"content":[)" + imageBlock(kPNG1) + "]}}\n");
  EXPECT_FALSE(get("u-1", 0).has_value());
}

TEST_F(PreviewImageTest, QueuedCommandAttachment) {
  writeFile(path_, R"({"type":"attachment","uuid":"q-1","attachment":{"type":"queued_command","prompt":[)" +
                       imageBlock(kPNG1) + "]}}\n");
  Result<agents::PreviewImage> got = get("q-1", 0);
  ASSERT_OK(got);
  EXPECT_EQ(got->Data, kPNG1);
}

TEST_F(PreviewImageTest, Types) {
  struct Case {
    std::string name, block, mime;
  } cases[] = {
      {"jpeg", imageBlock("\xFF\xD8\xFF\xE0 jfif"), "image/jpeg"},
      {"gif87", imageBlock("GIF87a..."), "image/gif"},
      {"gif89", imageBlock("GIF89a..."), "image/gif"},
      {"webp", imageBlock(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp"},
      {"svg", imageBlock("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"), ""},
      {"unknown", imageBlock("just bytes"), ""},
      {"riff not webp", imageBlock(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), ""},
      {"not base64 source", imageBlock(kPNG1, "url"), ""},
      {"bad base64", R"({"type":"image","source":{"type":"base64","data":"!!!!"}})", ""},
      {"no source", R"({"type":"image"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path_, userLine("u-1", c.block));
    Result<agents::PreviewImage> got = get("u-1", 0);
    if (c.mime.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrSessionFilesNotFound);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(got->Mime, c.mime);
    }
  }
  // Line breaks inside the base64 data are skipped.
  std::string b64 = Base64Encode(kPNG1, Base64::kStd);
  b64.insert(8, "\\r\\n");
  writeFile(path_, userLine("u-1", R"({"type":"image","source":{"type":"base64","data":")" + b64 + "\"}}"));
  ASSERT_OK(get("u-1", 0));
}

TEST_F(PreviewImageTest, SizeLimit) {
  const std::string img = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(92, 'x');  // 100 bytes
  writeFile(path_, userLine("u-1", imageBlock(img)));
  Result<agents::PreviewImage> got = get("u-1", 0, 100);
  ASSERT_OK(got);
  EXPECT_EQ(got->Data.size(), 100u);
  got = get("u-1", 0, 99);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrImageTooLarge));
  EXPECT_EQ(got.error().message(), "image too large: over 99 bytes");
  // Far over the limit: refused from the data's length alone.
  got = get("u-1", 0, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "image too large: over 10 bytes");
}

TEST_F(PreviewImageTest, WindowsGrow) {
  // The line 5 MiB from the end needs the second window, the one 33 MiB
  // from the end the whole file.
  writeFile(path_, userLine("far", imageBlock(kPNG1)));
  appendFile(path_, filler(28 << 20));
  appendFile(path_, userLine("mid", imageBlock(kPNG2)));
  appendFile(path_, filler(5 << 20));
  appendFile(path_, userLine("near", imageBlock(kPNG1)));
  for (std::string_view ref : {"near", "mid", "far"}) {
    Result<agents::PreviewImage> got = get(ref, 0);
    ASSERT_OK(got) << ref;
  }
  EXPECT_EQ(get("mid", 0)->Data, kPNG2);
}

TEST(SniffImage, Signatures) {
  EXPECT_EQ(sniffImage("\x89PNG\r\n\x1A\n"), "image/png");
  EXPECT_EQ(sniffImage("\x89PNG"), "");
  EXPECT_EQ(sniffImage("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(sniffImage("\xFF\xD8"), "");
  EXPECT_EQ(sniffImage("GIF88a"), "");
  EXPECT_EQ(sniffImage(std::string("RIFF\0\0\0\0WEBPVP", 14)), "image/webp");
  EXPECT_EQ(sniffImage(std::string("RIFF\0\0\0\0WEBPV", 13)), "");
  EXPECT_EQ(sniffImage(""), "");
}

}  // namespace
}  // namespace keplo::agents::claude
