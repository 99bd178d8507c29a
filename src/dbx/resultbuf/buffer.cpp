#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/random.h"
#include "base/syserr.h"
#include "dbx/resultbuf/resultbuf.h"

namespace keplo::dbx::resultbuf {

const keplo::Error ErrMemoryCap = keplo::Error::New("resultbuf: memory cap reached and no spill directory");
const keplo::Error ErrCorruptSpill = keplo::Error::New("resultbuf: corrupt spill file");
const keplo::Error ErrReentered = keplo::Error::New("resultbuf: called back from inside Each");

namespace {

constexpr size_t kSpillWriteBuf = 256 * 1024;
constexpr size_t kOffloadWriteBuf = 64 * 1024;

int64_t BufferRowSize(const std::vector<Value>& row) {
  int64_t n = 0;
  for (const Value& v : row) {
    n += 16;
    if (const auto* s = std::get_if<std::string>(&v)) n += static_cast<int64_t>(s->size());
  }
  return n;
}

// A text cut to at most kPageTextMax bytes, ending on a character boundary.
std::string BufferCutText(const std::string& s) {
  size_t cut = kPageTextMax;
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

Buffer::Buffer(std::string dir, int mem_rows, int64_t mem_bytes)
    : mem_rows_(mem_rows), mem_bytes_(mem_bytes), dir_(std::move(dir)) {}

Buffer::~Buffer() { (void)Close(); }

keplo::Error Buffer::entered() const {
  if (each_owner_.load() == std::this_thread::get_id()) return ErrReentered;
  return {};
}

std::unique_lock<std::mutex> Buffer::lock() const {
  if (each_owner_.load() == std::this_thread::get_id()) return {};
  return std::unique_lock<std::mutex>(mu_);
}

void Buffer::SetColumns(std::vector<Column> columns) {
  auto lk = lock();
  columns_ = std::move(columns);
}

std::vector<Column> Buffer::Columns() const {
  auto lk = lock();
  return columns_;
}

bool Buffer::Full(int64_t max_rows, int64_t max_bytes) const {
  auto lk = lock();
  return (max_rows >= 1 && rowsLocked() >= max_rows) || (max_bytes >= 1 && bytes_ >= max_bytes);
}

void Buffer::SetCapped() {
  auto lk = lock();
  capped_ = true;
}

bool Buffer::Capped() const {
  auto lk = lock();
  return capped_;
}

int64_t Buffer::Rows() const {
  auto lk = lock();
  return rowsLocked();
}

int64_t Buffer::Bytes() const {
  auto lk = lock();
  return bytes_;
}

int64_t Buffer::MemBytes() const {
  auto lk = lock();
  return mem_est_;
}

std::string Buffer::SpillPath() const {
  auto lk = lock();
  return spill_ ? spill_->path : std::string();
}

keplo::Result<std::unique_ptr<Buffer::SpillFile>> Buffer::newSpill(size_t wcap) const {
  if (keplo::Result<std::vector<std::string>> made = MkdirAll(dir_, 0700); !made) {
    return Fail(Errorf("resultbuf: spill dir: %w", made.error()));
  }
  uint8_t rnd[16];
  if (keplo::Error err = FillRandom(rnd)) return Fail(Errorf("resultbuf: spill: %w", err));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "kp-result-";
  for (uint8_t b : rnd) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  name += ".bin";
  auto f = std::make_unique<SpillFile>();
  f->path = dir_ + "/" + name;
  int fd = ::open(f->path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("resultbuf: spill: %w", PathError("open", f->path, errno)));
  f->fd.reset(fd);
  f->wcap = wcap;
  f->wbuf.reserve(wcap);
  return f;
}

keplo::Error Buffer::spillFlush(SpillFile& f) {
  size_t done = 0;
  while (done < f.wbuf.size()) {
    ssize_t n = ::pwrite(f.fd.get(), f.wbuf.data() + done, f.wbuf.size() - done, f.flushed);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      f.wbuf.erase(0, done);
      return PathError("write", f.path, e);
    }
    done += static_cast<size_t>(n);
    f.flushed += n;
  }
  f.wbuf.clear();
  return {};
}

keplo::Error Buffer::spillWrite(SpillFile& f, std::string_view data) {
  // Either all of data is taken (buffered or written) or none of it: a
  // failed write leaves the file's logical end where it was, so the caller
  // can refuse the row and keep every recorded offset true.
  if (f.wbuf.size() + data.size() > f.wcap) {
    if (keplo::Error err = spillFlush(f)) return err;
  }
  if (data.size() < f.wcap) {
    f.wbuf.append(data);
    return {};
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(f.fd.get(), data.data() + done, data.size() - done, f.flushed + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", f.path, errno);
    }
    done += static_cast<size_t>(n);
  }
  f.flushed += static_cast<int64_t>(done);
  return {};
}

void Buffer::dropSpill(std::unique_ptr<SpillFile>& f) {
  if (!f) return;
  ::unlink(f->path.c_str());
  f.reset();
}

keplo::Error Buffer::Append(std::vector<Value> row) {
  if (keplo::Error err = entered()) return err;
  std::lock_guard lk(mu_);
  if (closed_) return dbx::ErrClosed;
  if (!columns_.empty() && row.size() != columns_.size()) {
    return Errorf("resultbuf: row has %d values, result has %d columns", row.size(), columns_.size());
  }
  int64_t size = BufferRowSize(row);
  if (!spill_) {
    if (static_cast<int64_t>(mem_.size()) < mem_rows_ && bytes_ + size <= mem_bytes_) {
      mem_.push_back(std::move(row));
      bytes_ += size;
      mem_est_ += size;
      return {};
    }
    if (dir_.empty()) {
      capped_ = true;
      return ErrMemoryCap;
    }
    keplo::Result<std::unique_ptr<SpillFile>> f = newSpill(kSpillWriteBuf);
    if (!f) return f.error();
    spill_ = std::move(*f);
    spill_end_ = 0;
  }
  scratch_.clear();
  encodeRow(scratch_, row);
  if (keplo::Error err = spillWrite(*spill_, scratch_)) return Errorf("resultbuf: spill: %w", err);
  offsets_.push_back(spill_end_);
  spill_end_ += static_cast<int64_t>(scratch_.size());
  bytes_ += size;
  return {};
}

keplo::Result<int64_t> Buffer::Offload() {
  if (keplo::Error err = entered()) return Fail(err);
  std::lock_guard lk(mu_);
  if (closed_ || dir_.empty() || mem_.empty()) return 0;
  if (spill_) {
    if (keplo::Error err = spillFlush(*spill_)) return Fail(Errorf("resultbuf: spill: %w", err));
  }
  keplo::Result<std::unique_ptr<SpillFile>> made = newSpill(kOffloadWriteBuf);
  if (!made) return Fail(made.error());
  std::unique_ptr<SpillFile> nf = std::move(*made);

  std::vector<int64_t> offsets;
  offsets.reserve(mem_.size() + offsets_.size());
  int64_t end = 0;
  std::string enc;
  keplo::Error err;
  for (const std::vector<Value>& row : mem_) {
    enc.clear();
    encodeRow(enc, row);
    offsets.push_back(end);
    end += static_cast<int64_t>(enc.size());
    if ((err = spillWrite(*nf, enc))) break;
  }
  if (!err && spill_) {
    // The rows already on disk follow, copied in bounded pieces.
    std::string chunk;
    for (int64_t pos = 0; pos < spill_end_ && !err;) {
      chunk.resize(static_cast<size_t>(std::min<int64_t>(kReadChunk, spill_end_ - pos)));
      keplo::Result<size_t> got = ReadAt(spill_->fd.get(), chunk, pos);
      if (!got) {
        err = got.error();
      } else if (*got != chunk.size()) {
        err = ErrCorruptSpill;
      } else {
        err = spillWrite(*nf, chunk);
        pos += static_cast<int64_t>(*got);
      }
    }
    if (!err) {
      for (int64_t o : offsets_) offsets.push_back(o + end);
      end += spill_end_;
    }
  }
  if (!err) err = spillFlush(*nf);
  if (err) {
    dropSpill(nf);
    return Fail(Errorf("resultbuf: offload: %w", err));
  }

  std::unique_ptr<SpillFile> old = std::move(spill_);
  spill_ = std::move(nf);
  offsets_ = std::move(offsets);
  spill_end_ = end;
  mem_.clear();
  mem_.shrink_to_fit();
  int64_t freed = std::exchange(mem_est_, 0);
  dropSpill(old);
  return freed;
}

keplo::Error Buffer::readSpilled(int64_t a, int64_t b,
                                 const std::function<keplo::Error(std::vector<Value>&&)>& fn) const {
  if (a >= b) return {};
  if (keplo::Error err = spillFlush(*spill_)) return Errorf("resultbuf: spill: %w", err);
  auto row_end = [&](int64_t i) {
    return i + 1 < static_cast<int64_t>(offsets_.size()) ? offsets_[static_cast<size_t>(i) + 1] : spill_end_;
  };
  std::string chunk;
  for (int64_t i = a; i < b;) {
    // Whole rows, up to kReadChunk bytes (at least one row).
    int64_t from = offsets_[static_cast<size_t>(i)];
    int64_t j = i + 1;
    while (j < b && row_end(j) - from <= kReadChunk) ++j;
    int64_t to = row_end(j - 1);
    chunk.resize(static_cast<size_t>(to - from));
    keplo::Result<size_t> got = ReadAt(spill_->fd.get(), chunk, from);
    if (!got) return Errorf("resultbuf: spill: %w", got.error());
    std::string_view rest(chunk.data(), *got);  // a short file leaves rows short: corrupt
    for (int64_t k = i; k < j; ++k) {
      keplo::Result<std::pair<std::vector<Value>, std::string_view>> row = decodeRow(rest);
      if (!row) return row.error();
      rest = row->second;
      if (keplo::Error err = fn(std::move(row->first))) return err;
    }
    i = j;
  }
  return {};
}

keplo::Result<Columnar> Buffer::Page(int64_t offset, int64_t limit, std::vector<int> cols) const {
  if (keplo::Error err = entered()) return Fail(err);
  std::lock_guard lk(mu_);
  if (closed_) return Fail(dbx::ErrClosed);
  for (int c : cols) {
    if (c < 0 || (!columns_.empty() && c >= static_cast<int>(columns_.size()))) {
      return Fail(Errorf("resultbuf: column %d out of range", c));
    }
  }
  if (cols.empty()) {
    for (size_t c = 0; c < columns_.size(); ++c) cols.push_back(static_cast<int>(c));
  }
  int64_t total = rowsLocked();
  int64_t start = std::clamp<int64_t>(offset, 0, total);
  int64_t end = std::min(total, start + std::max<int64_t>(limit, 0));

  Columnar page;
  page.Columns = columns_;
  page.Offset = start;
  page.Cols = cols;
  page.Total = total;
  page.Capped = capped_;
  page.Data.assign(cols.size(), {});
  for (auto& list : page.Data) list.reserve(static_cast<size_t>(end - start));
  int row_in_page = 0;
  auto take = [&](const std::vector<Value>& row) {
    for (size_t p = 0; p < cols.size(); ++p) {
      size_t c = static_cast<size_t>(cols[p]);
      if (c >= row.size()) {
        page.Data[p].emplace_back();
        continue;
      }
      const auto* s = std::get_if<std::string>(&row[c]);
      if (s && s->size() > kPageTextMax) {
        page.Data[p].emplace_back(BufferCutText(*s));
        page.Truncated.emplace_back(static_cast<int>(p), row_in_page);
      } else {
        page.Data[p].push_back(row[c]);
      }
    }
    ++row_in_page;
  };
  int64_t in_mem = static_cast<int64_t>(mem_.size());
  for (int64_t r = start; r < std::min(end, in_mem); ++r) take(mem_[static_cast<size_t>(r)]);
  if (end > in_mem) {
    keplo::Error err = readSpilled(std::max(start, in_mem) - in_mem, end - in_mem, [&](std::vector<Value>&& row) {
      take(row);
      return keplo::Error();
    });
    if (err) return Fail(err);
  }
  return page;
}

keplo::Result<Value> Buffer::Cell(int64_t row, int64_t col) const {
  if (keplo::Error err = entered()) return Fail(err);
  std::lock_guard lk(mu_);
  if (closed_) return Fail(dbx::ErrClosed);
  if (row < 0 || row >= rowsLocked() || col < 0 || (!columns_.empty() && col >= static_cast<int64_t>(columns_.size()))) {
    return Fail(Errorf("resultbuf: cell %d,%d out of range", row, col));
  }
  auto pick = [col](const std::vector<Value>& r) { return static_cast<size_t>(col) < r.size() ? r[col] : Value(); };
  int64_t in_mem = static_cast<int64_t>(mem_.size());
  if (row < in_mem) return pick(mem_[static_cast<size_t>(row)]);
  Value out;
  keplo::Error err = readSpilled(row - in_mem, row - in_mem + 1, [&](std::vector<Value>&& r) {
    out = pick(r);
    return keplo::Error();
  });
  if (err) return Fail(err);
  return out;
}

keplo::Error Buffer::Each(int64_t first, int64_t end,
                          const std::function<keplo::Error(const std::vector<Value>&)>& fn) const {
  if (keplo::Error err = entered()) return err;
  std::lock_guard lk(mu_);
  if (closed_) return dbx::ErrClosed;
  first = std::max<int64_t>(first, 0);
  end = std::min(end, rowsLocked());
  each_owner_.store(std::this_thread::get_id());
  struct Release {
    std::atomic<std::thread::id>& owner;
    ~Release() { owner.store(std::thread::id()); }
  } release{each_owner_};
  int64_t in_mem = static_cast<int64_t>(mem_.size());
  for (int64_t r = first; r < std::min(end, in_mem); ++r) {
    if (keplo::Error err = fn(mem_[static_cast<size_t>(r)])) return err;
  }
  if (end <= in_mem) return {};
  return readSpilled(std::max(first, in_mem) - in_mem, end - in_mem,
                     [&](std::vector<Value>&& row) { return fn(row); });
}

keplo::Error Buffer::Close() {
  if (keplo::Error err = entered()) return err;
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  mem_.clear();
  mem_.shrink_to_fit();
  offsets_.clear();
  offsets_.shrink_to_fit();
  mem_est_ = 0;
  if (!spill_) return {};
  std::unique_ptr<SpillFile> f = std::move(spill_);
  int close_errno = ::close(f->fd.release()) == 0 ? 0 : errno;
  if (::unlink(f->path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("resultbuf: remove spill: %w", PathError("remove", f->path, errno));
  }
  if (close_errno != 0 && close_errno != EINTR) {
    return Errorf("resultbuf: close spill: %w", PathError("close", f->path, close_errno));
  }
  return {};
}

int64_t Result::Affected() const {
  std::lock_guard lk(mu_);
  return affected_;
}

std::vector<dbx::Notice> Result::Notices() const {
  std::lock_guard lk(mu_);
  return notices_;
}

void Result::SetAffected(int64_t n) {
  std::lock_guard lk(mu_);
  affected_ = n;
}

void Result::AddNotice(dbx::Notice n) {
  std::lock_guard lk(mu_);
  notices_.push_back(std::move(n));
}

keplo::Result<dbx::Page> Result::Page(int64_t offset, int64_t limit, const std::vector<int>& cols) const {
  keplo::Result<Columnar> page = buf_->Page(offset, limit, cols);
  if (!page) return Fail(page.error());
  return page->Page();
}

}  // namespace keplo::dbx::resultbuf
