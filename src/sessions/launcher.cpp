// The fenrow of sessions started by another session (their launcher): found
// through the process tree, or for Codex through a Codex tool call shortly
// before the child started.
#include <algorithm>
#include <unordered_map>

#include "agents/hook.h"
#include "base/paths.h"
#include "sessions/service.h"
#include "store/settings_json.h"
#include "store/store.h"

namespace keplo::sessions {

namespace {

constexpr std::string_view kUngroupedFenrow = "ungrouped";
constexpr std::string_view kBackfillKey = "sessions.launchedBackfill";
constexpr size_t kMaxPending = 1024;
constexpr Duration kToolWindow = 30 * kSecond;
constexpr Duration kRetryWithin = 60 * kSecond;
constexpr Duration kBackfillSpan = 7 * 24 * kHour;

// Whether rel (a path made by path::Rel) climbs out of its base.
bool climbsOut(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

}  // namespace

// Returns true iff one folder lies inside the other or they are equal
// (lexically, as Go's filepath.Rel relates them).
bool nestedDirs(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const std::string ca = path::Clean(a);
  const std::string cb = path::Clean(b);
  if (Result<std::string> rel = path::Rel(cb, ca); rel && !climbsOut(*rel)) return true;
  if (Result<std::string> rel = path::Rel(ca, cb); rel && !climbsOut(*rel)) return true;
  return false;
}

std::vector<int64_t> Service::ancestors(int64_t pid) const {
  return opts_.Ancestors ? opts_.Ancestors(pid) : std::vector<int64_t>{};
}

std::pair<std::string, std::string> Service::launcherFenrowLocked(Held h, const Context& ctx, std::string_view id,
                                                                  int64_t pid) {
  if (pid <= 0) return {};
  std::unordered_map<int64_t, size_t> rank;
  const std::vector<int64_t> chain = ancestors(pid);
  for (size_t i = 0; i < chain.size(); i++) {
    if (chain[i] > 1 && chain[i] != pid && !rank.contains(chain[i])) rank[chain[i]] = i;
  }
  if (rank.empty()) return {};

  size_t best = chain.size();
  std::string fenrow;
  std::string launcher;
  for (const auto& [tile_id, t] : tiles_) {
    const std::string& session = t.sessionID.empty() ? t.record : t.sessionID;
    if (session.empty() || session == id) continue;
    for (int64_t p : {t.agentPID, t.ptyPid}) {
      if (p <= 0) continue;
      auto r = rank.find(p);
      if (r == rank.end() || r->second >= best) continue;
      best = r->second;
      fenrow = tileFenrowLocked(h, ctx, t);
      launcher = session;
    }
  }

  store::SessionFilter open;
  open.Open = true;
  Result<store::SessionPage> page = st_->Sessions.List(ctx, open);
  if (!page) logf("launcher: sessions for %s: %v", id, page.error());
  if (page) {
    for (const store::Session& s : page->Sessions) {
      if (s.ID == id || s.AgentPID <= 0) continue;
      auto r = rank.find(s.AgentPID);
      if (r == rank.end() || r->second >= best) continue;
      best = r->second;
      fenrow = s.Archived ? "" : s.FenrowID;
      launcher = s.ID;
    }
  }
  if (fenrow == kUngroupedFenrow) fenrow.clear();
  return {fenrow, launcher};
}

std::pair<std::string, std::string> Service::toolLauncherFenrowLocked(Held h, const Context& ctx,
                                                                      const store::Session& row) {
  if (row.Agent != "codex" || row.Origin != "external" || row.StartedAt.IsZero()) return {};
  const std::string dir = row.Cwd.empty() ? projectPath(ctx, row.ProjectID) : row.Cwd;
  if (dir.empty()) return {};
  Result<std::vector<std::string>> callers =
      st_->Events.CodexToolCallers(ctx, row.StartedAt.Add(-kToolWindow), row.StartedAt);
  if (!callers) {
    logf("launcher: tool calls for %s: %v", row.ID, callers.error());
    return {};
  }
  bool found = false;
  std::string fenrow;
  std::string launcher;
  for (const std::string& caller : *callers) {
    if (caller == row.ID) continue;
    Result<store::Session> c = st_->Sessions.Get(ctx, caller);
    if (!c) continue;
    const std::string cdir = c->Cwd.empty() ? projectPath(ctx, c->ProjectID) : c->Cwd;
    if (!nestedDirs(dir, cdir)) continue;
    std::string f = (c->Archived || c->FenrowID == kUngroupedFenrow) ? "" : c->FenrowID;
    if (found && f != fenrow) return {};  // callers in different fenrows: no launcher
    found = true;
    fenrow = f;
    launcher = caller;
  }
  (void)h;
  if (!found) return {};
  return {fenrow, launcher};
}

bool Service::assignLauncherLocked(Held h, const Context& ctx, int64_t pid, const store::Session& row) {
  auto [fenrow, launcher] = launcherFenrowLocked(h, ctx, row.ID, pid);
  std::string_view by = "process";
  if (fenrow.empty()) {
    // A launcher found by the process walk stays when the tool calls give no fenrow.
    auto [tool_fenrow, tool_launcher] = toolLauncherFenrowLocked(h, ctx, row);
    if (!tool_fenrow.empty() || launcher.empty()) {
      fenrow = std::move(tool_fenrow);
      launcher = std::move(tool_launcher);
      by = "tool call";
    }
  }
  if (!fenrow.empty()) {
    if (Error err = st_->Sessions.SetLaunchedBy(ctx, row.ID, launcher)) logf("launcher: record %s: %v", row.ID, err);
    if (Result<store::FenrowItem> item = st_->Items.Assign(ctx, store::kItemSession, row.ID, fenrow); !item) {
      logf("launcher: assign %s: %v", row.ID, item.error());
      return false;
    }
    launcherPending_.erase(row.ID);
    logf("launcher: session=%s fenrow=%s launcher=%s by=%s", row.ID, fenrow, launcher, by);
    return true;
  }
  if (!launcher.empty()) {
    if (Error err = st_->Sessions.SetLaunchedBy(ctx, row.ID, launcher)) logf("launcher: record %s: %v", row.ID, err);
    logf("launcher: session=%s launcher=%s by=%s (no fenrow)", row.ID, launcher, by);
  }
  return false;
}

void Service::noteLauncherPendingLocked(Held, const std::string& id, Time at) {
  if (!launcherPending_.contains(id) && launcherPending_.size() >= kMaxPending) launcherPending_.clear();
  launcherPending_[id] = at;
}

bool Service::joinLauncherFenrowLocked(Held h, const Context& ctx, std::string_view given, const store::Session& row,
                                       const agents::Event& ev) {
  // Only a session that would otherwise land in "ungrouped" looks for its launcher.
  if (!row.FenrowID.empty() || !given.empty() || row.Origin == "managed" || ev.signal == agents::kSignalClosed) {
    return false;
  }
  if (assignLauncherLocked(h, ctx, ev.agentPid.value_or(0), row)) return true;
  noteLauncherPendingLocked(h, row.ID, now());
  return false;
}

bool Service::retryLauncherLocked(Held h, const Context& ctx, int64_t pid, Time now, const store::Session& row) {
  auto it = launcherPending_.find(row.ID);
  if (it == launcherPending_.end()) return false;
  const Time noted = it->second;
  launcherPending_.erase(it);
  if (now.Sub(noted) > kRetryWithin) return false;
  Result<store::FenrowItem> item = st_->Items.Get(ctx, store::kItemSession, row.ID);
  if (!item || item->FenrowID != kUngroupedFenrow || item->Archived()) return false;
  return assignLauncherLocked(h, ctx, pid, row);
}

int Service::AttachLaunched(const Context& ctx) {
  bool done = false;
  store::SettingLookup got = st_->Settings.Get(ctx, kBackfillKey, done);
  if (got.err || (got.found && done)) return 0;

  std::unique_lock lock(mu_);
  Held h(lock);
  const Time since = now().Add(-kBackfillSpan);
  store::SessionFilter f;
  f.Agent = "codex";
  f.From = since;
  Result<store::SessionPage> page = st_->Sessions.List(ctx, f);
  if (!page) {
    logf("launcher: backfill: %v", page.error());
    return 0;
  }
  int attached = 0;
  for (const store::Session& s : page->Sessions) {
    if (s.Archived || !(s.FenrowID.empty() || s.FenrowID == kUngroupedFenrow) || s.StartedAt < since) continue;
    auto [fenrow, launcher] = toolLauncherFenrowLocked(h, ctx, s);
    if (fenrow.empty()) continue;
    if (Error err = st_->Sessions.SetLaunchedBy(ctx, s.ID, launcher)) {
      logf("launcher: backfill record %s: %v", s.ID, err);
    }
    if (Result<store::FenrowItem> item = st_->Items.Assign(ctx, store::kItemSession, s.ID, fenrow); !item) {
      logf("launcher: backfill %s: %v", s.ID, item.error());
      continue;
    }
    logf("launcher: session=%s fenrow=%s launcher=%s by=backfill", s.ID, fenrow, launcher);
    attached++;
  }
  if (Error err = st_->Settings.Put(ctx, kBackfillKey, true)) logf("launcher: backfill: %v", err);
  return attached;
}

}  // namespace keplo::sessions
