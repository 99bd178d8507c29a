// Image attachments as the hub stores them: the check of an image the page
// sends (declared type, base64 text, size, the type its bytes show), its
// atomic save under a fresh time-and-random file name, and the name shown
// for it.
//
// Thread-safety: pure functions and file writes; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace keplo::core::tasks {

// Decoded images larger than this are refused (20 MiB).
inline constexpr size_t kMaxImageBytes = 20u << 20;

// A type text trimmed and lower-cased; "image/jpg" and "image/pjpeg" read
// "image/jpeg".
std::string normalMime(std::string_view mime);
// The file extension of an accepted image type (".png", ".jpg", ".gif",
// ".webp"); empty for any other type.
std::string_view imageExt(std::string_view mime);
// The type the bytes show, by the browsers' content sniffing of images
// (PNG, JPEG, GIF, WebP, BMP, ICO); other bytes read "text/plain;
// charset=utf-8" when they hold no binary byte, else
// "application/octet-stream".
std::string sniffType(std::string_view bytes);

struct DecodedImage {
  std::string bytes;
  std::string mime;  // the detected type
};
// Checks and decodes an image: invalid_argument "type %q is not an accepted
// image (png, jpeg, gif, webp)", "dataB64 is not base64", "attachment is
// empty", "attachment larger than 20 MB", "declared %s but the bytes are %s".
Result<DecodedImage> decodeImage(std::string_view declared, std::string_view data_b64);

// Writes path atomically: a ".attachment-*.tmp" file beside it with mode
// 0600, flushed, then renamed over path; removed on any failure.
Error writeAttachment(const std::string& path, std::string_view bytes);

struct SavedFile {
  std::string name;  // e.g. 20250314T091502Z-1a2b3c4d.png
  std::string path;
};
// Saves bytes in dir (made with mode 0700) under a fresh name made of now
// (UTC), 8 random hexadecimal digits and ext; internal "attachments folder:
// %v", "random name: %v", "save attachment: %v".
Result<SavedFile> saveAttachmentFile(const std::string& dir, std::string_view bytes, std::string_view ext, Time now);

// The last path element of a given name (backslashes read as slashes),
// trimmed, without control characters, shorter than 256 bytes; fallback when
// nothing usable remains.
std::string displayName(std::string_view given, std::string_view fallback);

}  // namespace keplo::core::tasks
