#include "ctxecon/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "agents/jsonl.h"

namespace keplo::ctxecon {

namespace {

// Caps on what a snapshot record may hold, so that a damaged cache file
// cannot ask for huge allocations.
constexpr size_t kMaxSnapshotRecords = 64;
constexpr size_t kMaxRecordPath = 4096;
constexpr size_t kMaxRecordFiles = 64;
constexpr size_t kMaxRecordState = 64 << 20;

bool trackerSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trackerTrim(std::string_view s) {
  while (!s.empty() && trackerSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && trackerSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads up to n bytes at off; nullopt on a read error.
std::optional<std::string> trackerPread(int fd, int64_t off, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

struct trackerFd {
  int fd = -1;
  ~trackerFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFiles(const std::vector<agents::ContextFile>& files, size_t n,
               const std::function<std::pair<std::string_view, bool>(size_t)>& at) {
  if (files.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto [p, w] = at(i);
    if (files[i].Path != p || files[i].Whole != w) return false;
  }
  return true;
}

const Error& errSnapshotRecord() {
  static const Error err = Error::New("context snapshot: bad record");
  return err;
}

}  // namespace

Tracker::Tracker(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : RealClock::Shared()) {}

bool Tracker::With(std::string_view id_view, const std::shared_ptr<const agents::ContextSource>& src,
                   const agents::KnownSession& known, const FactsFunc& fn) {
  if (!src) return false;
  std::vector<agents::ContextFile> files = src->ContextFiles(known);
  if (files.empty()) return false;
  std::string id(id_view);
  std::lock_guard lock(mu_);
  loadSnapshot();
  auto it = m_.find(id);
  if (it == m_.end()) {
    if (std::unique_ptr<tracked> r = restore(id, src, files, known)) {
      it = m_.insert_or_assign(id, std::move(*r)).first;
      evictLocked(id);
      it = m_.find(id);
    }
  }
  bool fits = it != m_.end() && sameFiles(files, it->second.files.size(), [&](size_t i) {
                return std::pair<std::string_view, bool>(it->second.files[i].path, it->second.files[i].whole);
              });
  if (!fits) {
    m_.insert_or_assign(id, newTracked(src, files, known));
    evictLocked(id);
    it = m_.find(id);
  }
  tracked* t = &it->second;
  t->used = clock_->Now();
  auto readAll = [](tracked& s) {
    for (size_t i = 0; i < s.files.size(); ++i) {
      if (!s.files[i].read(static_cast<int64_t>(i), *s.parser)) return false;
    }
    return true;
  };
  if (!readAll(*t)) {
    // A file went away, shrank or was replaced: start over from the start
    // of every file with a fresh parser.
    it->second = newTracked(src, files, known);
    t = &it->second;
    t->used = clock_->Now();
    readAll(*t);
  }
  if (snap_) snap_->Changed();
  fn(t->parser->Facts());
  return true;
}

void Tracker::Forget(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(id); it != m_.end()) m_.erase(it);
}

void Tracker::PersistIn(agents::Snapshot* snap) {
  std::lock_guard lock(mu_);
  snap_ = snap;
}

size_t Tracker::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

Tracker::tracked Tracker::newTracked(const std::shared_ptr<const agents::ContextSource>& src,
                                     const std::vector<agents::ContextFile>& files,
                                     const agents::KnownSession& known) {
  tracked t;
  t.parser = src->NewContextParser(known);
  t.src = src;
  for (const agents::ContextFile& f : files) t.files.push_back(cursor{.path = f.Path, .whole = f.Whole});
  return t;
}

void Tracker::evictLocked(const std::string& keep) {
  while (m_.size() > kTrackedSessions) {
    auto victim = m_.end();
    for (auto it = m_.begin(); it != m_.end(); ++it) {
      if (it->first == keep) continue;
      if (victim == m_.end() || it->second.used < victim->second.used) victim = it;
    }
    if (victim == m_.end()) return;
    m_.erase(victim);
  }
}

bool Tracker::cursor::read(int64_t pos, agents::ContextParser& parser) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return off == 0;
  int64_t fsize = st.st_size;
  int64_t fmod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (fsize == size && fmod == mod) return true;
  trackerFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return true;
  if (whole) {
    if (fsize <= kWholeFileLimit) {
      std::optional<std::string> all = trackerPread(f.fd, 0, static_cast<size_t>(kWholeFileLimit));
      if (!all) return true;
      size = fsize;
      mod = fmod;
      std::string_view t = trackerTrim(*all);
      if (!t.empty()) parser.Line(pos, t);
    } else {
      size = fsize;
      mod = fmod;
    }
    return true;
  }
  if (fsize < off) return false;
  if (off > 0 && !head.empty()) {
    std::optional<std::string> start = trackerPread(f.fd, 0, head.size());
    if (!start || *start != head) return false;
  }
  std::string buf(static_cast<size_t>(kReadChunk), '\0');
  for (;;) {
    ssize_t r = ::pread(f.fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(r));
    if (off == 0 && head.empty()) head = std::string(chunk.substr(0, kHeadBytes));
    feed(pos, chunk, parser);
    off += r;
  }
  if (head.size() < kHeadBytes && static_cast<int64_t>(head.size()) < off) {
    if (std::optional<std::string> start =
            trackerPread(f.fd, 0, static_cast<size_t>(std::min<int64_t>(off, kHeadBytes)))) {
      head = std::move(*start);
    }
  }
  size = fsize;
  mod = fmod;
  return true;
}

void Tracker::cursor::feed(int64_t pos, std::string_view chunk, agents::ContextParser& parser) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (skip) return;
      partial.append(chunk);
      if (partial.size() > kLineLimit) {
        partial.clear();
        partial.shrink_to_fit();
        skip = true;
      }
      return;
    }
    std::string_view piece = chunk.substr(0, nl);
    chunk.remove_prefix(nl + 1);
    if (skip) {
      skip = false;
      partial.clear();
      continue;
    }
    if (partial.empty()) {
      std::string_view line = trackerTrim(piece);
      if (!line.empty()) parser.Line(pos, line);
    } else {
      partial.append(piece);
      std::string_view line = trackerTrim(partial);
      if (!line.empty()) parser.Line(pos, line);
      partial.clear();
    }
  }
}

