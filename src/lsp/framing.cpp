#include "lsp/framing.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/syserr.h"
#include "base/text.h"

namespace keplo::lsp {

KEPLO_SENTINEL(ErrBadFraming, "lsp: bad message framing");
KEPLO_SENTINEL(ErrTooLarge, "lsp: message too large");
KEPLO_SENTINEL(ErrEOF, "EOF");
KEPLO_SENTINEL(ErrUnexpectedEOF, "unexpected EOF");

ByteSource FdSource(int fd) {
  return [fd](char* buf, size_t len) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(SyscallError("read", errno));
    }
  };
}

Reader::Reader(ByteSource src, int64_t max_body, size_t buf_size)
    : src_(std::move(src)), max_body_(max_body), buf_(buf_size == 0 ? 1 : buf_size, '\0') {}

Result<size_t> Reader::fill() {
  auto n = src_(buf_.data(), buf_.size());
  if (!n) return n;
  pos_ = 0;
  end_ = *n;
  return *n;
}

Error Reader::readLine(std::string& line, bool& eof) {
  line.clear();
  eof = false;
  for (;;) {
    if (pos_ == end_) {
      auto n = fill();
      if (!n) return n.error();
      if (*n == 0) {
        eof = true;
        return {};
      }
    }
    std::string_view avail(buf_.data() + pos_, end_ - pos_);
    size_t nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      line.append(avail.substr(0, nl + 1));
      pos_ += nl + 1;
      return {};
    }
    line.append(avail);
    pos_ = end_;
    // A line longer than the header limit is refused by the caller's count;
    // stop collecting it here so a stream without line feeds cannot grow it.
    if (static_cast<int64_t>(line.size()) > kMaxHeader) return {};
  }
}

Result<std::string> Reader::Read() {
  int64_t header_bytes = 0;
  int64_t length = -1;
  bool nothing_read = true;
  std::string line;
  for (;;) {
    bool eof = false;
    if (Error err = readLine(line, eof)) return Fail(err);
    if (eof) {
      if (nothing_read && line.empty()) return Fail(ErrEOF);
      return Fail(ErrUnexpectedEOF);
    }
    header_bytes += static_cast<int64_t>(line.size());
    if (header_bytes > kMaxHeader) {
      return Fail(Errorf("%w: header block longer than %d bytes", ErrBadFraming, kMaxHeader));
    }
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return Fail(Errorf("%w: header line without a colon", ErrBadFraming));
    if (EqualFold(TrimSpace(l.substr(0, colon)), "Content-Length")) {
      std::string_view v = TrimSpace(l.substr(colon + 1));
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) {
        return Fail(Errorf("%w: bad Content-Length", ErrBadFraming));
      }
      length = n;
    }
    nothing_read = false;
  }
  if (length < 0) return Fail(Errorf("%w: no Content-Length", ErrBadFraming));
  if (length > max_body_) return Fail(Errorf("%w: %d bytes", ErrTooLarge, length));
  std::string body(static_cast<size_t>(length), '\0');
  size_t have = std::min(end_ - pos_, body.size());
  body.replace(0, have, buf_.data() + pos_, have);
  pos_ += have;
  while (have < body.size()) {
    auto n = src_(body.data() + have, body.size() - have);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrUnexpectedEOF);
    have += *n;
  }
  return body;
}

Error WriteMessage(const std::function<Error(std::string_view)>& write, std::string_view body) {
  if (static_cast<int64_t>(body.size()) > kMaxMessage) {
    return Errorf("%w: %d bytes", ErrTooLarge, static_cast<int64_t>(body.size()));
  }
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.append(body);
  return write(frame);
}

Error WriteMessage(int fd, std::string_view body) {
  return WriteMessage([fd](std::string_view b) { return WriteAll(fd, b); }, body);
}

}  // namespace keplo::lsp
