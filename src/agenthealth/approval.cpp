// Hook approval and sign-in tracking, and Copilot's rejection of the hook
// file read from its process logs.
//
// Agents whose hooks run only after the user trusted them give no sign of a
// pending approval: a terminal of such an agent that produced output and
// sent no hook event within ApprovalTimeout marks the agent (or its account
// folder) as awaiting approval. Marks live only in memory.
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>

#include "agenthealth/health.h"
#include "agents/hook.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"

namespace keplo::agenthealth {

namespace {

constexpr int64_t kCopilotTail = 262144;  // the part of a log read for the rejection line

// Native events that show the agent is signed in.
bool signedInEvent(std::string_view native) {
  static constexpr std::string_view kEvents[] = {"Stop",        "stop",           "agentStop",         "PostToolUse",
                                                 "postToolUse", "PostInvocation", "afterAgentResponse"};
  return std::find(std::begin(kEvents), std::end(kEvents), native) != std::end(kEvents);
}

bool rejectLine(std::string_view line) {
  size_t at = line.find("Invalid hook configuration in");
  return at != std::string_view::npos && line.find("keplo.json", at) != std::string_view::npos;
}

// Whether the last 256 KiB of the log hold the rejection line; the first
// line read may be partial.
bool tailHasReject(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  Result<FileInfo> fi = Fstat(fd.get());
  if (!fi) return false;
  int64_t off = 0;
  if (fi->size > kCopilotTail) {
    off = fi->size - kCopilotTail;
    if (::lseek(fd.get(), off, SEEK_SET) < 0) return false;
  }
  std::string buf;
  buf.resize(kCopilotTail);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view rest(buf.data(), got);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (rejectLine(line)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

bool CopilotRejected(std::string_view log_dir, std::optional<Time> hook_mtime) {
  Result<std::vector<DirEntry>> entries = ReadDir(log_dir);
  if (!entries) return false;
  std::string newest;
  Time newestAt;
  // ReadDir sorts by name, so on equal times the first name stays.
  for (const DirEntry& e : *entries) {
    if (::fnmatch("process-*.log", e.name.c_str(), 0) != 0) continue;
    std::string full = path::Join(log_dir, e.name);
    Result<FileInfo> fi = Stat(full);
    if (!fi || fi->IsDir()) continue;
    if (newest.empty() || fi->mtime > newestAt) {
      newest = std::move(full);
      newestAt = fi->mtime;
    }
  }
  if (newest.empty()) return false;
  if (hook_mtime && newestAt < *hook_mtime) return false;
  return tailHasReject(newest);
}

std::string Service::copilotLogDir() const {
  if (std::string home = opts_.Getenv("COPILOT_HOME"); !home.empty()) return path::Join(path::Clean(home), "logs");
  std::string home = opts_.Home;
  if (home.empty()) home = HomeDir(opts_.Getenv);
  if (home.empty()) return "";
  return path::Join(home, ".copilot", "logs");
}

// ---- Approval

void Service::NoteManagedStartIn(std::string_view agent, std::string_view root, std::string_view tile, Time started) {
  auto it = reg_.find(agent);
  if (it == reg_.end() || tile.empty() || !it->second->Capabilities().HookTrustRequired) return;
  const std::string id = it->first;
  const std::string tileID(tile);
  auto m = std::make_shared<managedTile>(managedTile{.agent = id, .root = std::string(root), .timer = {}});
  Duration delay{};
  {
    std::lock_guard lock(mu_);
    if (!root.empty()) tileRoot_[tileID] = std::string(root);
    const bool ok = root.empty() ? approved_.contains(id) : rootApproved_.contains({id, std::string(root)});
    if (ok || tiles_.contains(tileID)) return;
    tiles_[tileID] = m;
    delay = std::max(Duration::zero(), started.Add(opts_.ApprovalTimeout).Sub(clock_->Now()));
  }
  // Armed outside the lock: a fake clock may fire at once on this thread.
  Timer t = clock_->AfterFunc(delay, [this, tileID, m] { approvalTimedOut(tileID, m); });
  std::lock_guard lock(mu_);
  if (auto cur = tiles_.find(tileID); cur != tiles_.end() && cur->second == m) {
    m->timer = t;
  } else {
    t.Stop();
  }
}

void Service::approvalTimedOut(const std::string& tile, const std::shared_ptr<managedTile>& m) {
  bool publish = false;
  {
    std::lock_guard lock(mu_);
    auto cur = tiles_.find(tile);
    if (cur == tiles_.end() || cur->second != m) return;
    if (!m->root.empty()) {
      if (rootApproved_.contains({m->agent, m->root})) return;
      tiles_.erase(cur);
      rootAwaiting_.insert({m->agent, m->root});
      return;
    }
    if (approved_.contains(m->agent)) return;
    tiles_.erase(cur);
    publish = awaiting_.insert(m->agent).second;
  }
  if (publish) (void)Get(Background(), m->agent);
}

void Service::NoteManagedExit(std::string_view tile) {
  std::lock_guard lock(mu_);
  if (auto it = tiles_.find(tile); it != tiles_.end()) {
    it->second->timer.Stop();
    tiles_.erase(it);
  }
  if (auto it = tileRoot_.find(tile); it != tileRoot_.end()) tileRoot_.erase(it);
}

bool Service::AwaitingApproval(std::string_view agent, std::string_view root) {
  if (root.empty()) return false;
  std::pair<std::string, std::string> key{std::string(agent), std::string(root)};
  if (opts_.RootTrusted && opts_.RootTrusted(agent, root)) {
    std::lock_guard lock(mu_);
    rootAwaiting_.erase(key);
  }
  std::lock_guard lock(mu_);
  return rootAwaiting_.contains(key);
}

void Service::NoteHookEvent(const agents::Event& ev) {
  auto it = reg_.find(ev.agent);
  if (it == reg_.end()) return;
  const std::string& id = it->first;
  bool publish = false;
  {
    std::lock_guard lock(mu_);
    std::string root;
    if (ev.tileId && !ev.tileId->empty()) {
      if (auto r = tileRoot_.find(*ev.tileId); r != tileRoot_.end()) root = r->second;
    }
    if (!root.empty()) {
      rootAwaiting_.erase({id, root});
      rootApproved_.insert({id, root});
    } else {
      publish = awaiting_.erase(id) > 0;
      approved_.insert(id);
    }
    for (auto t = tiles_.begin(); t != tiles_.end();) {
      if (t->second->agent == id && t->second->root == root) {
        t->second->timer.Stop();
        t = tiles_.erase(t);
      } else {
        ++t;
      }
    }
    std::optional<AuthState> before;
    if (auto a = auth_.find(id); a != auth_.end()) before = a->second;
    if (ev.authError) {
      auth_[id] = std::string(kAuthForbidden);
    } else if ((ev.toolName && !ev.toolName->empty()) || signedInEvent(ev.nativeEvent)) {
      auth_[id] = std::string(kAuthOK);
    }
    if (auto a = auth_.find(id); a != auth_.end() && (!before || *before != a->second)) publish = true;
  }
  if (publish) (void)Get(Background(), id);
}

}  // namespace keplo::agenthealth
