#include "agents/audit/artifacts.h"

#include <algorithm>
#include <deque>
#include <map>

#include "agents/audit/lines.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents {
KEPLO_RECORD_CODEC(ArtifactHit)
}  // namespace keplo::agents

namespace keplo::agents::audit {

// One transcript in the snapshot (artifacts.v1).
struct artifactRecord {
  std::string Path;
  int64_t Offset = 0;
  std::string Head;  // hexadecimal: the bytes must come back exactly
  json::List<ArtifactHit> Hits;
  json::Map<std::string, int64_t> Pending;
  json::List<std::string> Order;
};
KEPLO_RECORD(artifactRecord, (), (Path, Offset, Head, Hits, Pending, Order));
KEPLO_RECORD_CODEC(artifactRecord)

namespace {

constexpr size_t kHeadBytes = 256;

bool listed(const ArtifactHit& h) { return !h.Path.empty() || h.Kind == "published"; }

}  // namespace

// The scan of one transcript file: its hits, oldest first, and the calls
// still waiting for their result (call id -> position in hits).
struct artifactScan final : ArtifactRecorder {
  int64_t size = -1;  // -1 for a scan from the snapshot not yet checked
  Time mtime;
  int64_t offset = 0;
  std::vector<ArtifactHit> hits;
  std::map<std::string, size_t, std::less<>> pending;
  std::deque<std::string> order;
  std::string head;
  bool kept = false;

  void Call(const ArtifactHit& in) override {
    ArtifactHit hit = in;
    if (!hit.Path.empty()) {
      if (!hit.Path.starts_with('/')) return;
      hit.Path = path::Clean(hit.Path);
    } else if (hit.Kind != "published" && hit.Kind != "image") {
      return;
    }
    if (hits.size() >= kArtifactHits) dropOldest();
    hits.push_back(std::move(hit));
    const ArtifactHit& h = hits.back();
    if (h.CallID.empty()) return;
    auto [it, fresh] = pending.insert_or_assign(h.CallID, hits.size() - 1);
    if (fresh) order.push_back(h.CallID);
    while (pending.size() > kArtifactPending) {
      pending.erase(order.front());
      order.pop_front();
    }
  }

  void Result(const ArtifactResult& r) override {
    auto it = pending.find(r.CallID);
    if (it == pending.end()) return;
    ArtifactHit& h = hits[it->second];
    unpend(it);
    h.Failed = r.IsError;
    if (h.Tool == "Write") h.WriteKind = r.WriteKind;
    if (h.Kind == "published") {
      h.URL = r.URL;
      h.Title = r.Title;
    }
    if (h.Path.empty() && r.Path.starts_with('/')) h.Path = path::Clean(r.Path);
  }

  bool Waiting(std::string_view call_id) override { return pending.contains(call_id); }

  void unpend(std::map<std::string, size_t, std::less<>>::iterator it) {
    if (auto o = std::find(order.begin(), order.end(), it->first); o != order.end()) order.erase(o);
    pending.erase(it);
  }

  void dropOldest() {
    if (hits.empty()) return;
    if (auto it = pending.find(hits.front().CallID); it != pending.end() && it->second == 0) unpend(it);
    hits.erase(hits.begin());
    for (auto& [id, pos] : pending) {
      if (pos > 0) pos--;
    }
  }

  int64_t cost() const {
    int64_t c = 256 + static_cast<int64_t>(head.size()) + 64 * static_cast<int64_t>(pending.size()) +
                24 * static_cast<int64_t>(order.size());
    for (const ArtifactHit& h : hits) {
      c += 160 + static_cast<int64_t>(h.CallID.size() + h.Kind.size() + h.Tool.size() + h.Path.size() +
                                      h.URL.size() + h.Title.size() + h.WriteKind.size() + h.SubagentID.size());
    }
    return c;
  }

  artifactRecord record(const std::string& path) const {
    artifactRecord r;
    r.Path = path;
    r.Offset = offset;
    r.Head = HexEncode(head);
    r.Hits = json::List<ArtifactHit>(hits);
    for (const auto& [id, pos] : pending) r.Pending.mutable_items()[id] = static_cast<int64_t>(pos);
    r.Order = json::List<std::string>(std::vector<std::string>(order.begin(), order.end()));
    return r;
  }

