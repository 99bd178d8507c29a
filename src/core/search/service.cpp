// The project searches: name indexes, searches of file names and of file
// contents, and the registry of running text searches.
#include "core/search/service.h"

#include <algorithm>
#include <semaphore>
#include <thread>

#include "base/files.h"
#include "core/contract/errors.h"

namespace keplo::core::search {

namespace {

using contract::Coded;
namespace code = contract::code;

constexpr int kSearchNameLimit = 200;
constexpr int kSearchTextCap = 500;
constexpr Duration kSearchTextDeadline = std::chrono::seconds(10);
constexpr Duration kSearchMinRun = std::chrono::milliseconds(1);

std::string searchIndexState(const std::string& state) {
  return state == "error" || state == "ready" ? state : "building";
}

}  // namespace

// ---- The registry

std::function<void()> TextSearchRegistry::add(const std::string& id, CancelFunc cancel) {
  if (id.empty()) return [] {};
  auto entry = std::make_shared<Running>(Running{std::move(cancel)});
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) it->second->cancel();
    running_[id] = entry;
  }
  return [this, id, entry] {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end() && it->second == entry) running_.erase(it);
  };
}

void TextSearchRegistry::cancel(const std::string& id) {
  std::shared_ptr<Running> entry;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    entry = it->second;
    running_.erase(it);
  }
  entry->cancel();
}

// ---- The service

Service::Service(Neighbours n) : n_(std::move(n)) {
  if (n_.clock == nullptr) n_.clock = RealClock::Shared().get();
  if (!n_.lister) n_.lister = [] { return filenames::Lister{}; };
  if (!n_.locateRipgrep) n_.locateRipgrep = [] { return textsearch::Locate(); };
  if (n_.textDeadline <= Duration::zero()) n_.textDeadline = kSearchTextDeadline;
}

Service::~Service() { dropNameIndexes(); }

std::shared_ptr<filenames::NameIndex> Service::nameIndex(const std::string& projectId) {
  std::lock_guard lock(namesMu_);
  auto it = byID_.find(projectId);
  return it == byID_.end() ? nullptr : it->second;
}

void Service::emitFileIndex(const std::string& projectId, const std::string& state, int files, bool truncated) {
  if (!n_.emit) return;
  n_.emit("fileindex:status", contract::Payload::Of(contract::FileIndexStatus{projectId, searchIndexState(state), files, truncated}));
}

void Service::startNameIndex(const store::Project& p) {
  std::shared_ptr<filenames::NameIndex> idx;
  {
    std::lock_guard lock(namesMu_);
    if (namesStopped_ || byID_.contains(p.ID)) return;
    filenames::NameOptions o;
    o.Debounce = std::chrono::milliseconds(500);
    o.MaxFiles = 300000;
    o.OnStatus = [this, id = p.ID](const filenames::NameStatus& s) { emitFileIndex(id, s.State, s.Files, s.Truncated); };
    idx = filenames::NameIndex::New(n_.lister(), n_.clock, p.Path, std::move(o));
    byID_[p.ID] = idx;
  }
  if (n_.watch) {
    n_.watch(p.ID, p.Path, [this, id = p.ID](std::string_view rel) { namesChanged(id, rel); });
  }
  filenames::NameStatus st = idx->Status();
  emitFileIndex(p.ID, st.State, st.Files, st.Truncated);
  idx->Start(n_.ctx);
}

void Service::startNameIndexes(const Context& ctx) {
  Result<std::vector<store::Project>> all = n_.store->Projects.ListEvery(ctx);
  if (!all) {
    Logf(n_.log, "core: file indexes: %v", all.error());
    return;
  }
  for (const store::Project& p : *all) {
    if (p.FileIndex) startNameIndex(p);
  }
}

void Service::dropNameIndex(const std::string& projectId) {
  std::shared_ptr<filenames::NameIndex> idx;
  {
    std::lock_guard lock(namesMu_);
    auto it = byID_.find(projectId);
    if (it == byID_.end()) return;
    idx = it->second;
    byID_.erase(it);
  }
  idx->Stop();  // outside namesMu_: the build's status callback may emit
}

void Service::dropNameIndexes() {
  std::map<std::string, std::shared_ptr<filenames::NameIndex>> all;
  {
    std::lock_guard lock(namesMu_);
    all.swap(byID_);
    namesStopped_ = true;
  }
  for (auto& [id, idx] : all) idx->Stop();
}