// ---- Snapshot

std::optional<Tracker::record> Tracker::recordOf(const std::string& id, const tracked& t) {
  const auto* keeper = dynamic_cast<const agents::ContextParserKeeper*>(t.src.get());
  if (!keeper) return std::nullopt;
  record r{.id = id};
  for (const cursor& c : t.files) {
    if (c.skip) return std::nullopt;
    r.files.push_back({c.path, c.whole, c.off - static_cast<int64_t>(c.partial.size()), c.head});
  }
  if (r.files.empty()) return std::nullopt;
  std::optional<std::string> state = keeper->ContextParserState(*t.parser);
  if (!state) return std::nullopt;
  r.state = std::move(*state);
  return r;
}

Result<bool> Tracker::SaveSnapshot() {
  agents::Snapshot* snap;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
  }
  if (!snap) return false;
  return snap->Save([this](agents::SnapshotEncoder& enc) {
    std::vector<record> records;
    {
      std::lock_guard lock(mu_);
      std::vector<std::pair<Time, const std::string*>> order;
      for (const auto& [id, t] : m_) order.emplace_back(t.used, &id);
      std::ranges::stable_sort(order, [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& [used, id] : order) {
        if (std::optional<record> r = recordOf(*id, m_.find(*id)->second)) records.push_back(std::move(*r));
      }
    }
    return encode(enc, records);
  });
}

