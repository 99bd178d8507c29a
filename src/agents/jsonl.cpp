#include "agents/jsonl.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <simdjson.h>
#include <span>

#include "base/files.h"
#include "base/syserr.h"
#include "base/text.h"
#include "json/scan.h"

namespace keplo::agents {

KEPLO_SENTINEL(ErrEOF, "EOF");
KEPLO_SENTINEL(ErrBufferFull, "bufio: buffer full");

static_assert(kLinePadding == simdjson::SIMDJSON_PADDING);

namespace {

constexpr size_t kScanBuffer = 65536;
constexpr size_t kMinBuffer = 16;
// Lines up to this size are validated by simdjson; longer ones by the plain
// grammar check, which needs no memory beyond the line (simdjson's parser
// needs several times the line's size).
constexpr size_t kSimdjsonMaxLine = 1u << 20;


// Each invalid UTF-8 byte replaced by U+FFFD.
void replaceInvalid(std::string_view s, PaddedBuffer& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size()) {
      DecodedRune r = DecodeRune(s.substr(j));
      if (r.rune == kRuneError && r.width == 1) break;
      j += r.width;
    }
    out.append(s.substr(i, j - i));
    if (j < s.size()) {
      out.append("\xEF\xBF\xBD");
      ++j;
    }
    i = j;
  }
}

}  // namespace

void PaddedBuffer::append(std::string_view s) {
  const size_t need = size_ + s.size() + kLinePadding;
  if (need > alloc_) {
    size_t grow = std::max(need, alloc_ + alloc_ / 2);
    auto next = std::make_unique_for_overwrite<char[]>(grow);
    if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
    // The padding is read by parsers, never interpreted; zero it once.
    std::memset(next.get() + size_, 0, grow - size_);
    data_ = std::move(next);
    alloc_ = grow;
  }
  if (!s.empty()) std::memcpy(data_.get() + size_, s.data(), s.size());
  size_ += s.size();
}

BufferedReader::BufferedReader(int fd, int64_t offset, size_t buffer_size)
    : fd_(fd), offset_(offset), size_(std::max(buffer_size, kMinBuffer)) {
  buf_ = std::make_unique<char[]>(size_ + kLinePadding);
}

void BufferedReader::fill() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= size_) return;
  Result<size_t> n = ReadAt(fd_, std::span<char>(buf_.get() + w_, size_ - w_), offset_);
  if (!n) {
    err_ = n.error();
  } else if (*n == 0) {
    err_ = ErrEOF;
  } else {
    w_ += *n;
    offset_ += static_cast<int64_t>(*n);
  }
}

BufferedReader::Slice BufferedReader::ReadSlice(char delim) {
  size_t searched = 0;
  while (true) {
    const char* start = buf_.get() + r_;
    if (const void* p = std::memchr(start + searched, delim, w_ - r_ - searched)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(p) - start) + 1;
      r_ += len;
      return {{std::string_view(start, len), size_ + kLinePadding - (r_ - len)}, Error()};
    }
    if (err_) {
      std::string_view rest(start, w_ - r_);
      const size_t cap = size_ + kLinePadding - r_;
      r_ = w_;
      Error e = err_;
      err_ = Error();
      return {{rest, cap}, e};
    }
    if (w_ - r_ >= size_) {
      std::string_view all(start, w_ - r_);
      r_ = w_;
      return {{all, size_ + kLinePadding}, ErrBufferFull};
    }
    searched = w_ - r_;
    fill();
  }
}

TranscriptLine ReadTranscriptLine(BufferedReader& r) {
  TranscriptLine out;
  PaddedBuffer& acc = r.line_;
  acc.clear();
  bool gathering = false;  // the line spans pieces and lives in acc
  while (true) {
    BufferedReader::Slice s = r.ReadSlice('\n');
    const std::string_view piece = s.bytes.text;
    out.consumed += static_cast<int64_t>(piece.size());
    if (!out.too_long) {
      if (acc.size() + piece.size() > kMaxTranscriptLine) {
        out.too_long = true;
        acc.clear();
        out.line = {};
      } else if (!gathering && !Is(s.err, ErrBufferFull)) {
        out.line = s.bytes;  // the whole line is in the reader's buffer
      } else {
        acc.append(piece);
        gathering = true;
        out.line = acc.bytes();
      }
    }
    if (Is(s.err, ErrBufferFull)) continue;
    if (s.err) {
      out.err = s.err;
      return out;
    }
    std::string_view& t = out.line.text;
    if (t.ends_with('\n')) t.remove_suffix(1);
    if (t.ends_with('\r')) t.remove_suffix(1);
    return out;
  }
}

JSONLScan ScanJSONL(const std::string& path, const JSONLVisitor& visit) {
  JSONLScan res;
  // A transcript is someone else's file: never block on a FIFO in its place.
  Result<UniqueFd> fd = OpenRegular(path);
  if (!fd) {
    res.err = fd.error();
    return res;
  }
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  BufferedReader reader(fd->get(), 0, kScanBuffer);
  PaddedBuffer acc;    // a line that spans buffer pieces
  PaddedBuffer fixed;  // a line with invalid UTF-8 bytes replaced
  simdjson::dom::parser parser(kSimdjsonMaxLine);
  int64_t number = 0;

  auto warn = [&](std::string_view reason) { res.warnings.push_back({path, number, std::string(reason)}); };

  while (true) {
    acc.clear();
    bool gathering = false, too_long = false, any = false;
    LineBytes line;
    Error err;
    // Gather one line; its bytes exclude the line feed. One byte over the
    // cap is allowed while gathering, for a carriage return before the LF.
    while (true) {
      BufferedReader::Slice s = reader.ReadSlice('\n');
      std::string_view piece = s.bytes.text;
      any = any || !piece.empty();
      if (!s.err) piece.remove_suffix(1);
      if (!too_long) {
        if (acc.size() + piece.size() > kMaxJSONLLine + 1) {
          too_long = true;
          acc.clear();
        } else if (!gathering && !Is(s.err, ErrBufferFull)) {
          line = {piece, s.bytes.capacity};
        } else {
          acc.append(piece);
          gathering = true;
          line = acc.bytes();
        }
      }
      if (Is(s.err, ErrBufferFull)) continue;
      err = s.err;
      if (!err) any = true;  // a line feed ends a line, blank or not
      break;
    }
    if (any) {
      ++number;
      std::string_view text = line.text;
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (too_long || text.size() > kMaxJSONLLine) {
        warn(kReasonTooLong);
      } else if (TrimSpace(text).empty()) {
        // blank: skipped silently
      } else {
        bool ok = false;
        if (text.size() <= kSimdjsonMaxLine) {
          simdjson::dom::element doc;
          ok = parser.parse(text.data(), text.size(), false).get(doc) == simdjson::SUCCESS;
        }
        LineBytes visit_line{text, line.capacity};
        if (!ok && json::Valid(text)) {
          ok = true;
          // The parser is stricter than the grammar (invalid UTF-8 in
          // strings, huge numbers, deep nesting); such lines are good JSON.
          if (!ValidUTF8(text)) {
            replaceInvalid(text, fixed);
            visit_line = fixed.bytes();
          }
        }
        if (ok) {
          visit(number, visit_line);
        } else {
          warn(kReasonInvalidJSON);
        }
      }
    }
    if (Is(err, ErrEOF)) return res;
    if (err) {
      const int e = ErrnoOf(err);
      res.err = e != 0 ? PathError("read", path, e) : Errorf("read %s: %w", path, err);
      return res;
    }
  }
}

}  // namespace keplo::agents
