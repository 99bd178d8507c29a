#include "agents/claude/previewimage.h"

#include <sodium.h>

#include <optional>

#include "agents/claude/adapter.h"
#include "agents/filelookup.h"
#include "agents/previewcache.h"
#include "base/files.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

// The shapes read from the lines (Go's decoding rules, see json/codec.h).
struct imageMessage {
  json::RawJson content;
};
KEPLO_RECORD(imageMessage, (), (content));
struct imageAttachment {
  json::RawJson prompt;
};
KEPLO_RECORD(imageAttachment, (), (prompt));
struct imageLine {
  std::string uuid;
  std::optional<imageMessage> message;
  std::optional<imageAttachment> attachment;
};
KEPLO_RECORD(imageLine, (), (uuid, message, attachment));
struct imageSource {
  std::string type;
  std::string data;
};
KEPLO_RECORD(imageSource, (), (type, data));
struct imageBlock {
  std::string type;
  std::optional<imageSource> source;
};
KEPLO_RECORD(imageBlock, (), (type, source));

KEPLO_RECORD_CODEC(imageMessage)
KEPLO_RECORD_CODEC(imageAttachment)
KEPLO_RECORD_CODEC(imageLine)
KEPLO_RECORD_CODEC(imageSource)
KEPLO_RECORD_CODEC(imageBlock)

namespace {

constexpr int64_t kWindows[] = {4 << 20, 32 << 20};

Error tooLarge(int64_t limit) { return Errorf("%w: over %d bytes", ErrImageTooLarge, limit); }

}  // namespace

std::string sniffImage(std::string_view d) {
  if (d.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (d.size() >= 14 && d.starts_with("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

Result<PreviewImage> previewImageOf(const std::string& path, std::string_view ref, int index, int64_t limit) {
  if (!SafeID(ref) || index < 0 || path.empty()) return Fail(ErrSessionFilesNotFound);
  Result<FileInfo> fi = Stat(path);
  if (!fi) return Fail(ErrSessionFilesNotFound);
  const std::string prefix = "\"uuid\":\"" + std::string(ref) + "\"";
  std::optional<imageBlock> kept;
  auto finder = [&](std::string_view line) {
    if (kept || line.find(prefix) == std::string_view::npos) return;
    Result<imageLine> l = json::FromJson<imageLine>(line);
    if (!l || l->uuid != ref) return;
    const json::RawJson* content = nullptr;
    if (l->message) {
      content = &l->message->content;
    } else if (l->attachment) {
      content = &l->attachment->prompt;
    } else {
      return;
    }
    Result<json::List<imageBlock>> blocks = json::FromJson<json::List<imageBlock>>(content->text());
    if (!blocks) return;
    int n = 0;
    for (imageBlock& b : blocks->mutable_items()) {
      if (b.type != "image") continue;
      if (n == index) {
        kept = std::move(b);
        return;
      }
      ++n;
    }
  };
  for (int64_t window : {kWindows[0], kWindows[1], fi->size}) {
    agents::TailRead r = agents::tailJSONL(path, window, finder);
    if (r.err) return Fail(ErrSessionFilesNotFound);
    if (kept || r.whole) break;
  }
  if (!kept || !kept->source || kept->source->type != "base64") return Fail(ErrSessionFilesNotFound);
  const std::string& data = kept->source->data;
  // Refused by the length alone, before anything is allocated for it.
  const int64_t most = static_cast<int64_t>(data.size() / 4) * 3;
  if (most - limit > 3) return Fail(tooLarge(limit));
  std::string bytes(data.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), data.data(), data.size(),
                          "\r\n", &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Fail(ErrSessionFilesNotFound);
  }
  bytes.resize(n);
  if (static_cast<int64_t>(bytes.size()) > limit) return Fail(tooLarge(limit));
  std::string mime = sniffImage(bytes);
  if (mime.empty()) return Fail(ErrSessionFilesNotFound);
  return PreviewImage{std::move(mime), std::move(bytes)};
}

Result<PreviewImage> Adapter::PreviewImage(const KnownSession& s, std::string_view message_id, int index,
                                           int64_t size_limit) const {
  return previewImageOf(transcript(s), message_id, index, size_limit);
}

}  // namespace keplo::agents::claude