Error Tracker::encode(agents::SnapshotEncoder& enc, const std::vector<record>& records) {
  std::vector<uint8_t> count = nlohmann::json::to_cbor(records.size());
  if (Error err = enc.Put(std::string_view(reinterpret_cast<const char*>(count.data()), count.size()))) return err;
  for (const record& r : records) {
    nlohmann::json files = nlohmann::json::array();
    for (const fileRecord& f : r.files) {
      files.push_back({{"path", f.path},
                       {"whole", f.whole},
                       {"off", f.off},
                       {"head", nlohmann::json::binary(std::vector<uint8_t>(f.head.begin(), f.head.end()))}});
    }
    nlohmann::json j = {{"id", r.id},
                        {"files", std::move(files)},
                        {"state", nlohmann::json::binary(std::vector<uint8_t>(r.state.begin(), r.state.end()))}};
    std::vector<uint8_t> bytes = nlohmann::json::to_cbor(j);
    if (Error err = enc.Put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return err;
  }
  return Error();
}

namespace {

Result<nlohmann::json> trackerCbor(agents::SnapshotDecoder& dec) {
  Result<std::string> v = dec.Next();
  if (!v) return std::unexpected(v.error());
  nlohmann::json j = nlohmann::json::from_cbor(*v, true, false);
  if (j.is_discarded()) return std::unexpected(errSnapshotRecord());
  return j;
}

std::optional<std::string> trackerBytes(const nlohmann::json& j, const char* key, size_t limit) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_binary() || it->get_binary().size() > limit) return std::nullopt;
  const auto& b = it->get_binary();
  return std::string(b.begin(), b.end());
}

}  // namespace

Error Tracker::decode(agents::SnapshotDecoder& dec) {
  Result<nlohmann::json> count = trackerCbor(dec);
  if (!count) return count.error();
  if (!count->is_number_unsigned()) return errSnapshotRecord();
  size_t n = std::min<size_t>(count->get<size_t>(), kMaxSnapshotRecords);
  for (size_t i = 0; i < n; ++i) {
    Result<nlohmann::json> j = trackerCbor(dec);
    if (!j) return j.error();
    if (!j->is_object()) return errSnapshotRecord();
    record r;
    auto id = j->find("id");
    auto files = j->find("files");
    if (id == j->end() || !id->is_string() || files == j->end() || !files->is_array() ||
        files->size() > kMaxRecordFiles) {
      continue;
    }
    r.id = id->get<std::string>();
    bool ok = true;
    for (const nlohmann::json& f : *files) {
      auto p = f.find("path");
      auto w = f.find("whole");
      auto o = f.find("off");
      std::optional<std::string> head = f.is_object() ? trackerBytes(f, "head", kHeadBytes) : std::nullopt;
      if (!head || p == f.end() || !p->is_string() || p->get_ref<const std::string&>().size() > kMaxRecordPath ||
          w == f.end() || !w->is_boolean() || o == f.end() || !o->is_number_integer() || o->get<int64_t>() < 0) {
        ok = false;
        break;
      }
      r.files.push_back({p->get<std::string>(), w->get<bool>(), o->get<int64_t>(), std::move(*head)});
    }
    std::optional<std::string> state = trackerBytes(*j, "state", kMaxRecordState);
    if (!ok || !state || r.id.empty() || r.files.empty()) continue;
    r.state = std::move(*state);
    std::string key = r.id;
    kept_.insert_or_assign(std::move(key), std::move(r));
  }
  return Error();
}

void Tracker::loadSnapshot() {
  if (!snap_) return;
  snap_->Load([this](agents::SnapshotDecoder& dec) { return decode(dec); });
}

std::unique_ptr<Tracker::tracked> Tracker::restore(const std::string& id,
                                                   const std::shared_ptr<const agents::ContextSource>& src,
                                                   const std::vector<agents::ContextFile>& files,
                                                   const agents::KnownSession& known) {
  auto k = kept_.find(id);
  if (k == kept_.end()) return nullptr;
  record r = std::move(k->second);
  kept_.erase(k);
  const auto* keeper = dynamic_cast<const agents::ContextParserKeeper*>(src.get());
  if (!keeper) return nullptr;
  if (!sameFiles(files, r.files.size(), [&](size_t i) {
        return std::pair<std::string_view, bool>(r.files[i].path, r.files[i].whole);
      })) {
    return nullptr;
  }
  Result<std::unique_ptr<agents::ContextParser>> parser = keeper->RestoreContextParser(known, r.state);
  if (!parser || !*parser) return nullptr;
  auto t = std::make_unique<tracked>();
  t->parser = std::move(*parser);
  t->src = src;
  for (fileRecord& f : r.files) {
    t->files.push_back(cursor{.path = f.path, .whole = f.whole, .off = f.off, .size = -1, .head = std::move(f.head)});
  }
  return t;
}

}  // namespace keplo::ctxecon
