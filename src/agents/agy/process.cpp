// Liveness of a conversation (the recorded process, the presence lock, the
// table of running `agy` processes) and the process scan's matcher.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "agents/agy/adapter.h"
#include "agents/agy/store.h"
#include "agents/launch.h"
#include "agents/oneshot.h"
#include "agents/reap.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"

namespace keplo::agents::agy {

namespace {

// Sub-commands whose processes are never conversations.
constexpr std::array<std::string_view, 18> kShortLived = {
    "help",   "version", "models",  "debug",     "hook",    "login",     "logout",  "mcp",     "update",
    "config", "agent",   "agents",  "changelog", "install", "mic-serve", "plugin",  "plugins", "remote-control"};

constexpr size_t kLockRead = 4096;

// The process-list cache.
struct ProcCache {
  // Held, so that another lister can never come to the same address.
  std::shared_ptr<procscan::ProcessLister> lister;
  SteadyTime at{};
  bool filled = false;
  std::vector<AgyProcess> list;
};
std::mutex g_proc_mu;
ProcCache* g_procs = new ProcCache();

std::shared_ptr<procscan::ProcessLister> systemLister() {
  static const std::shared_ptr<procscan::ProcessLister>* l =
      new std::shared_ptr<procscan::ProcessLister>(procscan::SystemLister());
  return *l;
}

bool samePath(std::string_view a, std::string_view b) { return path::Clean(a) == path::Clean(b); }

// One read of at most 4 KiB.
std::optional<std::string> readLock(int fd) {
  std::string buf(kLockRead, '\0');
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::span<const std::string> argsAfterProgram(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return std::span<const std::string>(args).subspan(1);
}

LivenessResult dead() { return {.State = std::string(kLivenessDead), .Source = "presence", .PID = 0}; }
LivenessResult alive(int pid) { return {.State = std::string(kLivenessAlive), .Source = "presence", .PID = pid}; }
LivenessResult unknown() { return {}; }

}  // namespace

Result<std::vector<AgyProcess>> agyProcesses(const Context& ctx, const std::shared_ptr<procscan::ProcessLister>& lister) {
  std::lock_guard lock(g_proc_mu);
  const SteadyTime now = std::chrono::steady_clock::now();
  if (g_procs->filled && g_procs->lister == lister && now - g_procs->at < std::chrono::seconds(2)) {
    return g_procs->list;
  }
  Result<std::vector<procscan::ProcessInfo>> all = lister->List(ctx);
  if (!all) return Fail(all.error());
  std::vector<AgyProcess> out;
  Adapter probe;
  for (procscan::ProcessInfo& p : *all) {
    if (p.Unreadable || procscan::Base(p.Name) != "agy") continue;
    lister->Details(ctx, p);
    std::optional<procscan::MatchResult> m = probe.MatchProcess(p);
    if (!m) continue;
    AgyProcess rec{.pid = p.PID, .cwd = lister->Cwd(ctx, p.PID), .conversation = m->SessionID,
                   .started = p.Started()};
    for (const std::string& a : argsAfterProgram(p.Args)) {
      if (a == "--") break;
      if (a == "-c" || a == "--continue") rec.continues = true;
    }
    out.push_back(std::move(rec));
  }
  g_procs->lister = lister;
  g_procs->at = now;
  g_procs->filled = true;
  g_procs->list = out;
  return out;
}

std::string presenceOf(std::string_view root, int pid) {
  Result<std::vector<DirEntry>> ents = ReadDir(path::Join(root, "presence"));
  if (!ents) return {};
  for (const DirEntry& e : *ents) {
    if (e.type == FileType::kDir || !e.name.ends_with(".lock")) continue;
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    if (ValidateSessionID(stem)) continue;
    const std::string file = path::Join(root, "presence", e.name);
    Result<FileInfo> fi = Stat(file);
    if (!fi || fi->IsDir() || fi->size == 0) continue;
    Result<UniqueFd> fd = OpenRegular(file);
    if (!fd) continue;
    std::optional<std::string> content = readLock(fd->get());
    if (content && ParsePIDFile(*content) == pid) return stem;
  }
  return {};
}

std::shared_ptr<procscan::ProcessLister> Adapter::lister() const { return Procs ? Procs : systemLister(); }

LivenessResult Adapter::servedBy(const Context& ctx, const std::string& root, const KnownSession& s) const {
  Result<std::vector<AgyProcess>> procs = agyProcesses(ctx, lister());
  if (!procs) return unknown();
  if (procs->empty()) return dead();
  const std::string id = ToLowerASCII(s.NativeID);
  bool unplaceable = false;
  std::vector<const AgyProcess*> candidates;
  for (const AgyProcess& p : *procs) {
    if (!p.conversation.empty()) {
      if (p.conversation == id) return alive(p.pid);
      continue;
    }
    if (p.cwd.empty()) {
      unplaceable = true;
    } else if (!s.Cwd.empty() && samePath(p.cwd, s.Cwd)) {
      candidates.push_back(&p);
    }
  }
  if (!candidates.empty()) {
    Time modified;
    Result<std::string> tmp = ScratchDir(TmpDir, HookOptions.Getenv);
    for (const SummaryRow& r : summaries(ctx, root, tmp ? *tmp : std::string())) {
      if (EqualFold(r.id, s.NativeID) && !r.modified.IsZero()) {
        modified = r.modified;
        break;
      }
    }
    for (const AgyProcess* p : candidates) {
      if (p->continues || modified.IsZero() || p->started.IsZero() ||
          !(modified < p->started.Add(-procscan::kStartSlack))) {
        return alive(p->pid);
      }
    }
  }
  if (unplaceable || s.Cwd.empty()) return unknown();
  return dead();
}

LivenessResult Adapter::Liveness(const Context& ctx, const KnownSession& s) const {
  LivenessResult r = ProcessLiveness(ctx, s);
  if (r.State != kLivenessUnknown) return r;
  const std::string root = DataRoot();
  if (root.empty() || ValidateSessionID(s.NativeID)) return unknown();
  const std::string presence = path::Join(root, "presence");
  Result<FileInfo> dir = Stat(presence);
  if (!dir || !dir->IsDir()) return unknown();
  Result<UniqueFd> fd = OpenFile(path::Join(presence, s.NativeID + ".lock"), O_RDONLY | O_CLOEXEC);
  if (!fd) return IsNotExist(fd.error()) ? dead() : unknown();
  std::optional<std::string> content = readLock(fd->get());
  if (!content) return unknown();
  if (const int pid = ParsePIDFile(*content); pid != 0) {
    LivenessState st = PIDState(ctx, pid, 0);
    if (st == kLivenessUnknown) return unknown();
    return {.State = st, .Source = "presence", .PID = pid};
  }
  return servedBy(ctx, root, s);
}

bool Adapter::MatchName(std::string_view name) const { return procscan::Base(name) == "agy"; }

std::optional<procscan::MatchResult> Adapter::MatchProcess(const procscan::ProcessInfo& p) const {
  if (!p.Exe.empty() && procscan::Base(p.Exe) != "agy") return std::nullopt;
  std::span<const std::string> args = argsAfterProgram(p.Args);
  if (procscan::ShortLived(args, kShortLived)) return std::nullopt;
  if (!p.Cwd.empty() && IsOneShotDir(p.Cwd)) return std::nullopt;
  procscan::MatchResult m;
  if (std::optional<std::string> v = procscan::FlagValue(args, {"--conversation"})) m.SessionID = procscan::SessionID(*v);
  return m;
}

std::optional<std::string> Adapter::SessionForProcess(const Context& ctx, const procscan::Query& q) const {
  const std::string root = DataRoot();
  if (root.empty()) return std::nullopt;
  if (!q.Storage) {
    if (!q.Match.SessionID.empty()) return q.Match.SessionID;
    std::string id = presenceOf(root, q.Process.PID);
    if (id.empty()) return std::nullopt;
    return id;
  }
  if (q.Process.Cwd.empty()) return std::nullopt;
  const std::string cwd = path::Clean(q.Process.Cwd);
  const Time started = q.Process.Started();
  Result<std::string> tmp = ScratchDir(TmpDir, HookOptions.Getenv);
  std::vector<procscan::Candidate> cands;
  for (const SummaryRow& r : summaries(ctx, root, tmp ? *tmp : std::string())) {
    if (!r.parent.empty() || r.cwd.empty() || !SamePath(r.cwd, cwd)) continue;
    if (!started.IsZero() && r.modified < started.Add(-procscan::kStartSlack)) continue;
    cands.push_back({.NativeID = r.id, .Modified = r.modified});
  }
  return procscan::Pick(cands, q);
}

}  // namespace keplo::agents::agy
