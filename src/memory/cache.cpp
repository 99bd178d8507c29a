#include "memory/cache.h"

#include <algorithm>
#include <map>

#include "agents/audit/lines.h"
#include "base/encoding.h"
#include "base/files.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::memory {

// The snapshot's records (memory.v1). Times keep their zone offset, so that
// the view's ids, which hash a call's time as written, stay stable.
struct cacheHitRecord {
  std::string Provider, Tool, Op, Target, Path;
  bool Context = false;
};
KEPLO_RECORD(cacheHitRecord, (), (Provider, Tool, Op, Target, Path, Context));
KEPLO_RECORD_CODEC(cacheHitRecord)

struct cacheCallRecord {
  cacheHitRecord Hit;
  std::string CallID;
  Time At;
  std::string Status;
};
KEPLO_RECORD(cacheCallRecord, (), (Hit, CallID, At, Status));
KEPLO_RECORD_CODEC(cacheCallRecord)

struct scanRecord {
  std::string Path, Key;
  int64_t Offset = 0;
  std::string Head;  // hexadecimal: the bytes must come back exactly
  json::List<cacheCallRecord> Calls;
  json::Map<std::string, json::List<int64_t>> Pending;
};
KEPLO_RECORD(scanRecord, (), (Path, Key, Offset, Head, Calls, Pending));
KEPLO_RECORD_CODEC(scanRecord)

namespace {
constexpr size_t kCacheHeadBytes = 256;
constexpr size_t kCacheReadBuffer = 65536;
constexpr size_t kCacheMaxRecord = 64 << 20;  // one snapshot record
}  // namespace

// What is cached for one transcript file; also the CallRecorder its parser
// is handed while the cache's lock is held.
struct memoryScan final : agents::CallRecorder {
  std::string key;
  int64_t size = 0;  // -1: restored from the snapshot and not yet read
  Time mtime;
  int64_t offset = 0;
  std::vector<memory::Call> calls;  // oldest first
  std::map<std::string, std::vector<size_t>, std::less<>> pending;  // id -> positions in calls
  const Classifier* cl = nullptr;                                // during a scan only
  bool results = false;
  std::string head;
  bool kept = false;

  void Call(const agents::CallEvent& ev) override {
    std::optional<Hit> hit = cl ? cl->Classify(ev) : std::nullopt;
    if (!hit) return;
    Status st = hit->Context ? "ok" : (results && !ev.ID.empty()) ? "pending" : "unknown";
    if (calls.size() >= kMemoryCacheCalls) dropOldest();
    calls.push_back(memory::Call{*hit, ev.ID, ev.At, "", st});
    if (st != "pending") return;
    pending[ev.ID].push_back(calls.size() - 1);
    if (pending.size() > kMemoryCachePending) {
      auto oldest = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
        return a.second.front() < b.second.front();
      });
      pending.erase(oldest);
    }
  }

  void Result(const agents::AuditResult& r) override {
    auto it = pending.find(r.ID);
    if (it == pending.end()) return;
    for (size_t pos : it->second) calls[pos].status = r.IsError ? "error" : "ok";
    pending.erase(it);
  }

  bool Waiting(std::string_view id) override { return pending.contains(id); }

  void dropOldest() {
    calls.erase(calls.begin());
    for (auto it = pending.begin(); it != pending.end();) {
      std::vector<size_t>& pos = it->second;
      std::erase(pos, 0);
      for (size_t& p : pos) p--;
      it = pos.empty() ? pending.erase(it) : std::next(it);
    }
  }

  int64_t weight() const {
    int64_t w = 256 + static_cast<int64_t>(head.size()) + 64 * static_cast<int64_t>(pending.size());
    for (const memory::Call& c : calls) w += 192 + static_cast<int64_t>(c.CallID.size() + c.SubagentID.size());
    return w;
  }

  scanRecord record(const std::string& path) const {
    scanRecord r;
    r.Path = path;
    r.Key = key;
    r.Offset = offset;
    r.Head = HexEncode(head);
    std::vector<cacheCallRecord> cs;
    for (const memory::Call& c : calls) {
      const memory::Hit& h = c.Hit;
      cs.push_back({{h.Provider, h.Tool, h.op, h.Target, h.Path, h.Context}, c.CallID, c.At, c.status});
    }
    r.Calls = json::List<cacheCallRecord>(std::move(cs));
    for (const auto& [id, pos] : pending) {
      std::vector<int64_t> p(pos.begin(), pos.end());
      r.Pending.mutable_items()[id] = json::List<int64_t>(std::move(p));
    }
    return r;
  }

  static std::shared_ptr<memoryScan> fromRecord(const scanRecord& r) {
    auto s = std::make_shared<memoryScan>();
    s->key = r.Key;
    s->offset = r.Offset;
    if (keplo::Result<std::string> h = HexDecode(r.Head)) s->head = std::move(*h);
    for (const cacheCallRecord& c : r.Calls) {
      s->calls.push_back(memory::Call{
          memory::Hit{c.Hit.Provider, c.Hit.Tool, c.Hit.Op, c.Hit.Target, c.Hit.Path, c.Hit.Context}, c.CallID, c.At,
          "", c.Status});
    }
    if (s->calls.size() > kMemoryCacheCalls) s->calls.erase(s->calls.begin(), s->calls.end() - kMemoryCacheCalls);
    // Positions that point past the calls would index nothing: dropped.
    for (const auto& [id, pos] : r.Pending) {
      std::vector<size_t> keep;
      for (int64_t p : pos) {
        if (p >= 0 && static_cast<size_t>(p) < s->calls.size()) keep.push_back(static_cast<size_t>(p));
      }
      if (!keep.empty() && s->pending.size() < kMemoryCachePending) s->pending[id] = std::move(keep);
    }
    s->size = -1;
    s->kept = true;
    return s;
  }
};

