#include "procscan/scanner.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/format.h"

namespace keplo::procscan {

namespace {

constexpr std::string_view kOrder[] = {"claude", "codex", "copilot", "cursor", "agy", "grok"};

bool sameStart(int64_t a, int64_t b) { return a - b >= -1 && a - b <= 1; }

}  // namespace

// The tables of one scan.
struct Scanner::scanState {
  struct candidate {
    const agentMatcher* am;
    size_t idx;  // in procs
    MatchResult res;
    Match match;
    bool dropped = false;
  };
  struct workRef {
    const agentMatcher* am;
    size_t idx;
  };

  std::vector<ProcessInfo> procs;
  std::unordered_map<int, size_t> byPID;  // pid -> its first entry in procs
  std::map<ProcKey, procDetail> nextDetails;
  std::map<ProcKey, std::string> nextCwds;
  std::unordered_map<int, std::string> sessionOf;  // pid -> agent id of a session process
  std::unordered_map<int, int> parents;
  std::unordered_map<int, std::string> shellArgs;
  std::vector<candidate> cands;
  std::vector<workRef> works;
};

Scanner::Scanner(const std::map<std::string, std::shared_ptr<const Matcher>, std::less<>>& matchers, Sink sink,
                 ScannerOptions opts)
    : sink_(std::move(sink)), opts_(std::move(opts)) {
  if (!opts_.Lister) opts_.Lister = SystemLister();
  if (opts_.Interval <= Duration::zero()) opts_.Interval = kScanInterval;
  if (opts_.SelfPID == 0) opts_.SelfPID = static_cast<int>(::getpid());
  clock_ = opts_.Clock ? opts_.Clock : RealClock::Shared();
  for (std::string_view id : kOrder) {
    auto it = matchers.find(id);
    if (it == matchers.end() || !it->second) continue;
    matchers_.push_back({std::string(id), it->second, dynamic_cast<const WorkMatcher*>(it->second.get())});
  }
}

void Scanner::logf(std::string_view format, const Error& err) const { Logf(opts_.Logf, format, err); }

void Scanner::Trigger() {
  {
    std::lock_guard lock(wakeMu_);
    triggered_ = true;
  }
  wakeCv_.notify_all();
}

void Scanner::Run(const Context& ctx) {
  Timer timer;
  // Sets the next tick; a tick of an earlier timer is ignored.
  auto arm = [&](Duration d) {
    uint64_t gen;
    {
      std::lock_guard lock(wakeMu_);
      gen = ++timerGen_;
      ticked_ = false;
    }
    timer = clock_->AfterFunc(d, [this, gen] {
      {
        std::lock_guard lock(wakeMu_);
        if (gen != timerGen_) return;
        ticked_ = true;
      }
      wakeCv_.notify_all();
    });
  };
  auto disarm = [&] {
    timer.Stop();
    std::lock_guard lock(wakeMu_);
    ++timerGen_;
    ticked_ = false;
  };
  // The first scan runs at once.
  {
    std::lock_guard lock(wakeMu_);
    ticked_ = true;
  }
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      if (!WaitCondition(ctx, wakeCv_, lock, [&] { return triggered_ || ticked_; })) break;
      triggered_ = false;
    }
    disarm();
    Result<Snapshot> snap = Scan(ctx);
    if (ctx.IsDone()) break;
    if (!snap) {
      logf("procscan: %v", snap.error());
    } else if (sink_) {
      sink_(ctx, *snap);
    }
    Duration next = opts_.Interval;
    if (slow_.load() && next < kBackgroundInterval) next = kBackgroundInterval;
    arm(next);
  }
  disarm();
}

