#include "agents/previewcache.h"

#include <fcntl.h>

#include <algorithm>
#include <span>

#include "agents/jsonl.h"
#include "base/files.h"
#include "base/syserr.h"

namespace keplo::agents {

KEPLO_SENTINEL(ErrTailLineTooLong, "bufio.Scanner: token too long");

namespace {

constexpr int64_t kFirstTail = 256 << 10;
constexpr int64_t kLastTail = 4 << 20;
constexpr int64_t kRegrow = 4 << 20;          // growth beyond which a fresh tail is read
constexpr size_t kAppendedRead = 5 << 20;      // the most one appended read takes
constexpr size_t kScanStep = 64 << 10;         // steps over a line longer than kAppendedRead
constexpr size_t kTailBuffer = 64 << 10;
constexpr int kMaxFiles = 64;
constexpr int64_t kBudget = 32 << 20;
constexpr size_t kTrimAbove = 2000;
constexpr int kTrimTo = 1000;

// Reads up to n bytes at offset into a new string.
Result<std::string> readChunk(int fd, int64_t offset, size_t n) {
  std::string buf(n, '\0');
  auto got = ReadAt(fd, std::span<char>(buf.data(), buf.size()), offset);
  if (!got) return Fail(got.error());
  buf.resize(*got);
  return buf;
}

}  // namespace

TailRead tailJSONLAt(const std::string& path, int64_t tail,
                     const std::function<void(std::string_view line, int64_t offset)>& line) {
  TailRead out;
  if (path.empty()) return out;
  auto info = Stat(path);
  if (!info) {
    if (!IsNotExist(info.error())) out.err = info.error();
    return out;
  }
  if (info->IsDir()) return out;
  auto fd = OpenRegular(path);
  if (!fd) {
    if (!IsNotExist(fd.error())) out.err = fd.error();
    return out;
  }
  auto now = Fstat(fd->get());
  if (!now) {
    out.err = now.error();
    return out;
  }
  const int64_t size = now->size;
  const int64_t start = std::max<int64_t>(0, size - tail);
  const size_t max_line = std::max<size_t>(kTailBuffer, static_cast<size_t>(std::max<int64_t>(tail, 0)) + 2);
  BufferedReader reader(fd->get(), start, kTailBuffer);
  std::string acc;
  bool first = true;
  int64_t offset = start;
  for (;;) {
    BufferedReader::Slice s = reader.ReadSlice('\n');
    std::string_view piece = s.bytes.text;
    if (Is(s.err, ErrBufferFull)) {
      if (acc.size() + piece.size() > max_line) {
        out.err = ErrTailLineTooLong;
        break;
      }
      acc.append(piece);
      continue;
    }
    if (!acc.empty()) {
      acc.append(piece);
      piece = acc;
    }
    if (piece.size() > max_line) {
      out.err = ErrTailLineTooLong;
      break;
    }
    if (!piece.empty()) {
      const int64_t at = offset;
      offset += static_cast<int64_t>(piece.size());
      const bool drop = first && start > 0;
      first = false;
      if (!drop) {
        std::string_view l = piece;
        if (l.ends_with('\n')) l.remove_suffix(1);
        if (l.ends_with('\r')) l.remove_suffix(1);
        if (!l.empty()) line(l, at);
      }
    }
    acc.clear();
    if (s.err) {
      if (!Is(s.err, ErrEOF)) out.err = s.err;
      break;
    }
  }
  out.whole = size <= tail;
  return out;
}

TailRead tailJSONL(const std::string& path, int64_t tail, const std::function<void(std::string_view line)>& line) {
  return tailJSONLAt(path, tail, [&](std::string_view l, int64_t) { line(l); });
}

Result<std::vector<PreviewEntry>> ReadPreview(const std::string& path, int n, const PreviewLineParser& parser) {
  for (int64_t t = kFirstTail;; t *= 4) {
    PreviewLog log;
    TailRead r = tailJSONLAt(path, t, [&](std::string_view line, int64_t offset) {
      log.notePos(0);
      parser(line, log);
      log.notePos(offset + 1);
    });
    if (r.err) return Fail(r.err);
    if (r.whole || (n > 0 && log.size() >= static_cast<size_t>(n)) || n <= 0 || t >= kLastTail) return log.Last(n);
  }
}

// Holds one path's lock for a scope: registered under the cache's mu_, then
// locked without it; released in the reverse order.
class PreviewCache::pathGuard {
 public:
  pathGuard(PreviewCache& c, const std::string& path) : c_(c), path_(path) {
    {
      std::lock_guard lock(c_.mu_);
      auto& slot = c_.locks_[path_];
      if (!slot) slot = std::make_shared<pathLock>();
      slot->refs++;
      lock_ = slot;
    }
    lock_->mu.lock();
  }
  ~pathGuard() {
    lock_->mu.unlock();
    std::lock_guard lock(c_.mu_);
    if (--lock_->refs == 0) c_.locks_.erase(path_);
  }
  pathGuard(const pathGuard&) = delete;
  pathGuard& operator=(const pathGuard&) = delete;