Cache::Cache() = default;
Cache::~Cache() = default;

std::vector<Call> Cache::read(const std::string& path, const LineParser& parse, const Classifier& cl, bool results) {
  if (path.empty() || !parse) return {};
  Result<FileInfo> info = Stat(path);
  if (!info || !info->IsRegular()) return {};
  std::lock_guard lock(mu_);
  if (snap_) snap_->Load([this](agents::SnapshotDecoder& dec) { return decode(dec); });
  std::shared_ptr<memoryScan> scan;
  if (std::shared_ptr<memoryScan>* found = files_.get(path)) {
    scan = *found;
    if (scan->kept) {
      if (scan->key == cl.Key() && agents::ContinuesFile(path, info->size, scan->offset, scan->head)) {
        scan->kept = false;
      } else {
        scan = nullptr;
      }
    }
  }
  // A reused entry whose file grew must still begin as it did: a transcript
  // replaced by a longer, different file is read from its start.
  bool reuse = scan && scan->key == cl.Key() &&
               (info->size > scan->size || (info->size == scan->size && info->mtime == scan->mtime));
  if (reuse && scan->size >= 0 && info->size > scan->size && scan->offset > 0 &&
      !agents::ContinuesFile(path, info->size, scan->offset, scan->head)) {
    reuse = false;
  }
  if (!reuse) {
    scan = std::make_shared<memoryScan>();
    scan->key = cl.Key();
    files_.del(path);
    files_.put(path, scan, kMemoryCacheFiles);
  }
  if (info->size != scan->size || info->mtime != scan->mtime) {
    scan->cl = &cl;
    scan->results = results;
    Error err = agents::audit::readNewLines(path, &scan->offset, kCacheReadBuffer,
                                            [&](std::string_view line) { parse(line, *scan); });
    scan->cl = nullptr;
    if (err) {
      files_.del(path);
      return {};
    }
    scan->size = info->size;
    scan->mtime = info->mtime;
    if (scan->head.size() < kCacheHeadBytes) scan->head = agents::FileHead(path, scan->offset);
    if (snap_) snap_->Changed();
    files_.setCost(path, scan->weight(), kMemoryCacheBudget);
  }
  return scan->calls;
}

std::vector<Call> Cache::Read(const std::vector<agents::AuditFile>& files, const LineParser& parse,
                              const Classifier& cl, bool results) {
  std::vector<Call> all;
  for (const agents::AuditFile& f : files) {
    for (Call& c : read(f.Path, parse, cl, results)) {
      c.SubagentID = f.SubagentID;
      all.push_back(std::move(c));
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Call& a, const Call& b) { return a.At > b.At; });
  return all;
}

size_t Cache::Reset() {
  std::lock_guard lock(mu_);
  return files_.reset();
}

void Cache::PersistIn(std::shared_ptr<agents::Snapshot> snapshot) {
  std::lock_guard lock(mu_);
  snap_ = std::move(snapshot);
}

int64_t Cache::bytesForTest() {
  std::lock_guard lock(mu_);
  return files_.bytes();
}

Result<bool> Cache::SaveSnapshot() {
  std::shared_ptr<agents::Snapshot> snap;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
  }
  if (!snap) return false;
  return snap->Save([this](agents::SnapshotEncoder& enc) { return encode(enc); });
}

Error Cache::encode(agents::SnapshotEncoder& enc) {
  std::vector<scanRecord> records;
  {
    std::lock_guard lock(mu_);
    files_.recent([&](const std::string& path, std::shared_ptr<memoryScan>& scan) {
      if (scan->offset < 1 || scan->head.empty()) return true;
      records.push_back(scan->record(path));
      return records.size() < kMemoryCacheSnapshotFiles;
    });
  }
  if (Error err = enc.Put(std::to_string(records.size()))) return err;
  for (const scanRecord& r : records) {
    if (Error err = enc.Put(json::ToJson(r))) return err;
  }
  return {};
}

Error Cache::decode(agents::SnapshotDecoder& dec) {
  Result<std::string> count_text = dec.Next();
  if (!count_text) return count_text.error();
  Result<int64_t> count = json::FromJson<int64_t>(*count_text);
  if (!count) return count.error();
  const int64_t n = std::min<int64_t>(*count, kMemoryCacheSnapshotFiles);
  std::vector<scanRecord> recs;
  for (int64_t i = 0; i < n; i++) {
    Result<std::string> text = dec.Next();
    if (!text || text->size() > kCacheMaxRecord) break;
    Result<scanRecord> rec = json::FromJson<scanRecord>(*text);
    if (!rec) break;
    recs.push_back(std::move(*rec));
  }
  // Last to first, so the first record (the most recently used when saved)
  // ends up the most recently used.
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    if (it->Path.empty() || it->Offset <= 0 || files_.contains(it->Path)) continue;
    files_.put(it->Path, memoryScan::fromRecord(*it), kMemoryCacheFiles);
  }
  return {};
}

}  // namespace keplo::memory
