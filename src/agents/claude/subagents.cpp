#include "agents/claude/subagents.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agents/claude/adapter.h"
#include "agents/claude/tailcache.h"
#include "agents/claude/tasks.h"
#include "agents/claude/workflows.h"
#include "agents/filelookup.h"
#include "base/paths.h"

namespace keplo::agents::claude {

namespace {

constexpr size_t kMetaMax = 4095;
constexpr size_t kPassesMax = 2048;
constexpr size_t kMetaBytes = 65536;
constexpr Duration kPassTrust = 5 * kSecond;
constexpr Duration kNoticeSlack = 5 * kSecond;
constexpr int kSubagentsConsidered = 20;

struct cachedMeta {
  int64_t size = 0;
  Time mod;
  subagentMeta meta;
};

struct MetaCache {
  std::mutex mu;  // guards map
  std::unordered_map<std::string, cachedMeta> map;
};

MetaCache& metaCache() {
  static auto* c = new MetaCache();
  return *c;
}

struct subagentStatPass {
  dirStamp stamp;
  SteadyTime at;
  std::vector<subagentFile> files;  // newest first
};

struct Passes {
  std::mutex mu;  // guards map and clock
  std::unordered_map<std::string, subagentStatPass> map;
  std::shared_ptr<const Clock> clock;
};

Passes& passes() {
  static auto* p = new Passes();
  return *p;
}

std::shared_ptr<const Clock> passClock() {
  Passes& p = passes();
  std::lock_guard lock(p.mu);
  if (p.clock) return p.clock;
  return RealClock::Shared();
}

void rememberSubagents(const std::string& folder, const dirStamp& stamp, const std::vector<subagentFile>& files) {
  if (stamp.zero()) return;
  const SteadyTime now = passClock()->Steady();
  Passes& p = passes();
  std::lock_guard lock(p.mu);
  if (p.map.size() >= kPassesMax) p.map.clear();
  p.map[folder] = subagentStatPass{stamp, now, files};
}

// The first `limit` files of a fresh pass of an unchanged folder, inspected
// again; nullopt when there is no such pass or one of them is gone.
std::optional<std::vector<subagentFile>> newestKnownSubagents(const std::string& folder, const dirStamp& stamp,
                                                              int limit) {
  if (stamp.zero()) return std::nullopt;
  const SteadyTime now = passClock()->Steady();
  std::vector<subagentFile> files;
  {
    Passes& p = passes();
    std::lock_guard lock(p.mu);
    auto it = p.map.find(folder);
    if (it == p.map.end() || !(it->second.stamp == stamp) || now - it->second.at >= kPassTrust) return std::nullopt;
    const auto& all = it->second.files;
    files.assign(all.begin(), all.begin() + std::min<ptrdiff_t>(static_cast<ptrdiff_t>(all.size()), limit));
  }
  for (subagentFile& f : files) {
    Result<FileInfo> fi = Lstat(f.path);
    if (!fi || !fi->IsRegular()) return std::nullopt;
    f.info = *fi;
  }
  newestFirst(files, 0);
  return files;
}

std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The notice of a task or call id in the ledger.
const noticeAt* noticeOf(const ledgerView& view, std::string_view id) {
  if (id.empty() || !view.notices) return nullptr;
  auto it = view.notices->find(id);
  return it == view.notices->end() ? nullptr : &it->second;
}

}  // namespace

std::string agentIDOfName(std::string_view name) {
  constexpr std::string_view kPrefix = "agent-", kSuffix = ".jsonl";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return "";
  }
  std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return SafeID(id) ? std::string(id) : "";
}

std::string sessionIDOf(std::string_view transcript_path) {
  std::string base = path::Base(transcript_path);
  if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
  return SafeID(base) ? base : "";
}

void newestFirst(std::vector<subagentFile>& files, int limit) {
  std::sort(files.begin(), files.end(), [](const subagentFile& a, const subagentFile& b) {
    if (a.info.mtime != b.info.mtime) return a.info.mtime > b.info.mtime;
    return a.id < b.id;
  });
  if (limit > 0 && static_cast<size_t>(limit) < files.size()) files.resize(static_cast<size_t>(limit));
}

