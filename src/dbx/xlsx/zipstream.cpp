#include "dbx/xlsx/zipstream.h"

#include <zlib.h>

#include <array>
#include <utility>

namespace keplo::dbx::xlsx {

namespace {

constexpr size_t kZipBuffer = 4096;
constexpr uint16_t kFlagDescriptor = 0x0008;  // sizes and CRC follow the data
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersion20 = 20;  // deflate
constexpr uint16_t kVersion45 = 45;  // ZIP64
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigDescriptor = 0x08074b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd64 = 0x06064b50;
constexpr uint32_t kSigLocator64 = 0x07064b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint16_t kTagZip64 = 0x0001;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

}  // namespace

// The raw deflate stream of the open entry, reset for each entry.
struct ZipStream::Deflater {
  z_stream s{};
  bool ready = false;
  std::array<unsigned char, 32 * 1024> out{};
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
};

ZipStream::ZipStream(Output out, uint64_t zip64_limit)
    : out_(std::move(out)), limit_(zip64_limit), z_(std::make_unique<Deflater>()) {
  buf_.reserve(kZipBuffer);
  // Raw deflate (negative window bits): ZIP keeps its own CRC and sizes.
  if (deflateInit2(&z_->s, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = Error::New("zip: cannot start the compressor");
  } else {
    z_->ready = true;
  }
}

ZipStream::~ZipStream() = default;

void ZipStream::put(std::string_view data) {
  offset_ += data.size();
  if (err_) return;
  while (!data.empty()) {
    if (buf_.empty() && data.size() >= kZipBuffer) {
      // Nothing waits: large pieces go straight through.
      err_ = out_(data);
      return;
    }
    size_t n = std::min(kZipBuffer - buf_.size(), data.size());
    buf_.append(data.data(), n);
    data.remove_prefix(n);
    if (buf_.size() == kZipBuffer && flush()) return;
  }
}

Error ZipStream::flush() {
  if (err_ || buf_.empty()) return err_;
  err_ = out_(buf_);
  buf_.clear();
  return err_;
}

void ZipStream::put16(uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  put(std::string_view(b, 2));
}

void ZipStream::put32(uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  put(std::string_view(b, 4));
}

void ZipStream::put64(uint64_t v) {
  put32(static_cast<uint32_t>(v));
  put32(static_cast<uint32_t>(v >> 32));
}

Error ZipStream::Create(std::string_view name) {
  if (closed_) return Error::New("zip: archive closed");
  if (Error e = endEntry()) return e;
  if (name.size() > kMax16) return err_ = Error::New("zip: entry name too long");
  Entry e;
  e.name = std::string(name);
  e.offset = offset_;
  entries_.push_back(std::move(e));
  open_ = true;
  if (deflateReset(&z_->s) != Z_OK) return err_ = Error::New("zip: cannot reset the compressor");
  put32(kSigLocal);
  put16(kVersion20);
  put16(kFlagDescriptor);
  put16(kMethodDeflate);
  put16(0);  // time
  put16(0);  // date
  put32(0);  // CRC, sizes: in the data descriptor
  put32(0);
  put32(0);
  put16(static_cast<uint16_t>(name.size()));
  put16(0);  // no extra field
  put(name);
  return err_;
}

Error ZipStream::deflate(std::string_view data, int flush_mode) {
  z_stream& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  Entry& e = entries_.back();
  for (;;) {
    s.next_out = z_->out.data();
    s.avail_out = static_cast<uInt>(z_->out.size());
    int rc = ::deflate(&s, flush_mode);
    if (rc == Z_STREAM_ERROR) return err_ = Error::New("zip: compressor failed");
    size_t n = z_->out.size() - s.avail_out;
    e.compressed += n;
    put(std::string_view(reinterpret_cast<const char*>(z_->out.data()), n));
    if (err_) return err_;
    if (flush_mode == Z_FINISH ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) break;
  }
  return err_;
}

Error ZipStream::Write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return Error::New("zip: no entry open");
  Entry& e = entries_.back();
  e.size += data.size();
  // crc32 takes a 32-bit length: feed it in pieces.
  for (std::string_view rest = data; !rest.empty();) {
    size_t n = std::min<size_t>(rest.size(), 1u << 30);
    e.crc = static_cast<uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n)));
    rest.remove_prefix(n);
  }
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    if (Error err = deflate(data.substr(0, n), Z_NO_FLUSH)) return err;
    data.remove_prefix(n);
  }
  return err_;
}

Error ZipStream::endEntry() {
  if (err_ || !open_) return err_;
  open_ = false;
  if (Error err = deflate({}, Z_FINISH)) return err;
  const Entry& e = entries_.back();
  put32(kSigDescriptor);
  put32(e.crc);
  if (zip64(e.compressed) || zip64(e.size)) {
    put64(e.compressed);
    put64(e.size);
  } else {
    put32(static_cast<uint32_t>(e.compressed));
    put32(static_cast<uint32_t>(e.size));
  }
  return err_;
}

Error ZipStream::Close() {
  if (closed_) return err_ ? err_ : Error::New("zip: archive closed");
  closed_ = true;
  if (Error e = endEntry()) return e;
  const uint64_t start = offset_;
  for (const Entry& e : entries_) {
    const bool big_size = zip64(e.size), big_comp = zip64(e.compressed), big_off = zip64(e.offset);
    const uint16_t extra = static_cast<uint16_t>(8 * (big_size + big_comp + big_off));
    const uint16_t version = extra ? kVersion45 : kVersion20;
    put32(kSigCentral);
    put16(version);  // made by (MS-DOS attributes: none)
    put16(version);  // needed
    put16(kFlagDescriptor);
    put16(kMethodDeflate);
    put16(0);
    put16(0);
    put32(e.crc);
    put32(big_comp ? kMax32 : static_cast<uint32_t>(e.compressed));
    put32(big_size ? kMax32 : static_cast<uint32_t>(e.size));
    put16(static_cast<uint16_t>(e.name.size()));
    put16(extra ? static_cast<uint16_t>(extra + 4) : 0);
    put16(0);  // comment
    put16(0);  // disk
    put16(0);  // internal attributes
    put32(0);  // external attributes
    put32(big_off ? kMax32 : static_cast<uint32_t>(e.offset));
    put(e.name);
    if (extra) {
      // The ZIP64 field holds, in this order, only the values marked above.
      put16(kTagZip64);
      put16(extra);
      if (big_size) put64(e.size);
      if (big_comp) put64(e.compressed);
      if (big_off) put64(e.offset);
    }
  }
  uint64_t records = entries_.size();
  uint64_t size = offset_ - start;
  uint64_t offset = start;
  if (records >= kMax16 || zip64(size) || zip64(offset)) {
    const uint64_t end64 = offset_;
    put32(kSigEnd64);
    put64(44);  // size of the rest of this record
    put16(kVersion45);
    put16(kVersion45);
    put32(0);
    put32(0);
    put64(records);
    put64(records);
    put64(size);
    put64(offset);
    put32(kSigLocator64);
    put32(0);
    put64(end64);
    put32(1);
    records = kMax16;
    size = kMax32;
    offset = kMax32;
  }
  put32(kSigEnd);
  put16(0);
  put16(0);
  put16(static_cast<uint16_t>(records));
  put16(static_cast<uint16_t>(records));
  put32(static_cast<uint32_t>(size));
  put32(static_cast<uint32_t>(offset));
  put16(0);  // comment
  return flush();
}

}  // namespace keplo::dbx::xlsx