Snapshot Scanner::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void Scanner::detailsOf(const Context& ctx, ProcessInfo& p, scanState& s) {
  const ProcKey key{p.PID, p.CreateTime};
  int misses = 0;
  if (p.CreateTime != 0 && p.PPID >= 0) {
    // Read once per scan: a second look in the same scan takes this scan's entry.
    const procDetail* known = nullptr;
    if (auto it = s.nextDetails.find(key); it != s.nextDetails.end()) {
      known = &it->second;
    } else if (auto old = details_.find(key); old != details_.end()) {
      known = &old->second;
    }
    if (known && (known->misses == 0 || known->misses >= kDetailMisses)) {
      p.Exe = known->exe;
      p.Args = known->args;
      s.nextDetails[key] = *known;
      return;
    }
    if (known) misses = known->misses;
  }
  const int64_t before = p.CreateTime;
  opts_.Lister->Details(ctx, p);
  if (before == 0 || p.CreateTime != before) return;
  if (!p.Exe.empty() && !p.Args.empty()) {
    s.nextDetails[key] = procDetail{p.Exe, p.Args, 0};
  } else {
    s.nextDetails[key] = procDetail{{}, {}, misses + 1};
  }
}

std::string Scanner::cwdOf(const Context& ctx, const ProcessInfo& p, scanState& s) {
  const ProcKey key{p.PID, p.CreateTime};
  if (p.CreateTime != 0) {
    if (auto it = s.nextCwds.find(key); it != s.nextCwds.end()) return it->second;
  }
  std::string cwd;
  if (auto it = cwds_.find(key); p.CreateTime != 0 && it != cwds_.end()) {
    cwd = it->second;
  } else {
    cwd = opts_.Lister->Cwd(ctx, p.PID);
  }
  if (!cwd.empty() && p.CreateTime != 0) s.nextCwds[key] = cwd;
  return cwd;
}

int Scanner::parentOf(const Context& ctx, int pid, scanState& s) {
  if (auto it = s.byPID.find(pid); it != s.byPID.end() && s.procs[it->second].PPID >= 0) {
    return s.procs[it->second].PPID;
  }
  if (auto it = s.parents.find(pid); it != s.parents.end()) return it->second;
  const int parent = opts_.Lister->Parent(ctx, pid);
  s.parents[pid] = parent;
  return parent;
}

