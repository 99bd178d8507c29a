// The scan of one or more snapshots: spans scanned in parallel, each keeping
// only its best candidates, joined and cut to the limit, highlighted last.
#include <algorithm>
#include <thread>

#include "filenames/names.h"

namespace keplo::filenames {

namespace {

struct NameCand {
  int score;
  int snap;
  int index;
};

struct NameSpan {
  int snap;
  size_t from, to;
};

struct NamePart {
  std::vector<NameCand> best;
  int count = 0;
  Error err;
};

constexpr int kNamesIgnoredPenalty = 1000;

// Ranking: higher score, then shorter path, then bytes.
struct NameRank {
  const std::vector<SnapshotPtr>* snaps;
  bool operator()(const NameCand& a, const NameCand& b) const {
    if (a.score != b.score) return a.score > b.score;
    const std::string& pa = (*snaps)[a.snap]->paths[a.index];
    const std::string& pb = (*snaps)[b.snap]->paths[b.index];
    if (pa.size() != pb.size()) return pa.size() < pb.size();
    return pa < pb;
  }
};

void scanSpan(const Context& ctx, const std::vector<SnapshotPtr>& snaps, const NameSpan& sp, const NameQuery& q,
              size_t limit, NamePart& out) {
  const NameSnapshot& s = *snaps[sp.snap];
  NameRank rank{&snaps};
  out.best.reserve(limit + 1);
  size_t seen = 0;
  for (size_t i = sp.from; i < sp.to; ++i) {
    if (++seen % 8192 == 0 && ctx.IsDone()) {
      out.err = ctx.Err();
      return;
    }
    NameMatch m = matchName(q, s.paths[i], s.lower[i], s.base[i], false);
    if (!m.matched) continue;
    ++out.count;
    NameCand c{s.ignored ? m.score - kNamesIgnoredPenalty : m.score, sp.snap, static_cast<int>(i)};
    if (out.best.size() == limit && !rank(c, out.best.back())) continue;
    out.best.insert(std::upper_bound(out.best.begin(), out.best.end(), c, rank), c);
    if (out.best.size() > limit) out.best.pop_back();
  }
}

}  // namespace

Result<NameResult> searchNames(const Context& ctx, const std::vector<SnapshotPtr>& snaps, const NameQuery& q) {
  NameResult res;
  for (const SnapshotPtr& s : snaps) res.Truncated = res.Truncated || s->truncated;
  if (q.name.empty()) return res;
  size_t limit = q.Limit <= 0 ? 100 : std::min(q.Limit, 200);

  size_t total = 0;
  for (const SnapshotPtr& s : snaps) total += s->paths.size();
  size_t chunk = total < 20000 ? total : (total + 7) / 8;
  std::vector<NameSpan> spans;
  for (size_t si = 0; si < snaps.size(); ++si) {
    size_t n = snaps[si]->paths.size();
    for (size_t from = 0; from < n; from += chunk) spans.push_back({static_cast<int>(si), from, std::min(n, from + chunk)});
  }
  std::vector<NamePart> parts(spans.size());
  if (spans.size() == 1) {
    scanSpan(ctx, snaps, spans[0], q, limit, parts[0]);
  } else if (!spans.empty()) {
    std::vector<std::jthread> tasks;
    tasks.reserve(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      tasks.emplace_back([&, i] { scanSpan(ctx, snaps, spans[i], q, limit, parts[i]); });
    }
  }  // the jthreads join here

  std::vector<NameCand> all;
  for (NamePart& p : parts) {
    if (p.err) return Fail(p.err);
    res.Total += p.count;
    all.insert(all.end(), p.best.begin(), p.best.end());
  }
  NameRank rank{&snaps};
  std::sort(all.begin(), all.end(), rank);
  if (all.size() > limit) all.resize(limit);
  res.Hits.reserve(all.size());
  for (const NameCand& c : all) {
    const NameSnapshot& s = *snaps[c.snap];
    NameMatch m = matchName(q, s.paths[c.index], s.lower[c.index], s.base[c.index], true);
    res.Hits.push_back({s.paths[c.index], c.score, std::move(m.offsets), s.ignored});
  }
  return res;
}

}  // namespace keplo::filenames