void Service::namesChanged(const std::string& projectId, std::string_view rel) {
  if (auto idx = nameIndex(projectId)) idx->Changed(std::string(rel));
}

Error Service::SetProjectFileIndex(const std::string& projectId, bool on) {
  Result<store::Project> p = n_.project(n_.ctx, projectId);
  if (!p) return p.error();
  if (Error err = n_.store->Projects.SetFileIndex(n_.ctx, projectId, on)) return n_.pageError(err);
  if (on) {
    startNameIndex(*p);
  } else {
    dropNameIndex(projectId);
    // "off" is no state an index reports, so it is sent as it is.
    if (n_.emit) n_.emit("fileindex:status", contract::Payload::Of(contract::FileIndexStatus{projectId, "off", 0, false}));
  }
  return {};
}

Result<json::List<contract::FileIndexStatus>> Service::GetFileIndexStatus(const json::List<std::string>& ids) {
  json::List<contract::FileIndexStatus> out = json::List<contract::FileIndexStatus>::Empty();
  for (const std::string& id : ids) {
    if (auto idx = nameIndex(id)) {
      filenames::NameStatus st = idx->Status();
      out.push_back({id, searchIndexState(st.State), st.Files, st.Truncated});
    } else {
      out.push_back({id, "off", 0, false});
    }
  }
  return out;
}

Result<contract::FileSearchResult> Service::SearchProjectFiles(const contract::FileSearchRequest& req) {
  if (req.projectIds.empty()) return Fail(Coded(code::kInvalidArgument, "projectIds is empty"));
  if (req.limit < 0 || req.limit > kSearchNameLimit) {
    return Fail(Coded(code::kInvalidArgument, Sprintf("limit must be 1..%d", kSearchNameLimit)));
  }
  std::vector<std::string> ids(req.projectIds.begin(), req.projectIds.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<store::Project> projects;
  for (const std::string& id : ids) {
    Result<store::Project> p = n_.project(n_.ctx, id);
    if (!p) return Fail(p.error());
    projects.push_back(std::move(*p));
  }
  filenames::NameQuery q = filenames::ParseNameQuery(req.query);
  q.IncludeIgnored = req.includeIgnored;
  q.Limit = req.limit == 0 ? 100 : static_cast<int>(req.limit);

  struct Answer {
    filenames::NameResult res;
    bool indexed = false;
    Error err;
  };
  std::vector<Answer> answers(projects.size());
  filenames::Lister lister = n_.lister();
  std::counting_semaphore<4> slots(4);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < projects.size(); ++i) {
      slots.acquire();
      tasks.emplace_back([&, i] {
        const store::Project& p = projects[i];
        Answer& a = answers[i];
        std::shared_ptr<filenames::NameIndex> idx = nameIndex(p.ID);
        bool live = idx == nullptr;
        if (idx) {
          Result<filenames::NameResult> r = idx->Search(n_.ctx, q);
          if (!r || !r->Building) {
            a.indexed = true;
            if (r) {
              a.res = std::move(*r);
            } else {
              a.err = r.error();
            }
          } else {
            live = true;
          }
        }
        if (live) {
          Result<filenames::NameResult> r = filenames::SearchNamesLive(n_.ctx, lister, p.Path, q);
          if (r) {
            a.res = std::move(*r);
            if (idx) a.res.Building = true;
          } else {
            a.err = r.error();
          }
        }
        slots.release();
      });
    }
  }

  contract::FileSearchResult out;
  out.indexed = true;
  if (q.Line > 0) out.line = q.Line;
  if (q.Line > 0 && q.Column > 0) out.column = q.Column;
  Error first;
  size_t failed = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    Answer& a = answers[i];
    if (a.err) {
      if (Is(a.err, ErrCanceled)) return Fail(Coded(code::kUnavailable, "the search was cancelled"));
      out.skipped.push_back(projects[i].ID);
      if (!first) first = a.err;
      ++failed;
      continue;
    }
    out.total += a.res.Total;
    out.building = out.building || a.res.Building;
    out.truncated = out.truncated || a.res.Truncated;
    out.indexed = out.indexed && a.indexed;
    for (filenames::NameHit& h : a.res.Hits) {
      contract::FileSearchHit hit;
      hit.projectId = projects[i].ID;
      hit.path = std::move(h.Path);
      hit.score = h.Score;
      for (int o : h.Match) hit.match.push_back(o);
      hit.ignored = h.Ignored;
      out.hits.push_back(std::move(hit));
    }
  }
  if (failed == answers.size()) return Fail(n_.pageError(first));
  std::stable_sort(out.hits.begin(), out.hits.end(), [](const contract::FileSearchHit& a, const contract::FileSearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
  });
  if (out.hits.size() > static_cast<size_t>(q.Limit)) out.hits.mutable_items().resize(q.Limit);
  return out;
}