Result<Snapshot> Scanner::Scan(const Context& ctx) {
  std::lock_guard scan_lock(scanMu_);
  const SteadyTime start = clock_->Steady();
  Result<std::vector<ProcessInfo>> listed = opts_.Lister->List(ctx);
  if (!listed) return Fail(Errorf("list processes: %w", listed.error()));

  scanState s;
  s.procs = std::move(*listed);
  s.byPID.reserve(s.procs.size());
  for (size_t i = 0; i < s.procs.size(); i++) s.byPID.try_emplace(s.procs[i].PID, i);

  // Matching: the first matcher in the fixed order that accepts a process
  // owns it.
  for (size_t i = 0; i < s.procs.size(); i++) {
    ProcessInfo& p = s.procs[i];
    if (p.PID <= 1 || p.PID == opts_.SelfPID || p.Unreadable) continue;
    bool detailed = false;
    for (const agentMatcher& am : matchers_) {
      if (!am.m->MatchName(p.Name)) continue;
      if (!detailed) {
        detailsOf(ctx, p, s);
        detailed = true;
      }
      if (std::optional<MatchResult> res = am.m->MatchProcess(p)) {
        s.cands.push_back({.am = &am, .idx = i, .res = *res, .match = {}});
        s.sessionOf[p.PID] = am.id;
        s.works.push_back({&am, i});
        break;
      }
      if (am.work && am.work->MatchWork(p)) {
        s.works.push_back({&am, i});
        break;
      }
    }
  }

  // Ancestry of the candidates: one running under another session process
  // of its own agent is not a session of its own.
  for (scanState::candidate& c : s.cands) {
    const ProcessInfo& p = s.procs[c.idx];
    int pid = p.PPID >= 0 ? p.PPID : parentOf(ctx, p.PID, s);
    bool met = false;
    for (int visited = 0; pid > 1 && visited < kMaxAncestors; visited++) {
      if (auto it = s.sessionOf.find(pid); it != s.sessionOf.end() && it->second == c.am->id) {
        c.dropped = true;
        break;
      }
      c.match.Ancestors.push_back(pid);
      if (pid == opts_.Below) met = true;
      pid = parentOf(ctx, pid, s);
    }
    if (opts_.Below != 0 && !met) c.dropped = true;
  }
  for (scanState::candidate& c : s.cands) {
    if (c.dropped) continue;
    ProcessInfo& p = s.procs[c.idx];
    p.Cwd = !c.res.Cwd.empty() ? c.res.Cwd : cwdOf(ctx, p, s);
    c.match.Agent = c.am->id;
    c.match.PID = p.PID;
    c.match.CreateTime = p.CreateTime;
    c.match.Cwd = p.Cwd;
  }

  // Workers, in process-table order.
  std::vector<Worker> workers;
  auto lister_env = std::dynamic_pointer_cast<EnvReader>(opts_.Lister);
  for (const scanState::workRef& w : s.works) {
    ProcessInfo& p = s.procs[w.idx];
    Worker wk{.Agent = w.am->id, .PID = p.PID, .CreateTime = p.CreateTime};
    bool met = false;
    int pid = p.PPID >= 0 ? p.PPID : parentOf(ctx, p.PID, s);
    for (int visited = 0; pid > 1 && visited < kMaxAncestors; visited++) {
      wk.Ancestors.push_back(pid);
      auto it = s.byPID.find(pid);
      wk.Names.push_back(it != s.byPID.end() ? s.procs[it->second].Name : "");
      if (pid == opts_.Below) met = true;
      pid = parentOf(ctx, pid, s);
    }
    if (opts_.Below != 0 && !met) continue;
    // Shells between the worker and the topmost session process above it.
    size_t top = 0;
    bool under_session = false;
    for (size_t k = 0; k < wk.Ancestors.size(); k++) {
      if (s.sessionOf.contains(wk.Ancestors[k])) {
        top = k;
        under_session = true;
      }
    }
    wk.ShellArgs.assign(wk.Ancestors.size(), "");
    for (size_t k = 0; k < top; k++) {
      const int a = wk.Ancestors[k];
      if (auto cached = s.shellArgs.find(a); cached != s.shellArgs.end()) {
        wk.ShellArgs[k] = cached->second;
        continue;
      }
      std::string line;
      if (auto it = s.byPID.find(a); it != s.byPID.end()) {
        ProcessInfo& anc = s.procs[it->second];
        if (!anc.Unreadable && IsShellName(anc.Name)) {
          if (anc.Args.empty()) detailsOf(ctx, anc, s);
          for (const std::string& arg : anc.Args) {
            if (!line.empty()) line += ' ';
            line += arg;
          }
          if (line.size() > kShellArgsBytes) line.resize(kShellArgsBytes);
        }
      }
      s.shellArgs[a] = line;
      wk.ShellArgs[k] = std::move(line);
    }
    if (!s.sessionOf.contains(p.PID) && !under_session && lister_env) {
      wk.TileID = lister_env->EnvValue(ctx, p.PID, "KEPLO_TILE_ID");
    }
    if (w.am->id == "claude") wk.Cwd = cwdOf(ctx, p, s);
    workers.push_back(std::move(wk));
  }

  resolve(ctx, s);

  Snapshot snap;
  for (scanState::candidate& c : s.cands) {
    if (!c.dropped) snap.Matches.push_back(std::move(c.match));
  }
  std::sort(snap.Matches.begin(), snap.Matches.end(), [](const Match& a, const Match& b) {
    if (a.Agent != b.Agent) return a.Agent < b.Agent;
    return a.PID < b.PID;
  });
  snap.Workers = std::move(workers);
  snap.Scanned = static_cast<int64_t>(s.procs.size());
  snap.At = clock_->Now();
  snap.Duration = clock_->Since(start);
  details_ = std::move(s.nextDetails);
  cwds_ = std::move(s.nextCwds);
  {
    std::lock_guard lock(mu_);
    latest_ = snap;
    prev_.clear();
    for (const Match& m : snap.Matches) prev_[m.Key()] = m;
  }
  return snap;
}