 private:
  PreviewCache& c_;
  const std::string& path_;
  std::shared_ptr<pathLock> lock_;
};

Error PreviewCache::readFrom(const std::string& path, int64_t o, cachedPreview& rec, const PreviewLineParser& parser) {
  auto fd = OpenRegular(path);
  if (!fd) return fd.error();
  auto info = Fstat(fd->get());
  if (!info) return info.error();
  for (;;) {
    // Bounded by what the file holds now, so a small append costs a small read.
    const int64_t left = std::max<int64_t>(0, info->size - o);
    auto data = readChunk(fd->get(), o, static_cast<size_t>(std::min<int64_t>(left, kAppendedRead)));
    if (!data) return data.error();
    size_t last_lf = data->rfind('\n');
    if (last_lf == std::string::npos) {
      if (o == 0) rec.whole = true;
      rec.offset = o;
      if (data->size() < kAppendedRead) return {};  // nothing complete has arrived yet
      // One line longer than a whole read: skip it without holding it.
      int64_t pos = o + static_cast<int64_t>(data->size());
      data->clear();
      data->shrink_to_fit();
      for (;;) {
        auto chunk = readChunk(fd->get(), pos, kScanStep);
        if (!chunk) return chunk.error();
        if (chunk->empty()) return {};  // the file ends first: read again next time
        size_t lf = chunk->find('\n');
        if (lf != std::string::npos) {
          o = pos + static_cast<int64_t>(lf) + 1;
          rec.offset = o;
          break;
        }
        pos += static_cast<int64_t>(chunk->size());
      }
      continue;
    }
    std::string_view used = std::string_view(*data).substr(0, last_lf + 1);
    bool drop_first = false;
    if (o > 0 && rec.offset == 0 && !rec.whole) {
      auto before = readChunk(fd->get(), o - 1, 1);
      drop_first = !before || *before != "\n";
    }
    size_t start = 0;
    bool first = true;
    while (start < used.size()) {
      size_t lf = used.find('\n', start);
      std::string_view line = used.substr(start, lf - start);
      while (line.ends_with('\r')) line.remove_suffix(1);
      const int64_t at = o + static_cast<int64_t>(start);
      start = lf + 1;
      if ((first && drop_first) || line.empty()) {
        first = false;
        continue;
      }
      first = false;
      rec.log.notePos(0);
      parser(line, rec.log);
      parsed_.fetch_add(1, std::memory_order_relaxed);
      rec.log.notePos(at + 1);
    }
    if (o == 0) rec.whole = true;
    rec.offset = o + static_cast<int64_t>(used.size());
    return {};
  }
}

Result<std::vector<PreviewEntry>> PreviewCache::Read(const std::string& path, int n, const PreviewLineParser& parser) {
  if (path.empty()) return std::vector<PreviewEntry>{};
  auto info = Stat(path);
  if (!info) {
    if (IsNotExist(info.error())) return std::vector<PreviewEntry>{};
    return Fail(info.error());
  }
  const int64_t size = info->size;
  pathGuard guard(*this, path);

  std::shared_ptr<cachedPreview> rec;
  {
    std::lock_guard lock(mu_);
    if (auto* found = files_.get(path)) rec = *found;
  }
  const auto want = static_cast<size_t>(std::max(n, 0));
  if (rec && (size < rec->offset || (!rec->whole && !rec->maxed && rec->log.size() < want))) rec.reset();

  std::shared_ptr<cachedPreview> use, old;
  if (rec && size - rec->offset > kRegrow) {
    old = rec;
  } else {
    use = rec;
  }
  bool appended = use != nullptr;
  if (!use) {
    std::shared_ptr<cachedPreview> fresh;
    int64_t t = kFirstTail;
    for (;;) {
      fresh = std::make_shared<cachedPreview>();
      if (Error err = readFrom(path, std::max<int64_t>(size - t, 0), *fresh, parser)) return Fail(err);
      if (!fresh->whole && fresh->log.size() < want && t < kLastTail) {
        t *= 4;
        continue;
      }
      break;
    }
    fresh->maxed = !fresh->whole && t >= kLastTail;
    if (!old || fresh->whole || fresh->log.size() >= want) {
      std::lock_guard lock(mu_);
      files_.put(path, fresh, kMaxFiles);
      use = fresh;
    } else {
      use = old;
      appended = true;
    }
  }
  if (appended && size > use->offset) {
    if (Error err = readFrom(path, use->offset, *use, parser)) {
      std::lock_guard lock(mu_);
      files_.del(path);
      return Fail(err);
    }
  }
  if (use->log.size() > kTrimAbove) {
    use->log.trim(kTrimTo);
    use->maxed = true;
  }
  {
    std::lock_guard lock(mu_);
    files_.setCost(path, use->cost(), kBudget);
  }
  return use->log.Last(n);
}

size_t PreviewCache::Reset() {
  std::lock_guard lock(mu_);
  return files_.reset();
}

}  // namespace keplo::agents
