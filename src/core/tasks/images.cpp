#include "core/tasks/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/contract/errors.h"

namespace keplo::core::tasks {

namespace {

Error invalid(std::string detail) { return contract::Coded(contract::code::kInvalidArgument, std::move(detail)); }
Error internal(std::string detail) { return contract::Coded(contract::code::kInternal, std::move(detail)); }

bool startsWith(std::string_view b, std::string_view p) { return b.substr(0, p.size()) == p; }

}  // namespace

std::string normalMime(std::string_view mime) {
  std::string m = ToLowerASCII(TrimSpace(mime));
  if (m == "image/jpg" || m == "image/pjpeg") return "image/jpeg";
  return m;
}

std::string_view imageExt(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  return {};
}

std::string sniffType(std::string_view b) {
  using namespace std::string_view_literals;
  if (startsWith(b, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (startsWith(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return "image/gif";
  if (b.size() >= 14 && startsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (startsWith(b, "BM")) return "image/bmp";
  if (startsWith(b, "\x00\x00\x01\x00"sv) || startsWith(b, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  for (unsigned char c : b.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

Result<DecodedImage> decodeImage(std::string_view declared, std::string_view data_b64) {
  const std::string mime = normalMime(declared);
  if (imageExt(mime).empty()) {
    return Fail(invalid(Sprintf("type %q is not an accepted image (png, jpeg, gif, webp)", declared)));
  }
  // Refused before decoding when even the estimate is too large.
  if (data_b64.size() / 4 * 3 > kMaxImageBytes + 3) {
    return Fail(invalid(Sprintf("attachment larger than %d MB", 20)));
  }
  Result<std::string> bytes = Base64Decode(data_b64, Base64::kStd);
  if (!bytes) return Fail(invalid("dataB64 is not base64"));
  if (bytes->empty()) return Fail(invalid("attachment is empty"));
  if (bytes->size() > kMaxImageBytes) return Fail(invalid(Sprintf("attachment larger than %d MB", 20)));
  std::string got = sniffType(*bytes);
  if (got != mime) return Fail(invalid(Sprintf("declared %s but the bytes are %s", mime, got)));
  return DecodedImage{.bytes = std::move(*bytes), .mime = std::move(got)};
}

Error writeAttachment(const std::string& path, std::string_view bytes) {
  std::string dir = path::Dir(path);
  std::string tmpl = path::Join(dir, ".attachment-XXXXXX.tmp");
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return PathError("open", tmpl, errno);
  UniqueFd f(fd);
  auto fail = [&](Error err) {
    ::unlink(tmpl.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(PathError("chmod", tmpl, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("write", tmpl, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(PathError("sync", tmpl, errno));
  if (::close(f.release()) != 0) return fail(PathError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(LinkError("rename", tmpl, path, errno));
  return {};
}

Result<SavedFile> saveAttachmentFile(const std::string& dir, std::string_view bytes, std::string_view ext, Time now) {
  if (Result<std::vector<std::string>> made = MkdirAll(dir, 0700); !made) {
    return Fail(internal(Sprintf("attachments folder: %v", made.error())));
  }
  Result<std::string> rnd = RandomBytes(4);
  if (!rnd) return Fail(internal(Sprintf("random name: %v", rnd.error())));
  CivilTime c = now.UTC().Civil();
  std::string name = Sprintf("%04d%02d%02dT%02d%02d%02dZ-%s%s", c.year, c.month, c.day, c.hour, c.minute, c.second,
                             HexEncode(*rnd), ext);
  std::string path = path::Join(dir, name);
  if (Error err = writeAttachment(path, bytes)) return Fail(internal(Sprintf("save attachment: %v", err)));
  return SavedFile{.name = std::move(name), .path = std::move(path)};
}

std::string displayName(std::string_view given, std::string_view fallback) {
  std::string s(given);
  for (char& ch : s) {
    if (ch == '\\') ch = '/';
  }
  // The last path element; a trailing slash leaves nothing usable.
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  std::string trimmed(TrimSpace(s));
  std::string out;
  for (unsigned char ch : trimmed) {
    if (ch < 0x20 || ch == 0x7F) continue;
    out.push_back(static_cast<char>(ch));
  }
  if (out.empty() || out == "." || out == "/") return std::string(fallback);
  while (out.size() >= 256) {
    DecodedRune last = DecodeLastRune(out);
    out.resize(out.size() - (last.width ? last.width : 1));
  }
  return out;
}

}  // namespace keplo::core::tasks