std::vector<subagentFile> subagentFiles(const std::string& transcript_path, int limit) {
  if (transcript_path.empty()) return {};
  const std::string session = sessionIDOf(transcript_path);
  if (session.empty()) return {};
  const std::string folder = path::Join(path::Dir(transcript_path), session, "subagents");
  const dirListingResult listing = listDirStamped(folder);
  if (limit > 0) {
    if (auto known = newestKnownSubagents(folder, listing.stamp, limit)) return std::move(*known);
  }
  std::vector<subagentFile> files;
  for (const dirEnt& e : *listing.entries) {
    std::string id = agentIDOfName(e.name);
    if (id.empty()) continue;
    std::string p = path::Join(folder, e.name);
    Result<FileInfo> fi = Lstat(p);  // links are not followed
    if (!fi || !fi->IsRegular()) continue;
    files.push_back({std::move(id), std::move(p), *fi});
  }
  newestFirst(files, 0);
  rememberSubagents(folder, listing.stamp, files);
  if (limit > 0 && static_cast<size_t>(limit) < files.size()) files.resize(static_cast<size_t>(limit));
  return files;
}

subagentMeta readSubagentMeta(const std::string& meta_path) {
  subagentMeta m;
  Result<UniqueFd> fd = OpenRegular(meta_path);
  if (!fd) return m;
  std::string buf(kMetaBytes, '\0');
  Result<size_t> n = ReadAt(fd->get(), std::span<char>(buf.data(), buf.size()), 0);
  if (!n) return m;
  buf.resize(*n);
  nlohmann::json j = nlohmann::json::parse(buf, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return m;
  m.AgentType = str(j, "agentType");
  m.Description = str(j, "description");
  m.ToolUseID = str(j, "toolUseId");
  m.RequestShape = str(j, "requestShape");
  if (auto it = j.find("finished"); it != j.end() && it->is_boolean()) m.Finished = it->get<bool>();
  m.WorktreePath = str(j, "worktreePath");
  m.WorktreeBranch = str(j, "worktreeBranch");
  return m;
}

subagentMeta subagentMetaOf(const std::string& meta_path) {
  Result<FileInfo> fi = Stat(meta_path);
  if (!fi) return {};
  if (!fi->IsRegular()) return readSubagentMeta(meta_path);
  MetaCache& c = metaCache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.map.find(meta_path);
    if (it != c.map.end() && it->second.size == fi->size && it->second.mod == fi->mtime) return it->second.meta;
  }
  subagentMeta m = readSubagentMeta(meta_path);
  std::lock_guard lock(c.mu);
  if (c.map.size() > kMetaMax) c.map.clear();
  c.map[meta_path] = cachedMeta{fi->size, fi->mtime, m};
  return m;
}

void setSubagentPassClock(std::shared_ptr<const Clock> clock) {
  Passes& p = passes();
  std::lock_guard lock(p.mu);
  p.clock = std::move(clock);
}

size_t subagentMetaCount() {
  MetaCache& c = metaCache();
  std::lock_guard lock(c.mu);
  return c.map.size();
}

int ReleaseDirListings() {
  {
    Passes& p = passes();
    std::lock_guard lock(p.mu);
    p.map.clear();
  }
  return releaseDirListingCache();
}

std::vector<subagentFile> foreignRunAgentFiles(const std::string& root, const std::string& transcript_path) {
  if (transcript_path.empty()) return {};
  Result<FileInfo> fi = Stat(transcript_path);
  if (!fi || !fi->IsRegular()) return {};
  const TailInfo info = sharedTailCache().info(transcript_path, *fi, false);
  if (!info.launches || info.launches->empty()) return {};
  const std::string session = sessionIDOf(transcript_path);
  if (session.empty()) return {};
  const std::string own = path::Join(path::Dir(transcript_path), session, "subagents", "workflows");
  const std::string projects = path::Join(root, "projects");
  std::vector<subagentFile> out;
  for (const auto& [run_id, launch] : *info.launches) {
    if (launch.dir.empty()) continue;
    std::optional<std::string> dir = launchDir(projects, run_id, launch.dir);
    if (!dir || path::Dir(*dir) == own) continue;
    for (const dirEnt& e : *listDirStamped(*dir).entries) {
      std::string id = agentIDOfName(e.name);
      if (id.empty()) continue;
      std::string p = path::Join(*dir, e.name);
      Result<FileInfo> afi = Stat(p);  // run folders of other sessions: links followed
      if (!afi || !afi->IsRegular()) continue;
      out.push_back({std::move(id), std::move(p), *afi});
    }
  }
  return out;
}