  static std::shared_ptr<artifactScan> fromRecord(const artifactRecord& r) {
    auto s = std::make_shared<artifactScan>();
    s->offset = r.Offset;
    if (keplo::Result<std::string> h = HexDecode(r.Head)) s->head = std::move(*h);
    s->hits = r.Hits.items();
    // Positions that point past the hits would index nothing: dropped.
    for (const auto& [id, pos] : r.Pending) {
      if (pos >= 0 && static_cast<size_t>(pos) < s->hits.size()) s->pending[id] = static_cast<size_t>(pos);
    }
    for (const std::string& id : r.Order) {
      if (s->pending.contains(id)) s->order.push_back(id);
    }
    s->kept = true;
    return s;
  }
};

ArtifactCache::ArtifactCache() = default;
ArtifactCache::~ArtifactCache() = default;

std::vector<ArtifactHit> ArtifactCache::fileHits(const ArtifactFileRef& file, const ArtifactParse& parse) {
  if (file.Path.empty() || !parse) return {};
  auto info = Stat(file.Path);
  if (!info || !info->IsRegular()) return {};
  std::lock_guard lock(mu_);
  if (snapshot_) snapshot_->Load([this](SnapshotDecoder& dec) { return decode(dec); });
  std::shared_ptr<artifactScan> scan;
  if (auto* found = lru_.get(file.Path)) {
    scan = *found;
    if (scan->kept) {
      if (ContinuesFile(file.Path, info->size, scan->offset, scan->head)) {
        scan->kept = false;
      } else {
        lru_.del(file.Path);
        scan = nullptr;
      }
    }
  }
  if (!scan || info->size < scan->size || (info->size == scan->size && info->mtime != scan->mtime)) {
    scan = std::make_shared<artifactScan>();
    scan->size = 0;
    lru_.put(file.Path, scan, kArtifactFiles);
  }
  if (info->size != scan->size || info->mtime != scan->mtime) {
    Error err = readNewLines(file.Path, &scan->offset, kArtifactReadBuffer,
                             [&](std::string_view line) { parse(line, *scan); });
    if (err) {
      lru_.del(file.Path);
      return {};
    }
    scan->size = info->size;
    scan->mtime = info->mtime;
    if (scan->head.size() < kHeadBytes && scan->offset != 0) scan->head = FileHead(file.Path, scan->offset);
    lru_.setCost(file.Path, scan->cost(), kArtifactBudget);
    if (snapshot_) snapshot_->Changed();
  }
  std::vector<ArtifactHit> out;
  for (const ArtifactHit& h : scan->hits) {
    if (listed(h)) out.push_back(h);
  }
  return out;
}

std::vector<ArtifactHit> ArtifactCache::Read(const std::vector<ArtifactFileRef>& files, const ArtifactParse& parse) {
  std::vector<ArtifactHit> all;
  for (const ArtifactFileRef& f : files) {
    for (ArtifactHit& h : fileHits(f, parse)) {
      h.SubagentID = f.SubagentID;
      all.push_back(std::move(h));
    }
  }
  // Equal times keep the references' order, and within a file the hits' own.
  std::stable_sort(all.begin(), all.end(), [](const ArtifactHit& a, const ArtifactHit& b) { return a.At > b.At; });
  if (all.size() > kArtifactHits) all.resize(kArtifactHits);
  return all;
}

size_t ArtifactCache::Reset() {
  std::lock_guard lock(mu_);
  return lru_.reset();
}

void ArtifactCache::PersistIn(std::shared_ptr<Snapshot> snapshot) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snapshot);
}

Result<bool> ArtifactCache::SaveSnapshot() {
  std::shared_ptr<Snapshot> snap;
  {
    std::lock_guard lock(mu_);
    snap = snapshot_;
  }
  if (!snap) return false;
  return snap->Save([this](SnapshotEncoder& enc) { return encode(enc); });
}

Error ArtifactCache::encode(SnapshotEncoder& enc) {
  std::vector<std::string> records;
  {
    std::lock_guard lock(mu_);
    lru_.recent([&](const std::string& path, std::shared_ptr<artifactScan>& scan) {
      if (scan->offset < 1 || scan->head.empty()) return true;
      records.push_back(json::ToJson(scan->record(path)));
      return records.size() < kArtifactSnapshotFiles;
    });
  }
  if (Error err = enc.Put(std::to_string(records.size()))) return err;
  for (const std::string& r : records) {
    if (Error err = enc.Put(r)) return err;
  }
  return {};
}

Error ArtifactCache::decode(SnapshotDecoder& dec) {
  Result<std::string> count_text = dec.Next();
  if (!count_text) return count_text.error();
  Result<int64_t> count = json::FromJson<int64_t>(*count_text);
  if (!count) return count.error();
  const int64_t n = std::min<int64_t>(*count, kArtifactSnapshotFiles);
  for (int64_t i = 0; i < n; i++) {
    Result<std::string> text = dec.Next();
    if (!text) return text.error();
    Result<artifactRecord> rec = json::FromJson<artifactRecord>(*text);
    if (!rec) return rec.error();
    if (rec->Path.empty() || rec->Offset <= 0 || lru_.contains(rec->Path)) continue;
    lru_.put(rec->Path, artifactScan::fromRecord(*rec), kArtifactFiles);
  }
  return {};
}

}  // namespace keplo::agents::audit