// ---- Text search

Error textSearchError(const Error& err) {
  if (Is(err, textsearch::ErrInvalidQuery)) {
    std::string msg = err.message();
    constexpr std::string_view prefix = "textsearch: invalid query: ";
    if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
    return Coded(code::kInvalidArgument, msg, err);
  }
  if (Is(err, textsearch::ErrUnavailable)) {
    return Coded(code::kUnavailable, "searching text needs ripgrep, which is not installed with this build", err);
  }
  if (Is(err, textsearch::ErrTimeout)) {
    return Coded(code::kTimeout, Sprintf("the search took longer than %d seconds; narrow the text or the projects", 10), err);
  }
  if (Is(err, ErrCanceled)) return Coded(code::kUnavailable, "the text search was cancelled", err);
  return Coded(code::kInternal, err.message(), err);
}

Result<contract::TextSearchResult> Service::SearchProjectText(const contract::TextSearchRequest& req) {
  if (req.projectIds.empty()) return Fail(Coded(code::kInvalidArgument, "name at least one project to search"));
  if (req.query.empty()) return Fail(Coded(code::kInvalidArgument, "the text to find is empty"));
  std::vector<TextRoot> roots;
  std::set<std::string> seen;
  for (const std::string& id : req.projectIds) {
    if (!seen.insert(id).second) continue;
    Result<store::Project> p = n_.project(n_.ctx, id);
    if (!p) return Fail(p.error());
    roots.push_back({p->ID, p->Path});
  }
  Result<std::string> rg = n_.locateRipgrep();
  if (!rg) return Fail(Coded(code::kUnavailable, "searching text needs ripgrep, which is not installed with this build"));
  auto [ctx, cancel] = WithCancel(n_.ctx);  // the hub's context, not the page call's
  std::function<void()> remove = textSearches_.add(req.requestId, cancel);
  Result<contract::TextSearchResult> r = searchTexts(ctx, *rg, roots, req);
  remove();
  cancel();
  return r;
}

Error Service::CancelTextSearch(const std::string& requestId) {
  textSearches_.cancel(requestId);
  return {};
}

Result<contract::TextSearchResult> Service::searchTexts(const Context& parent, const std::string& rg,
                                                        const std::vector<TextRoot>& roots,
                                                        const contract::TextSearchRequest& req) {
  SteadyTime began = std::chrono::steady_clock::now();
  int cap = req.limit >= 1 && req.limit <= kSearchTextCap ? static_cast<int>(req.limit) : kSearchTextCap;
  SteadyTime deadline = began + n_.textDeadline;
  auto [ctx, cancel] = WithCancel(parent);
  struct Outcome {
    RootHits res;
    Error err;
    bool missing = false;
  };
  std::vector<Outcome> outs(roots.size());
  std::counting_semaphore<4> slots(4);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < roots.size(); ++i) {
      slots.acquire();
      tasks.emplace_back([&, i, c = ctx, stop = cancel] {
        Outcome& o = outs[i];
        Error err = searchRoot(c, rg, roots[i], cap, req, deadline, o.res);
        if (Is(err, textsearch::ErrNoRoot)) {
          o.missing = true;
        } else if (err) {
          o.err = err;
          stop();  // the other roots' searches end too
        }
        slots.release();
      });
    }
  }
  Error kept;
  for (const Outcome& o : outs) {
    if (!o.err) continue;
    if (!kept || (Is(kept, ErrCanceled) && !Is(o.err, ErrCanceled))) kept = o.err;
  }
  cancel();
  if (kept) return Fail(textSearchError(kept));

  contract::TextSearchResult out;
  size_t missing = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    Outcome& o = outs[i];
    if (o.missing) {
      out.skipped.push_back(roots[i].id);
      ++missing;
      continue;
    }
    out.filesSearched += o.res.filesSearched;
    out.truncated = out.truncated || o.res.truncated;
    for (size_t k = 0; k < o.res.matches.size(); ++k) {
      textsearch::Match& m = o.res.matches[k];
      contract::TextSearchHit h;
      h.projectId = roots[i].id;
      h.path = std::move(m.Path);
      h.line = m.Line;
      h.column = m.Column;
      h.text = std::move(m.Text);
      for (auto [s, e] : m.Ranges) h.match.push_back(json::List<int64_t>{s, e});
      h.ignored = o.res.ignored[k];
      out.hits.push_back(std::move(h));
    }
  }
  std::stable_sort(out.hits.begin(), out.hits.end(),
                   [](const contract::TextSearchHit& a, const contract::TextSearchHit& b) { return !a.ignored && b.ignored; });
  if (out.hits.size() > static_cast<size_t>(cap)) {
    out.hits.mutable_items().resize(cap);
    out.truncated = true;
  }
  if (!roots.empty() && missing == roots.size()) return Fail(Coded(code::kNotFound, "the project folder is not there"));
  out.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  return out;
}