std::vector<subagentFile> agentTranscripts(const std::string& root, const std::string& transcript_path, int limit) {
  std::vector<subagentFile> all = subagentFiles(transcript_path, 0);
  for (subagentFile& f : workflowAgentFiles(transcript_path)) all.push_back(std::move(f));
  for (subagentFile& f : foreignRunAgentFiles(root, transcript_path)) all.push_back(std::move(f));
  newestFirst(all, limit);
  return all;
}

std::vector<Subagent> subagentsOf(const std::string& transcript_path, const KnownSession& s, Time cutoff, int limit) {
  std::vector<subagentFile> files = subagentFiles(transcript_path, kSubagentsConsidered);
  std::vector<Subagent> out;
  if (files.empty()) return out;
  TailCache& cache = sharedTailCache();
  TailInfo main;
  if (Result<FileInfo> fi = Stat(transcript_path); fi && fi->IsRegular()) {
    main = cache.info(transcript_path, *fi, false);
  }
  const ledgerView ledger = ledgerOf(transcript_path);
  std::optional<Time> process_start;
  if (s.AgentPIDStartedAt >= 1) process_start = Time::FromUnixMilli(s.AgentPIDStartedAt);
  int64_t to_mark = main.pendingAgents;

  // Whether the ledger holds a "waiting" notice from this process's run
  // (looked for once, at the first old file).
  std::optional<bool> waiting_known;
  auto waiting_notice = [&] {
    if (!waiting_known) {
      waiting_known = false;
      for (const auto& [id, n] : *ledger.notices) {
        if (n.status == "waiting" && (!process_start || n.at >= *process_start)) waiting_known = true;
      }
    }
    return *waiting_known;
  };

  for (const subagentFile& f : files) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    const bool old = f.info.mtime < cutoff;
    if (old && to_mark <= 0 && !waiting_notice()) break;
    std::string meta_path = f.path.substr(0, f.path.size() - 6) + ".meta.json";
    const subagentMeta meta = subagentMetaOf(meta_path);
    const TailInfo own = cache.info(f.path, f.info, true);

    const std::string& call_id = meta.ToolUseID;
    const bool background =
        meta.RequestShape == "background" || (!call_id.empty() && main.async && main.async->contains(call_id));
    const noticeAt* notice = noticeOf(ledger, f.id);
    if (!notice) notice = noticeOf(ledger, call_id);
    bool applies = false;
    if (notice) {
      applies = notice->at.IsZero() ||
                (notice->at >= own.turn.StartedAt && !(own.lastAt > notice->at.Add(kNoticeSlack)));
    }
    const bool waiting = applies && notice->status == "waiting";

    Subagent a;
    a.ID = f.id;
    a.Type = meta.AgentType;
    a.Description = meta.Description;
    a.ToolUseID = call_id;
    a.WorktreePath = meta.WorktreePath;
    a.WorktreeBranch = meta.WorktreeBranch;
    a.Async = background;
    a.StartedAt = cache.started(f.path);
    a.LastActivityAt = f.info.mtime;
    a.ToolCount = own.toolCount;
    a.LastAction = own.lastAction;
    if (waiting) {
      a.Ended = false;
    } else if (meta.Finished || own.turn.State == kTurnEnded || own.handback || applies) {
      a.Ended = true;
    } else if (call_id.empty() || background) {
      a.Ended = false;
    } else {
      a.Ended = main.done && main.done->contains(call_id);
    }
    a.Failed = applies && notice->status == "failed";
    a.Stopped = applies && (notice->status == "stopped" || notice->status == "killed");
    if (!a.Ended && process_start && f.info.mtime < *process_start) {
      a.Ended = true;
      a.Stopped = true;
    }
    if (background && !a.Ended && (to_mark > 0 || waiting)) {
      a.Pending = true;
      if (to_mark > 0) --to_mark;
    }
    if (!old || a.Pending) out.push_back(std::move(a));
  }
  return out;
}

std::vector<Subagent> Adapter::Subagents(const KnownSession& s, Time cutoff, int max) const {
  return subagentsOf(transcript(s), s, cutoff, max);
}

bool Adapter::TurnCutOff(const KnownSession& s) const {
  if (Detail(s).Turn.State == kTurnMidTurn) return true;
  const Time now = RealClock::Shared()->Now();
  for (const Subagent& a : Subagents(s, now, 0)) {
    if (a.Pending) return true;
  }
  for (const Workflow& w : Workflows(s, now, 0)) {
    if (w.Pending) return true;
  }
  return false;
}

}  // namespace keplo::agents::claude
