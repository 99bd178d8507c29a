// Images pasted into prompts, read back for the preview: the n-th image
// block of the transcript line with a given uuid, found near the end of the
// session transcript (windows of 4 MiB, 32 MiB, then the whole file), its
// base64 data decoded and its type sniffed (PNG, JPEG, GIF, WebP only).
// Nothing is copied out or cached: each request reads the file again.
//
// Thread-safety: pure functions; concurrent calls each read the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/preview.h"
#include "base/error.h"

namespace keplo::agents::claude {

// The MIME type of image bytes by their signature: "image/png",
// "image/jpeg", "image/gif" or "image/webp"; "" for anything else.
std::string sniffImage(std::string_view data);

// The index-th image (from 0) of the line whose "uuid" is ref in the
// transcript at path, at most limit bytes once decoded. Every failure but
// the size is ErrSessionFilesNotFound; an image over the limit gives
// "image too large: over <limit> bytes" (Is ErrImageTooLarge).
Result<PreviewImage> previewImageOf(const std::string& path, std::string_view ref, int index, int64_t limit);

}  // namespace keplo::agents::claude