void Scanner::resolve(const Context& ctx, scanState& s) {
  std::set<std::string, std::less<>> claimed;  // "agent:native id"
  auto keyOf = [](std::string_view agent, std::string_view id) { return Sprintf("%s:%s", agent, id); };
  std::vector<scanState::candidate*> open;
  for (scanState::candidate& c : s.cands) {
    if (c.dropped) continue;
    Query q{.Process = s.procs[c.idx], .Match = c.res, .Storage = false, .Claimed = nullptr, .Previous = ""};
    std::optional<std::string> id = c.am->m->SessionForProcess(ctx, q);
    if (id && !id->empty() && !claimed.contains(keyOf(c.am->id, *id))) {
      claimed.insert(keyOf(c.am->id, *id));
      c.match.NativeID = *id;
      c.match.Source = *id == c.res.SessionID ? "args" : "pid_record";
    } else {
      open.push_back(&c);
    }
  }
  // The newest process chooses from the stored sessions first.
  std::stable_sort(open.begin(), open.end(), [&](const scanState::candidate* a, const scanState::candidate* b) {
    return s.procs[a->idx].CreateTime > s.procs[b->idx].CreateTime;
  });
  std::map<ProcKey, Match> prev;
  {
    std::lock_guard lock(mu_);
    prev = prev_;
  }
  for (scanState::candidate* c : open) {
    if (ctx.IsDone()) break;
    const std::string agent = c->am->id;
    Query q{.Process = s.procs[c->idx],
            .Match = c->res,
            .Storage = true,
            .Claimed = [&](std::string_view id) { return claimed.contains(keyOf(agent, id)); },
            .Previous = ""};
    if (auto it = prev.find(c->match.Key()); it != prev.end()) q.Previous = it->second.NativeID;
    std::optional<std::string> id = c->am->m->SessionForProcess(ctx, q);
    if (id && !id->empty() && !claimed.contains(keyOf(agent, *id))) {
      claimed.insert(keyOf(agent, *id));
      c->match.NativeID = *id;
      c->match.Source = "storage";
    }
  }
}

std::optional<ProcessInfo> Scanner::process(const Context& ctx, int pid) {
  if (pid <= 1 || pid == opts_.SelfPID) return std::nullopt;
  Result<std::vector<ProcessInfo>> listed = opts_.Lister->List(ctx);
  if (!listed) return std::nullopt;
  for (ProcessInfo& p : *listed) {
    if (p.PID != pid) continue;
    if (p.CreateTime == 0 || p.PPID < 0) opts_.Lister->Details(ctx, p);
    return std::move(p);
  }
  return std::nullopt;
}

bool Scanner::Alive(const Context& ctx, int pid, int64_t start_ms) {
  std::optional<ProcessInfo> p = process(ctx, pid);
  if (!p) return false;
  return start_ms == 0 || sameStart(p->CreateTime, start_ms);
}

Identity Scanner::Verify(const Context& ctx, std::string_view agent, int pid, int64_t start_ms,
                         std::string_view native_id) {
  std::optional<ProcessInfo> p = process(ctx, pid);
  if (!p) return Identity::kGone;
  if (start_ms == 0) return Identity::kUnconfirmed;
  if (!sameStart(p->CreateTime, start_ms)) return p->CreateTime != 0 ? Identity::kGone : Identity::kUnconfirmed;
  auto am = std::find_if(matchers_.begin(), matchers_.end(), [&](const agentMatcher& m) { return m.id == agent; });
  if (am == matchers_.end() || !am->m->MatchName(p->Name)) return Identity::kUnconfirmed;
  opts_.Lister->Details(ctx, *p);
  std::optional<MatchResult> res = am->m->MatchProcess(*p);
  if (!res) return Identity::kUnconfirmed;
  p->Cwd = !res->Cwd.empty() ? res->Cwd : opts_.Lister->Cwd(ctx, p->PID);
  Query q{.Process = *p, .Match = *res, .Storage = false, .Claimed = nullptr, .Previous = ""};
  std::optional<std::string> id = am->m->SessionForProcess(ctx, q);
  if (!id) {
    q.Storage = true;
    q.Previous = std::string(native_id);
    id = am->m->SessionForProcess(ctx, q);
  }
  return id && *id == native_id ? Identity::kConfirmed : Identity::kUnconfirmed;
}

}  // namespace keplo::procscan
