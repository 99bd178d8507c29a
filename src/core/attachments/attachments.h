// Image attachments: images the user pastes or drops into a message box are
// checked (type, size, the bytes' own signature), stored under the data
// folder's "attachments/<owner>/" and named in the prompt by their path. The
// same rules name folders and display names for files that arrive by other
// roads, and append attachment paths to a prompt. Files older than 7 days are
// pruned.
//
// Errors carry the page codes (invalid_argument, internal) through
// pageerr's apiError. Thread-safety: free functions over their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace keplo::core::attachments {

inline constexpr int64_t kMaxBytes = 20 * 1024 * 1024;  // decoded image bytes
inline constexpr Duration kKeepFor = std::chrono::hours(7 * 24);
inline constexpr Duration kPruneEvery = std::chrono::hours(24);

// Trimmed and lower-cased; "image/jpg" and "image/pjpeg" become "image/jpeg".
std::string NormalMime(std::string_view mime);
// ".png", ".jpg", ".gif", ".webp" for the accepted types, else "".
std::string_view ExtensionOf(std::string_view normal_mime);
// The type a browser's content sniffing gives the bytes (the image
// signatures; other bytes are "text/plain; charset=utf-8" or
// "application/octet-stream").
std::string SniffType(std::string_view bytes);

struct Decoded {
  std::string bytes;
  std::string mime;  // the detected type
};
// Checks the declared type, decodes standard base64 and checks size and
// signature; every refusal is invalid_argument with the page's sentence.
Result<Decoded> DecodeImage(std::string_view declared, std::string_view data_b64);

// The owner's folder name: ASCII letters, digits, "-" and "_" kept, anything
// else one "_", at most 96 bytes; when only "_" remain, "_" and the id's first
// 8 bytes in hex.
std::string SafeAttachmentDir(std::string_view owner_id);

struct Saved {
  std::string name;  // the stored file name
  std::string path;  // its full path
};
// Stores bytes in folder (made 0700) as "<UTC yyyymmddThhmmssZ>-<8 hex>.<ext>",
// mode 0600, atomically; failures are internal.
Result<Saved> SaveAttachmentFile(std::string_view folder, std::string_view bytes, std::string_view ext, Time now);

// The last path element of the given name (backslashes count as slashes),
// trimmed, without control characters, below 256 bytes; the fallback when
// nothing usable is left.
std::string DisplayName(std::string_view given, std::string_view fallback);
// A path with white space in double quotes (inner quotes escaped).
std::string QuotePath(std::string_view path);
// The trimmed prompt, then each path quoted, one per line; empty parts left out.
std::string WithAttachments(std::string_view prompt, const std::vector<std::string>& paths);

struct Pruned {
  int removed = 0;
  Error err;  // every failure, joined
};
// Deletes files older than 7 days in the owner folders of `folder` and the
// folders left empty; files directly in `folder` stay. A missing folder
// removes nothing.
Pruned PruneAttachments(std::string_view folder, Time now);

}  // namespace keplo::core::attachments
