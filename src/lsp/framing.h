// Language Server Protocol framing: a block of header lines, an empty line,
// then exactly Content-Length bytes of body. Bodies are opaque bytes here.
//
// A Reader belongs to one reading thread. WriteMessage holds no lock: the
// callers serialise the frames of one server's input themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keplo::lsp {

extern const Error ErrBadFraming;     // "lsp: bad message framing"
extern const Error ErrTooLarge;       // "lsp: message too large"
extern const Error ErrEOF;            // "EOF": the stream ended between frames
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": it ended inside a frame

// The largest body written, and the body limit the manager reads with.
inline constexpr int64_t kMaxMessage = 64 << 20;
// The largest header block, its empty line included.
inline constexpr int64_t kMaxHeader = 4096;

// Reads bytes into buf; returns how many (0 only at the end of the stream)
// or the read error.
using ByteSource = std::function<Result<size_t>(char* buf, size_t len)>;

// A byte source over a descriptor (read(2), retrying interrupts).
ByteSource FdSource(int fd);

class Reader {
 public:
  // Buffers src with buf_size bytes and refuses bodies above max_body.
  Reader(ByteSource src, int64_t max_body = kMaxMessage, size_t buf_size = 64 << 10);

  // The body of the next frame; ErrEOF at a clean end between frames,
  // ErrUnexpectedEOF inside a frame, ErrBadFraming/ErrTooLarge (wrapped with
  // detail) for a frame that cannot be read, or the source's error.
  Result<std::string> Read();

 private:
  // Refills the buffer; 0 at the end of the stream.
  Result<size_t> fill();
  // One line up to and including '\n' (without it at the end of the stream).
  Error readLine(std::string& line, bool& eof);

  ByteSource src_;
  int64_t max_body_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Writes one frame ("Content-Length: N\r\n\r\n" and the body) through one
// call of write; a body above kMaxMessage is refused with ErrTooLarge and
// nothing is written.
Error WriteMessage(const std::function<Error(std::string_view)>& write, std::string_view body);
// The same onto a descriptor.
Error WriteMessage(int fd, std::string_view body);

}  // namespace keplo::lsp
