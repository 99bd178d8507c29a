#include "core/attachments/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::core::attachments {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJPEG = "\xFF\xD8\xFF\xE0jfif";

std::string b64(std::string_view s) { return Base64Encode(s, Base64::kStd); }

TEST(Attachments, DecodeImageChecks) {
  struct Case {
    const char* name;
    std::string declared, data, err, mime;
  };
  const Case cases[] = {
      {"jpg alias in upper case", "IMAGE/JPG", b64(kJPEG), "", "image/jpeg"},
      {"svg refused", "image/svg+xml", b64("<svg/>"),
       R"(type "image/svg+xml" is not an accepted image (png, jpeg, gif, webp))", ""},
      {"png bytes declared jpeg", "image/jpeg", b64(kPNG), "declared image/jpeg but the bytes are image/png", ""},
      {"text declared png", " image/png ", b64("hello"), "declared image/png but the bytes are text/plain; charset=utf-8",
       ""},
      {"empty", "image/png", "", "attachment is empty", ""},
      {"not base64", "image/png", "@@@@", "dataB64 is not base64", ""},
      {"webp", "image/webp", b64(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "", "image/webp"},
      {"gif", "image/gif", b64("GIF89a...."), "", "image/gif"},
  };
  for (const Case& c : cases) {
    Result<Decoded> d = DecodeImage(c.declared, c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().message();
      EXPECT_EQ(d->mime, c.mime) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message(), "invalid_argument: " + c.err) << c.name;
    }
  }
  EXPECT_EQ(ExtensionOf(NormalMime("IMAGE/JPG")), ".jpg");
}

TEST(Attachments, SizeLimitAtTwentyMiB) {
  std::string big = kPNG;
  big.resize(kMaxBytes, 'x');
  Result<Decoded> ok = DecodeImage("image/png", b64(big));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(static_cast<int64_t>(ok->bytes.size()), kMaxBytes);
  big.push_back('x');
  Result<Decoded> over = DecodeImage("image/png", b64(big));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid_argument: attachment larger than 20 MB");
}

TEST(Attachments, NamesAndPrompts) {
  EXPECT_EQ(SafeAttachmentDir("claude:abc-123"), "claude_abc-123");
  EXPECT_EQ(SafeAttachmentDir("::"), "_3a3a");
  EXPECT_EQ(SafeAttachmentDir("é"), "_c3a9");
  EXPECT_EQ(SafeAttachmentDir(std::string(200, 'a')), std::string(96, 'a'));

  EXPECT_EQ(DisplayName(R"(C:\Users\me\shot 1.png)", "f.png"), "shot 1.png");
  EXPECT_EQ(DisplayName("", "f.png"), "f.png");
  EXPECT_EQ(DisplayName(" . ", "f.png"), "f.png");
  EXPECT_EQ(DisplayName("a\tb\x7f.png", "f.png"), "ab.png");
  EXPECT_EQ(DisplayName("dir/", "f.png"), "dir");
  EXPECT_EQ(DisplayName("/", "f.png"), "f.png");
  EXPECT_EQ(DisplayName("..", "f.png"), "..");
  std::string longName = std::string(253, 'a') + "éé";  // 257 bytes
  std::string cut = DisplayName(longName, "f");
  EXPECT_LT(cut.size(), 256u);
  EXPECT_EQ(cut, std::string(253, 'a') + "é");

  EXPECT_EQ(QuotePath("/a/b.png"), "/a/b.png");
  EXPECT_EQ(QuotePath("/x y/c\".png"), R"("/x y/c\".png")");
  EXPECT_EQ(WithAttachments("  fix this ", {"/a/b.png", "", "/x y/c.png"}), "fix this\n/a/b.png\n\"/x y/c.png\"");
  EXPECT_EQ(WithAttachments("", {"/a.png"}), "/a.png");
}

TEST(Attachments, SaveAndPrune) {
  ScopedTempDir dir;
  const std::string root = dir.Join("attachments");
  const Time now = Time::Date(2025, 3, 14, 9, 15, 2);
  Result<Saved> a = SaveAttachmentFile(root + "/s1", kPNG, ".png", now);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->name.starts_with("20250314T091502Z-")) << a->name;
  EXPECT_EQ(a->name.size(), std::string("20250314T091502Z-01234567.png").size());
  struct stat st{};
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Two files in two folders: one 8 days old alone in its folder, one 6 days
  // old; a file directly in the attachments folder stays.
  Result<Saved> old = SaveAttachmentFile(root + "/s2", kPNG, ".png", now);
  ASSERT_TRUE(old);
  ASSERT_OK(WriteFileAtomic(root + "/top.txt", "x", 0600));
  auto age = [&](const std::string& p, int days) {
    const int64_t t = now.Add(-std::chrono::hours(24 * days)).Unix();
    utimbuf times{.actime = t, .modtime = t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  };
  age(a->path, 6);
  age(old->path, 8);
  age(root + "/top.txt", 30);
  Pruned p = PruneAttachments(root, now);
  ASSERT_OK(p.err);
  EXPECT_EQ(p.removed, 1);
  EXPECT_EQ(::stat((root + "/s2").c_str(), &st), -1);  // emptied folder removed
  EXPECT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(::stat((root + "/top.txt").c_str(), &st), 0);

  // A missing attachments folder is no error.
  Pruned none = PruneAttachments(dir.Join("none"), now);
  EXPECT_OK(none.err);
  EXPECT_EQ(none.removed, 0);
}

}  // namespace
}  // namespace keplo::core::attachments