Error Service::searchRoot(const Context& ctx, const std::string& rg, const TextRoot& root, int cap,
                          const contract::TextSearchRequest& req, SteadyTime deadline, RootHits& out) {
  auto left = [&] {
    Duration d = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    return std::max<Duration>(d, kSearchMinRun);
  };
  textsearch::SearchOptions o{.Executable = rg, .Dir = root.path, .Query = req.query, .Regex = req.regex,
                              .IncludeIgnored = false, .MaxMatches = cap, .Timeout = left()};
  textsearch::SearchResult first;
  Error err = textsearch::Search(ctx, o, first);
  out.matches = first.Matches;
  out.ignored.assign(out.matches.size(), false);
  out.filesSearched = first.FilesSearched;
  out.truncated = first.Truncated;
  if (err) return err;
  if (!req.includeIgnored || first.Truncated) return {};

  o.IncludeIgnored = true;
  o.Timeout = left();
  textsearch::SearchResult second;
  bool timedOut = false;
  if (Error e2 = textsearch::Search(ctx, o, second)) {
    if (!Is(e2, textsearch::ErrTimeout)) return e2;
    timedOut = true;
  }
  std::set<std::pair<std::string, int>> spots;
  for (const textsearch::Match& m : first.Matches) spots.insert({m.Path, m.Line});
  std::vector<textsearch::Match> extras;
  for (textsearch::Match& m : second.Matches) {
    if (!spots.contains({m.Path, m.Line})) extras.push_back(std::move(m));
  }
  std::vector<std::string> paths;
  for (const textsearch::Match& m : extras) paths.push_back(m.Path);
  std::set<std::string> ign = ignoredPaths(ctx, root.path, paths);
  std::stable_sort(extras.begin(), extras.end(), [&](const textsearch::Match& a, const textsearch::Match& b) {
    return !ign.contains(a.Path) && ign.contains(b.Path);
  });
  bool cut = false;
  for (textsearch::Match& m : extras) {
    if (static_cast<int>(out.matches.size()) >= cap) {
      cut = true;
      break;
    }
    bool marked = ign.contains(m.Path);
    out.matches.push_back(std::move(m));
    out.ignored.push_back(marked);
  }
  out.filesSearched = second.FilesSearched;
  out.truncated = second.Truncated || timedOut || cut;
  return {};
}

std::set<std::string> Service::ignoredPaths(const Context& ctx, const std::string& folder,
                                            const std::vector<std::string>& paths) {
  std::set<std::string> out;
  std::map<std::string, bool> linkCache;
  auto isLink = [&](const std::string& rel) {
    auto [it, fresh] = linkCache.try_emplace(rel, false);
    if (fresh) {
      Result<FileInfo> fi = Lstat(folder + "/" + rel);
      it->second = fi && fi->type == FileType::kSymlink;
    }
    return it->second;
  };
  std::vector<std::string> ask;
  for (const std::string& p : paths) {
    if (out.contains(p)) continue;
    bool linked = false;
    for (size_t at = 0; !linked;) {
      size_t slash = p.find('/', at);
      std::string prefix = p.substr(0, slash);
      if (!prefix.empty() && prefix != "." && isLink(prefix)) linked = true;
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    if (linked) {
      out.insert(p);
    } else if (std::find(ask.begin(), ask.end(), p) == ask.end()) {
      ask.push_back(p);
    }
  }
  if (n_.ignored && !ask.empty()) {
    for (const std::string& p : n_.ignored(ctx, folder, ask)) out.insert(p);
  }
  return out;
}

}  // namespace keplo::core::search
