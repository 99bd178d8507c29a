#include "agents/claude/discover.h"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

#include "agents/claude/adapter.h"
#include "agents/claude/foldcache.h"
#include "agents/claude/summary.h"
#include "agents/claude/transcript_dom.h"
#include "agents/filelookup.h"
#include "agents/launch.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/uuid.h"

namespace keplo::agents::claude {

namespace {

namespace sj = simdjson::dom;

// A transcript line as discovery and usage decode it (Go's rules: a declared
// key of the wrong JSON type rejects the line; null is absent).
struct lineRec {
  std::string_view type, sessionId, cwd, timestamp, version, aiTitle, customTitle, entrypoint;
  bool hasMessage = false;
  std::string_view msgID, msgModel;
  bool hasUsage = false;
  int64_t input = 0, output = 0, cacheCreation = 0, cacheRead = 0;
};

bool decodeUsage(Elem e, lineRec& r) {
  if (e.is_null()) return true;
  sj::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return false;
  r.hasUsage = true;
  for (auto field : o) {
    const std::string_view k = field.key;
    int64_t* slot = k == "input_tokens"                  ? &r.input
                    : k == "output_tokens"               ? &r.output
                    : k == "cache_creation_input_tokens" ? &r.cacheCreation
                    : k == "cache_read_input_tokens"     ? &r.cacheRead
                                                         : nullptr;
    if (slot != nullptr && !getInt(field.value, *slot)) return false;
  }
  return true;
}

bool decodeMessage(Elem e, lineRec& r) {
  if (e.is_null()) return true;
  sj::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return false;
  r.hasMessage = true;
  for (auto field : o) {
    const std::string_view k = field.key;
    if (k == "id") {
      if (!getString(field.value, r.msgID)) return false;
    } else if (k == "model") {
      if (!getString(field.value, r.msgModel)) return false;
    } else if (k == "usage") {
      if (!decodeUsage(field.value, r)) return false;
    }
  }
  return true;
}

bool decodeRec(Elem root, lineRec& r) {
  sj::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return false;
  for (auto field : o) {
    const std::string_view k = field.key;
    std::string_view* slot = k == "type"          ? &r.type
                             : k == "sessionId"   ? &r.sessionId
                             : k == "cwd"         ? &r.cwd
                             : k == "timestamp"   ? &r.timestamp
                             : k == "version"     ? &r.version
                             : k == "aiTitle"     ? &r.aiTitle
                             : k == "customTitle" ? &r.customTitle
                             : k == "entrypoint"  ? &r.entrypoint
                                                  : nullptr;
    if (slot != nullptr) {
      if (!getString(field.value, *slot)) return false;
    } else if (k == "message") {
      if (!decodeMessage(field.value, r)) return false;
    }
  }
  return true;
}

// ---- Snapshot forms ----

nlohmann::json timeJSON(Time t) { return nlohmann::json::array({t.Unix(), t.Nanosecond()}); }
Time timeOf(const nlohmann::json& j) { return Time::FromUnix(j.at(0).get<int64_t>(), j.at(1).get<int64_t>()); }

nlohmann::json transcriptJSON(const transcriptFold& f) {
  return {{"NativeID", f.S.NativeID},
          {"Cwd", f.S.Cwd},
          {"Model", f.S.Model},
          {"AgentVersion", f.S.AgentVersion},
          {"StartedAt", timeJSON(f.S.StartedAt)},
          {"LastActivityAt", timeJSON(f.S.LastActivityAt)},
          {"AITitle", f.AITitle},
          {"CustomTitle", f.CustomTitle},
          {"Entrypoint", f.Entrypoint}};
}

std::optional<transcriptFold> transcriptOf(const nlohmann::json& j) {
  try {
    transcriptFold f;
    f.S.NativeID = j.at("NativeID").get<std::string>();
    f.S.Cwd = j.at("Cwd").get<std::string>();
    f.S.Model = j.at("Model").get<std::string>();
    f.S.AgentVersion = j.at("AgentVersion").get<std::string>();
    f.S.StartedAt = timeOf(j.at("StartedAt"));
    f.S.LastActivityAt = timeOf(j.at("LastActivityAt"));
    f.AITitle = j.at("AITitle").get<std::string>();
    f.CustomTitle = j.at("CustomTitle").get<std::string>();
    f.Entrypoint = j.at("Entrypoint").get<std::string>();
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::json usageJSON(const usageFold& f) {
  nlohmann::json list = nlohmann::json::array();
  for (const UsageMessage& m : f.M.List) {
    list.push_back({m.ID, timeJSON(m.At), m.Input, m.Output, m.CacheRead, m.CacheWrite, m.Model});
  }
  return {{"List", std::move(list)}, {"Last", timeJSON(f.Last)}, {"Model", f.Model}};
}

// The index is rebuilt from the list, so a restored fold keeps its invariant
// whatever the file held.
std::optional<usageFold> usageOfJSON(const nlohmann::json& j) {
  try {
    usageFold f;
    for (const nlohmann::json& m : j.at("List")) {
      f.M.add({m.at(0).get<std::string>(), timeOf(m.at(1)), m.at(2).get<int64_t>(), m.at(3).get<int64_t>(),
               m.at(4).get<int64_t>(), m.at(5).get<int64_t>(), m.at(6).get<std::string>()});
    }
    f.Last = timeOf(j.at("Last"));
    f.Model = j.at("Model").get<std::string>();
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string stem(std::string_view file) {
  std::string name = path::Base(file);
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

}  // namespace

bool realModel(std::string_view name) { return !name.empty() && !name.starts_with("<"); }

namespace {

template <class F>
foldCache<F>* withSaver(foldCache<F>* cache) {
  RegisterSnapshotSaver([cache] { return cache->save(); });
  return cache;
}

}  // namespace

// Each cache files its snapshot saver when it is first used: a process that
// never folds (the helper modes) registers nothing, and an unused cache has
// nothing to save.
foldCache<transcriptFold>& transcriptFolds() {
  static auto* cache = withSaver(new foldCache<transcriptFold>({
      .maxEntries = 32768,
      .maxCost = 32768,
      .snap = std::make_shared<Snapshot>("claude-transcripts", 2),
      .snapEntries = 1024,
      .snapCost = 1024,
      .encode = transcriptJSON,
      .decode = transcriptOf,
  }));
  return *cache;
}

foldCache<usageFold>& usageFolds() {
  static auto* cache = withSaver(new foldCache<usageFold>({
      .maxEntries = 8192,
      .maxCost = 400000,
      .weight = [](const usageFold& f) { return static_cast<int>(f.M.List.size()); },
      .snap = std::make_shared<Snapshot>("claude-usage", 1),
      .snapEntries = 2048,
      .snapCost = 200000,
      .encode = usageJSON,
      .decode = usageOfJSON,
  }));
  return *cache;
}

// ---- Discovery ----

void foldTranscriptLine(transcriptFold& f, int64_t, std::string_view line) {
  Parsed doc(line);
  if (!doc.ok()) return;
  lineRec r;
  if (!decodeRec(doc.root(), r)) return;
  if (f.Entrypoint.empty()) f.Entrypoint = std::string(r.entrypoint);
  if (f.S.NativeID.empty()) f.S.NativeID = std::string(r.sessionId);
  if (f.S.Cwd.empty()) f.S.Cwd = std::string(r.cwd);
  if (!r.version.empty()) f.S.AgentVersion = std::string(r.version);
  ExpandTimes(f.S.StartedAt, f.S.LastActivityAt, ParseTime(r.timestamp));
  if (r.type == "assistant") {
    if (r.hasMessage && realModel(r.msgModel)) f.S.Model = std::string(r.msgModel);
  } else if (r.type == "custom-title") {
    f.CustomTitle = std::string(r.customTitle);
  } else if (r.type == "ai-title") {
    f.AITitle = std::string(r.aiTitle);
  }
}

ParsedTranscript parseTranscript(const std::string& path) {
  ParsedTranscript out;
  auto folded = transcriptFolds().foldVer(
      path, path, [] { return transcriptFold{}; }, [](const transcriptFold& f) { return f; }, foldTranscriptLine);
  out.warnings = folded.warnings;
  if (folded.err) {
    out.warnings.push_back({path, 0, folded.err.message()});
    return out;
  }
  const transcriptFold& f = *folded.view;
  if (f.Entrypoint.size() >= 4 && f.Entrypoint.starts_with("sdk-")) return out;
  DiscoveredSession s = f.S;
  s.Agent = std::string(kID);
  s.TranscriptPath = path;
  if (s.NativeID.empty()) {
    const std::string name = stem(path);
    if (!Uuid::Valid(name)) {
      out.warnings.push_back({path, 0, "no session id"});
      return out;
    }
    s.NativeID = std::string(name);
  }
  s.Title = f.CustomTitle.empty() ? f.AITitle : f.CustomTitle;
  out.session = std::move(s);
  return out;
}

DiscoverResult discover(const Context& ctx, const std::string& root, Time since) {
  DiscoverResult out;
  if (root.empty()) return out;
  const std::vector<std::string> files = Glob(path::Join(GlobEscape(root), "projects", "*", "*.jsonl"));
  for (const std::string& file : files) {
    if (Error err = ctx.Err()) {
      out.Err = err;
      return out;
    }
    if (!since.IsZero()) {
      Result<FileInfo> info = Stat(file);
      if (info && info->mtime < since) continue;
    }
    ParsedTranscript t = parseTranscript(file);
    out.Warnings.insert(out.Warnings.end(), t.warnings.begin(), t.warnings.end());
    if (t.session && KeepSince(since, *t.session)) out.Sessions.push_back(std::move(*t.session));
  }
  std::stable_sort(out.Sessions.begin(), out.Sessions.end(),
                   [](const DiscoveredSession& a, const DiscoveredSession& b) {
                     if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
                     return a.NativeID < b.NativeID;
                   });
  return out;
}

// ---- Usage ----

void usageMessages::add(const UsageMessage& m) {
  auto it = ByID.find(m.ID);
  if (it == ByID.end()) {
    ByID.emplace(m.ID, List.size());
    List.push_back(m);
    return;
  }
  UsageMessage& s = List[it->second];
  s.Input = std::max(s.Input, m.Input);
  s.Output = std::max(s.Output, m.Output);
  s.CacheRead = std::max(s.CacheRead, m.CacheRead);
  s.CacheWrite = std::max(s.CacheWrite, m.CacheWrite);
  if (s.At.IsZero()) s.At = m.At;
  if (s.Model.empty()) s.Model = m.Model;
}

namespace {

// The usage step of one transcript of a session.
foldCache<usageFold>::Step usageStepFor(const std::string& native_id, const std::string& file) {
  return [native_id, file](usageFold& f, int64_t number, std::string_view line) {
    Parsed doc(line);
    if (!doc.ok()) return;
    lineRec r;
    if (!decodeRec(doc.root(), r)) return;
    if (Time t = ParseTime(r.timestamp); !t.IsZero()) f.Last = t;
    if (r.type != "assistant" || !r.hasMessage || !r.hasUsage) return;
    UsageMessage m;
    m.ID = r.msgID.empty() ? Sprintf("claude-line:%s:%s:%d", native_id, file, number) : std::string(r.msgID);
    m.At = f.Last;
    if (realModel(r.msgModel)) {
      f.Model = std::string(r.msgModel);
      m.Model = f.Model;
    }
    m.Input = r.input;
    m.Output = r.output;
    m.CacheRead = r.cacheRead;
    m.CacheWrite = r.cacheCreation;
    f.M.add(m);
  };
}

struct usageFile {
  std::string path;
  std::shared_ptr<const usageFold> fold;
  foldID id;
};

Result<usageFile> foldUsage(const std::string& path, const std::string& native_id) {
  std::string key = native_id;
  key.push_back('\0');
  key += path;
  auto folded = usageFolds().foldVer(
      key, path, [] { return usageFold{}; }, [](const usageFold& f) { return f; }, usageStepFor(native_id, stem(path)));
  if (folded.err) return Fail(folded.err);
  return usageFile{path, folded.view, folded.id};
}

// The merged usage of one session.
struct usageSession {
  std::mutex mu;  // guards m and files; taken before the registry's mutex
  std::string key;
  usageMessages m;
  std::map<std::string, foldID> files;  // the fold last merged from each file
  bool merged = false;
  int64_t cost = 0;  // booked in the registry; guarded by the registry's mutex
};

// The usage sessions: at most 64, at most 200000 booked messages (the one
// being booked excepted), most recently used first.
class usageRegistryT {
 public:
  std::shared_ptr<usageSession> of(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return *it->second;
    }
    while (recent_.size() >= kMaxSessions) evictBack();
    auto s = std::make_shared<usageSession>();
    s->key = key;
    recent_.push_front(s);
    byKey_[key] = recent_.begin();
    return s;
  }

  void setCost(const std::shared_ptr<usageSession>& s, int64_t cost) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(s->key);
    if (it == byKey_.end() || *it->second != s) return;  // evicted meanwhile: not booked again
    total_ += cost - s->cost;
    s->cost = cost;
    while (total_ > kMaxMessages && !recent_.empty() && recent_.back() != s) evictBack();
  }

  void release() {
    std::lock_guard lock(mu_);
    byKey_.clear();
    recent_.clear();
    total_ = 0;
  }

  usageRegistryStats stats() {
    std::lock_guard lock(mu_);
    usageRegistryStats st{.total = total_};
    for (const auto& s : recent_) st.keys.push_back(s->key);
    return st;
  }

 private:
  static constexpr size_t kMaxSessions = 64;
  static constexpr int64_t kMaxMessages = 200000;

  void evictBack() {
    total_ -= recent_.back()->cost;
    byKey_.erase(recent_.back()->key);
    recent_.pop_back();
  }

  std::mutex mu_;  // guards everything below
  std::list<std::shared_ptr<usageSession>> recent_;
  std::map<std::string, std::list<std::shared_ptr<usageSession>>::iterator> byKey_;
  int64_t total_ = 0;
};

usageRegistryT& registry() {
  static auto* r = new usageRegistryT;
  return *r;
}

std::vector<UsageMessage> mergeUsage(const std::string& key, const std::vector<usageFile>& files) {
  std::shared_ptr<usageSession> s = registry().of(key);
  std::lock_guard lock(s->mu);
  bool rebuild = !s->merged || files.size() < s->files.size();
  std::set<std::string_view> handed;
  for (const usageFile& f : files) {
    handed.insert(f.path);
    auto it = s->files.find(f.path);
    if (it != s->files.end() && it->second.epoch != f.id.epoch) rebuild = true;
  }
  for (const auto& [p, id] : s->files) {
    if (!handed.contains(p)) rebuild = true;
  }
  if (rebuild) {
    s->m = usageMessages{};
    size_t n = 0;
    for (const usageFile& f : files) n += f.fold->M.List.size();
    s->m.List.reserve(n + n / 4 + 16);
    s->files.clear();
  }
  s->merged = true;
  for (const usageFile& f : files) {
    auto it = s->files.find(f.path);
    if (it != s->files.end() && it->second == f.id) continue;
    for (const UsageMessage& m : f.fold->M.List) s->m.add(m);
    s->files[f.path] = f.id;
  }
  registry().setCost(s, static_cast<int64_t>(s->m.List.size()));
  return s->m.List;  // a copy: later merges never change it
}

}  // namespace

Result<UsageReport> usageOf(const std::string& native_id, const std::string& main) {
  auto none = [](Error err) -> Result<UsageReport> { return Fail(std::move(err)); };
  if (Result<FileInfo> info = Stat(main); !info) {
    return none(Errorf("claude %s: %w", native_id, ErrSessionFilesNotFound));
  }
  Result<usageFile> head = foldUsage(main, native_id);
  if (!head) return none(head.error());
  std::vector<usageFile> files = {*head};
  const std::string folder = main.ends_with(".jsonl") ? main.substr(0, main.size() - 6) : main;
  std::vector<std::string> extra = Glob(path::Join(GlobEscape(folder), "subagents", "*.jsonl"));
  for (const std::string& f : Glob(path::Join(GlobEscape(folder), "subagents", "workflows", "wf_*", "agent-*.jsonl"))) {
    if (validRunID(path::Base(path::Dir(f)))) extra.push_back(f);
  }
  for (const std::string& f : extra) {
    if (Result<usageFile> u = foldUsage(f, native_id)) files.push_back(std::move(*u));
  }
  std::string key = native_id;
  key.push_back('\0');
  key += main;
  UsageReport r;
  r.Kind = std::string(kUsageEstimate);
  r.Model = head->fold->Model;
  r.Messages = mergeUsage(key, files);
  for (const UsageMessage& m : r.Messages) {
    r.InputTokens += m.Input;
    r.OutputTokens += m.Output;
    r.CacheReadTokens += m.CacheRead;
    r.CacheWriteTokens += m.CacheWrite;
  }
  return r;
}

usageRegistryStats usageRegistry() { return registry().stats(); }

int DropFolds() {
  registry().release();
  int n = transcriptFolds().reset();
  n += usageFolds().reset();
  return n;
}

Result<DiscoverResult> Adapter::Discover(const Context& ctx, Time since) const {
  return discover(ctx, DataRoot(), since);
}

Result<UsageReport> Adapter::Usage(const Context&, const KnownSession& s) const {
  std::string main = s.TranscriptPath;
  const std::string root = DataRoot();
  if (main.empty()) {
    // The id becomes a pattern element: only a plain id may, so that "*" or
    // "[" can never select another session's transcript.
    if (!ValidateSessionID(s.NativeID) && SafeID(s.NativeID) && !root.empty()) {
      std::vector<std::string> found = Glob(path::Join(GlobEscape(root), "projects", "*", s.NativeID + ".jsonl"));
      if (!found.empty()) main = found.front();
    }
    if (main.empty()) return Fail(Errorf("claude %s: %w", s.NativeID, ErrSessionFilesNotFound));
  }
  return usageOf(s.NativeID, main);
}

}  // namespace keplo::agents::claude
