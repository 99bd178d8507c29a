#include "core/attachments/attachments.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"

namespace keplo::core::attachments {

namespace {

bool hasPrefix(std::string_view b, std::string_view sig) { return b.substr(0, sig.size()) == sig; }

// The bytes a browser's sniffing treats as binary.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string NormalMime(std::string_view mime) {
  std::string m(TrimSpace(mime));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  if (m == "image/jpg" || m == "image/pjpeg") return "image/jpeg";
  return m;
}

std::string_view ExtensionOf(std::string_view m) {
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/gif") return ".gif";
  if (m == "image/webp") return ".webp";
  return "";
}

std::string SniffType(std::string_view b) {
  b = b.substr(0, std::min<size_t>(b.size(), 512));
  using namespace std::string_view_literals;
  if (hasPrefix(b, "\x00\x00\x01\x00"sv) || hasPrefix(b, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (hasPrefix(b, "BM")) return "image/bmp";
  if (hasPrefix(b, "GIF87a") || hasPrefix(b, "GIF89a")) return "image/gif";
  if (hasPrefix(b, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (hasPrefix(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (b.size() >= 14 && hasPrefix(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (hasPrefix(b, "%PDF-")) return "application/pdf";
  if (hasPrefix(b, "PK\x03\x04"sv)) return "application/zip";
  if (hasPrefix(b, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  std::string_view t = b;
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f')) t.remove_prefix(1);
  if (hasPrefix(t, "<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : b) {
    if (binaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Result<Decoded> DecodeImage(std::string_view declared, std::string_view data_b64) {
  const std::string normal = NormalMime(declared);
  if (ExtensionOf(normal).empty()) {
    return Fail(apiError(contract::code::kInvalidArgument,
                         Sprintf("type %q is not an accepted image (png, jpeg, gif, webp)", declared)));
  }
  const std::string tooLarge = Sprintf("attachment larger than %d MB", kMaxBytes / (1024 * 1024));
  // Refused before decoding when even the estimate is too large.
  if (static_cast<int64_t>(data_b64.size()) / 4 * 3 > kMaxBytes + 3) {
    return Fail(apiError(contract::code::kInvalidArgument, tooLarge));
  }
  Result<std::string> bytes = Base64Decode(data_b64, Base64::kStd);
  if (!bytes) return Fail(apiError(contract::code::kInvalidArgument, "dataB64 is not base64"));
  if (bytes->empty()) return Fail(apiError(contract::code::kInvalidArgument, "attachment is empty"));
  if (static_cast<int64_t>(bytes->size()) > kMaxBytes) return Fail(apiError(contract::code::kInvalidArgument, tooLarge));
  std::string sniffed = SniffType(*bytes);
  if (sniffed != normal) {
    return Fail(apiError(contract::code::kInvalidArgument, Sprintf("declared %s but the bytes are %s", normal, sniffed)));
  }
  return Decoded{.bytes = std::move(*bytes), .mime = std::move(sniffed)};
}

std::string SafeAttachmentDir(std::string_view id) {
  std::string out;
  size_t i = 0;
  while (i < id.size() && out.size() < 96) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" for the whole character (an invalid byte counts alone).
    DecodedRune r = DecodeRune(id.substr(i));
    i += std::max<size_t>(r.width, 1);
    out += '_';
  }
  std::string_view trimmed = out;
  while (!trimmed.empty() && trimmed.front() == '_') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '_') trimmed.remove_suffix(1);
  if (!trimmed.empty()) return out;
  std::string_view head = id.substr(0, std::min<size_t>(id.size(), 8));
  return "_" + HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
}

Result<Saved> SaveAttachmentFile(std::string_view folder, std::string_view bytes, std::string_view ext, Time now) {
  if (Result<std::vector<std::string>> made = MkdirAll(folder, 0700); !made) {
    return Fail(apiError(contract::code::kInternal, Sprintf("attachments folder: %v", made.error())));
  }
  Result<std::string> rnd = RandomBytes(4);
  if (!rnd) return Fail(apiError(contract::code::kInternal, Sprintf("random name: %v", rnd.error())));
  const CivilTime c = now.UTC().Civil();
  std::string name = Sprintf("%04d%02d%02dT%02d%02d%02dZ-%s%s", c.year, c.month, c.day, c.hour, c.minute, c.second,
                             HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rnd->data()), 4)),
                             ext);
  std::string full = path::Join(folder, name);
  if (Error err = WriteFileAtomic(full, bytes, 0600)) {
    return Fail(apiError(contract::code::kInternal, Sprintf("save attachment: %v", err)));
  }
  return Saved{.name = std::move(name), .path = std::move(full)};
}

std::string DisplayName(std::string_view given, std::string_view fallback) {
  std::string s(given);
  std::replace(s.begin(), s.end(), '\\', '/');
  // The last path element as Go's path.Base gives it ("dir/" is "dir").
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (size_t slash = s.find_last_of('/'); slash != std::string::npos && s != "/") s = s.substr(slash + 1);
  std::string trimmed(TrimSpace(s));
  std::string out;
  for (char ch : trimmed) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    out += ch;
  }
  if (out.empty() || out == "." || out == "/") return std::string(fallback);
  while (out.size() >= 256) {
    DecodedRune last = DecodeLastRune(out);
    out.resize(out.size() - std::max<size_t>(last.width, 1));
  }
  return out;
}

std::string QuotePath(std::string_view p) {
  bool space = false;
  for (size_t i = 0; i < p.size();) {
    DecodedRune r = DecodeRune(p.substr(i));
    if (IsSpace(r.rune)) {
      space = true;
      break;
    }
    i += std::max<size_t>(r.width, 1);
  }
  if (!space) return std::string(p);
  std::string out = "\"";
  for (char c : p) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string WithAttachments(std::string_view prompt, const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  if (std::string_view t = TrimSpace(prompt); !t.empty()) lines.emplace_back(t);
  for (const std::string& p : paths) {
    if (!p.empty()) lines.push_back(QuotePath(p));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Pruned PruneAttachments(std::string_view folder, Time now) {
  Pruned out;
  const Time cutoff = now.Add(-kKeepFor);
  std::vector<Error> errs;
  auto list = [](const std::string& dir) -> Result<std::vector<std::string>> {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(PathError("open", dir, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string root(folder);
  Result<std::vector<std::string>> top = list(root);
  if (!top) {
    if (IsNotExist(top.error())) return out;
    out.err = top.error();
    return out;
  }
  for (const std::string& name : *top) {
    const std::string dir = path::Join(root, name);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Result<std::vector<std::string>> entries = list(dir);
    if (!entries) {
      errs.push_back(entries.error());
      continue;
    }
    size_t left = entries->size();
    for (const std::string& e : *entries) {
      const std::string file = path::Join(dir, e);
      struct stat fs{};
      if (::lstat(file.c_str(), &fs) != 0 || S_ISDIR(fs.st_mode)) continue;
      const Time mtime = Time::FromUnix(fs.st_mtim.tv_sec, fs.st_mtim.tv_nsec);
      if (!(mtime < cutoff)) continue;
      if (::unlink(file.c_str()) != 0) {
        errs.push_back(PathError("remove", file, errno));
        continue;
      }
      ++out.removed;
      --left;
    }
    if (left == 0) (void)::rmdir(dir.c_str());
  }
  if (!errs.empty()) out.err = Join(errs);
  return out;
}

}  // namespace keplo::core::attachments
