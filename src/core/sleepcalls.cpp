// Sleep of idle agent sessions and their wake: the hub's watch that looks at
// every live agent tile once a minute and puts at most four idle sessions to
// sleep (their agent's process tree ends, the session is marked slept and
// stays in its fenrow), sleep by hand, the keep-awake reasons, and the wake
// that resumes a slept session by its native id in a new tile. The rules and
// the cron memory are in core/sleep.
#include <algorithm>
#include <csignal>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/pageerr/errors.h"
#include "core/prompt.h"
#include "core/sleep/sleep.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

constexpr Duration kSleepEvery = std::chrono::seconds(60);
constexpr Duration kPressureIdle = std::chrono::minutes(5);
constexpr Duration kChildSkip = std::chrono::minutes(5);
constexpr size_t kSleepsPerRound = 4;

}  // namespace

bool Core::canResume(const store::Session& row) {
  auto it = reg_.find(row.Agent);
  if (it == reg_.end() || !it->second->Capabilities().ResumeByID) return false;
  Result<std::string> bin = it->second->LocateBinary(env());
  return bin && !bin->empty();
}

std::string Core::sleepVerdict(tile* t, const contract::SessionView& v, Time now, Duration threshold) {
  const std::string id = v.id;
  sleep::Checks c{
      .liveAgentTile = t && t->kind == tile::kAgent && t->alive.load(),
      .tileID = t ? t->id : std::string(),
      .view = &v,
      .now = now,
      .threshold = threshold,
      .provisional = ports::IsProvisional(id),
      .row = [&]() -> std::optional<store::Session> {
        Result<store::Session> s = st_->Sessions.Get(ctx_, id);
        if (!s) return std::nullopt;
        return std::move(*s);
      },
      .canResume = [this](const store::Session& s) { return canResume(s); },
      .compacting = [&] { return ctxService_ && ctxService_->compactWatch().running(id, now); },
      // Fenrow instructions waiting to be sent; the background-work and
      // review queues hold nothing in this build.
      .queued = [&] { return instructionSend_->has(id); },
      .ownedByRun = [&] { return flows_->ownsTile(t->id) || tasks_->ownsTile(t->id); },
      .crons = [&] { return sleepw_.cronsOf(id); },
      .onScreen = [&] { return notifyService_->notifier().onScreen(id); },
      .lastActivity = [&] { return sleepLastActivity(t, v); },
      .openWork = [&] { return sessions_->OpenWork(ctx_, id); },
      .children = [&](const store::Session& row) { return sleepChildren(*t, row); },
  };
  return sleep::verdict(c);
}

Time Core::sleepLastActivity(tile* t, const contract::SessionView& v) {
  return sleep::lastActivity(v, sessions_->LastPrompt(v.id), t ? t->lastOut.load() : 0, t ? t->lastInput.load() : 0);
}

bool Core::sleepChildren(tile& t, const store::Session& row) {
  if (!t.sess) return true;
  const int pid = t.sess->Pid();
  Result<std::vector<ptyx::Proc>> procs = ptyx::Inspect(pid);
  if (!procs) return true;
  if (procs->empty()) return false;
  std::vector<sleep::MCPCommand> mcp;
  if (!row.Agent.empty()) {
    std::string folder = row.Cwd;
    if (folder.empty()) folder = row.ProjectPath;
    mcp = sleep::mcpCommands(row.Agent, folder, memoryEnv());
  }
  return sleep::childrenKeepAwake(*procs, pid, [&mcp](const std::vector<std::string>& args) {
    return std::any_of(mcp.begin(), mcp.end(), [&](const sleep::MCPCommand& c) { return c.Matches(args); });
  });
}

std::string Core::sleepRecheck(std::string_view id, tile& t, Duration threshold, int64_t in, int64_t out) {
  Result<contract::SessionView> v = sessions_->Get(ctx_, id);
  if (!v) return "not-managed";
  if (t.lastInput.load() == in && t.lastOut.load() == out) {
    if (std::string why = sleepVerdict(&t, *v, clock_->Now(), threshold); !why.empty()) return why;
    if (t.lastInput.load() == in && t.lastOut.load() == out) return "";
  }
  return "recent";
}

// Ends the agent's process when its session's Close failed: the group is
// killed and the end confirmed for up to 2 s.
bool Core::confirmEnded(tile& t) {
  const int pid = t.sess->Pid();
  if (auto* k = dynamic_cast<ptyx::Killer*>(t.sess.get())) (void)k->Kill();
  if (pid > 0) ::kill(-pid, SIGKILL);
  for (int i = 0; i < 100; ++i) {
    if (!t.alive.load() || pid <= 0 || ::kill(pid, 0) != 0) return true;
    sleepPlain(std::chrono::milliseconds(20));
  }
  return false;
}

Result<std::string> Core::sleepSession(std::string_view id, Time now, Duration threshold, bool pressure) {
  Result<store::Session> row = st_->Sessions.Get(ctx_, id);
  if (!row) return Fail(mapErr(row.error()));
  std::shared_ptr<tile> t = liveTile(*row);
  Result<contract::SessionView> v = sessions_->Get(ctx_, id);
  if (!v) return Fail(mapErr(v.error()));
  if (std::string why = sleepVerdict(t.get(), *v, now, threshold); !why.empty()) return why;
  const int64_t in = t->lastInput.load();
  const int64_t out = t->lastOut.load();
  std::unique_lock typing(t->inputMu);
  t->sleeping.store(true);
  if (std::string why = sleepRecheck(id, *t, threshold, in, out); !why.empty()) {
    t->sleeping.store(false);
    return why;
  }
  if (Error err = sessions_->MarkSlept(ctx_, id, clock_->Now())) {
    t->sleeping.store(false);
    return Fail(mapErr(err));
  }
  if (Error err = t->sess->Close()) {
    logf("sleep: session %s: close: %v", logToken(id), err);
    // A session shown asleep must not run on: a later wake would start a
    // second agent on the same conversation.
    if (!confirmEnded(*t)) {
      if (Error e = sessions_->MarkSlept(ctx_, id, Time())) logf("sleep: session %s: %v", logToken(id), e);
      t->sleeping.store(false);
      return Fail(mapErr(err));
    }
  }
  sleepw_.slept(id);
  logf("sleep: session %s asleep after %d min (pressure=%t)", logToken(id),
       std::chrono::duration_cast<std::chrono::minutes>(threshold).count(), pressure);
  return std::string();
}

void Core::sleepReason(std::string_view id, std::string_view why) {
  if (sleepw_.reason(id, why)) logf("sleep: session %s kept awake: %s", logToken(id), why);
}

bool Core::sleepPressure() { return memoryWatch_->level() == mempressure::Level::kCritical; }

std::vector<std::shared_ptr<tile>> Core::agentTiles() {
  std::vector<std::shared_ptr<tile>> out;
  std::lock_guard lock(tilesMu_);
  for (const auto& [id, t] : tiles_) {
    if (t->kind == tile::kAgent && t->alive.load()) out.push_back(t);
  }
  return out;
}

// The watch runs on wall time whatever clock the hub was given, so that a
// test's manual clock drives only what it means to.
void Core::runSleep() {
  while (!RealClock::Shared()->Sleep(ctx_, kSleepEvery)) sleepRound(clock_->Now());
}

void Core::sleepRound(Time now) {
  const int64_t minutes = settings(ctx_).sleepIdleAfterMin;
  if (minutes <= 0) return;
  const bool pressure = sleepPressure();
  Duration threshold = std::chrono::minutes(minutes);
  if (pressure && kPressureIdle < threshold) threshold = kPressureIdle;
  struct candidate {
    std::string id;
    Duration idle;
  };
  std::vector<candidate> candidates;
  for (const std::shared_ptr<tile>& t : agentTiles()) {
    std::string id = sessions_->TileOf(t->id);
    if (id.empty()) continue;
    if (Time until = sleepw_.skipUntil(id); !until.IsZero() && now < until) continue;
    Result<contract::SessionView> v = sessions_->Get(ctx_, id);
    if (!v) continue;
    const Duration idle = now.Sub(sleepLastActivity(t.get(), *v));
    if (idle < threshold) {
      sleepReason(id, "");
      continue;
    }
    std::string why = sleepVerdict(t.get(), *v, now, threshold);
    sleepReason(id, why);
    if (why.empty()) candidates.push_back({id, idle});
    if (why == "child-process") sleepw_.skip(id, now.Add(kChildSkip));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const candidate& a, const candidate& b) { return a.idle > b.idle; });
  std::vector<std::string> asleep;
  for (const candidate& c : candidates) {
    if (asleep.size() >= kSleepsPerRound) break;
    Result<std::string> why = sleepSession(c.id, now, threshold, pressure);
    if (!why) {
      logf("sleep: session %s: %s", logToken(c.id), errCode(why.error()));
    } else if (!why->empty()) {
      sleepReason(c.id, *why);
    } else {
      asleep.push_back(c.id);
    }
  }
  noteAsleep(asleep, minutes, pressure);
}

void Core::noteAsleep(const std::vector<std::string>& ids, int64_t minutes, bool pressure) {
  if (ids.empty()) return;
  std::string fenrow;
  if (Result<contract::SessionView> v = sessions_->Get(ctx_, ids.front())) fenrow = v->fenrowId;
  notifications::Note n{
      .Kind = "asleep",
      .SessionID = ids.front(),
      .FenrowID = fenrow,
      .Title = ids.size() == 1 ? std::string("A session is asleep") : Sprintf("%d sessions are asleep", ids.size()),
      .Detail = pressure ? std::string("Memory was low and nothing was running in it. A message or Wake brings it back.")
                         : Sprintf("Idle for %d min with nothing running. A message or Wake brings it back.", minutes),
      .Key = Sprintf("round:%d:%d", clock_->Now().UnixNano(), sleepw_.nextID()),
  };
  notifyService_->inbox().Post(std::move(n));
}

Result<void> Core::SleepSessionNow(contract::Text sessionId) {
  Result<store::Session> row = st_->Sessions.Get(ctx_, sessionId);
  if (!row) return Fail(mapErr(row.error()));
  if (row->Status == "closed") return Fail(apiError(code::kConflict, "sleep refused: not-managed"));
  Result<std::string> why = sleepSession(sessionId, clock_->Now(), Duration{0}, false);
  if (!why) return Fail(why.error());
  if (why->empty()) return {};
  logf("sleep: session %s not put to sleep now: %s", logToken(sessionId), *why);
  return Fail(apiError(code::kConflict, Sprintf("sleep refused: %s", *why)));
}

// ---- Waking

sleep::State& Core::sleepState() { return sleepw_; }

bool Core::endedByItself(const store::Session& s) {
  if (s.Status != "closed" || s.Origin != "managed" || s.ClosedByUser || !s.SleptAt.IsZero()) return false;
  if (s.NativeID.empty() || ports::IsProvisional(s.ID)) return false;
  if (!s.ExitCode || *s.ExitCode == 0) return false;
  auto it = reg_.find(s.Agent);
  if (it == reg_.end() || !it->second->Capabilities().ResumeByID) return false;
  return resumeBlock(*it->second, s).empty();
}

std::string Core::resumeBlock(const agents::Adapter& a, const store::Session& s) {
  if (!a.Capabilities().ResumeByID) return "no_resume";
  if (!s.TranscriptPath.empty() && ::access(s.TranscriptPath.c_str(), F_OK) != 0) return "transcript_gone";
  return "";
}

projects::launchControls Core::resumeControls(const agents::Adapter& a, const store::Controls& stored) {
  projects::launchControls c;
  if (!stored.Effort.empty()) c.effort = stored.Effort;
  if (!stored.PermissionMode.empty()) c.permissionMode = stored.PermissionMode;
  if (stored.Ultracode) c.ultracode = true;
  if (const auto* ctl = agents::AsCap<agents::Controller>(&a); ctl && ctl->Controls().ResumeRunsDefault) {
    c.effort.reset();
  }
  return c;
}

Result<contract::SessionView> Core::resumeAs(const Context& ctx, const store::Session& s,
                                             const projects::launchControls& asked, std::string_view prompt,
                                             bool quiet) {
  Result<agents::AdapterPtr> a = adapter(s.Agent);
  if (!a) return Fail(a.error());
  if (!(*a)->Capabilities().ResumeByID) {
    return Fail(apiError(code::kInvalidArgument, Sprintf("%s cannot resume sessions", (*a)->DisplayName())));
  }
  Result<store::Project> p = sessionProject(ctx, s);
  if (!p) return Fail(mapErr(p.error()));
  if (Result<FileInfo> dir = Stat(p->Path); !dir || !dir->IsDir()) {
    return Fail(apiError(code::kNotFound,
                         Sprintf("the folder %s is gone, so the session cannot resume there", p->Path)));
  }
  acceptedControls controls;
  if (Result<acceptedControls> ok = checkLaunchControls(**a, asked)) controls = *ok;
  launchSpec spec{
      .agent = std::string((*a)->ID()),
      .project = std::move(*p),
      .fenrowID = s.FenrowID,
      .account = s.Account,
      .effort = controls.effort,
      .permissionMode = controls.permissionMode,
      .ultracode = controls.ultracode,
      .prompt = quiet ? std::string() : std::string(prompt),
      .quiet = quiet,
  };
  spec.resume = s;
  spec.resume.TileID.clear();
  const std::string native = s.NativeID;
  spec.build = [native](const agents::Adapter& ad, const agents::LaunchParams& lp) { return ad.Resume(lp, native); };
  return launch(ctx, *a, std::move(spec));
}

Result<bool> Core::wakeLocked(std::string_view id, std::string_view text) {
  std::lock_guard waking(sleepw_.wakeLock(id));
  const bool typed = !TrimSpace(text).empty();
  Result<store::Session> row = st_->Sessions.Get(ctx_, id);
  if (!row || ports::IsProvisional(id)) return Fail(apiError(code::kNotFound, Sprintf("session %q", id)));
  // A live tile is the awake session, unless its row already ended with a
  // code (the tile is on its way out): prompt delivery sends such a
  // session here, so it must not be handed back.
  const bool endedWithCode = row->Status == "closed" && row->ExitCode.has_value();
  if (liveTile(*row) && !endedWithCode) return typed;
  const std::string notAsleep = Sprintf("session %s is not asleep", id);
  if (row->Status != "closed") return Fail(apiError(code::kConflict, notAsleep));
  const bool slept = !row->SleptAt.IsZero();
  if (!slept && !(typed && endedByItself(*row))) return Fail(apiError(code::kConflict, notAsleep));
  Result<agents::AdapterPtr> a = adapter(row->Agent);
  if (!a) return Fail(a.error());
  projects::launchControls controls = resumeControls(**a, row->Controls);
  if (!checkLaunchControls(**a, controls)) controls = {};
  if (!typed) sleepw_.expectQuiet(id);
  Result<contract::SessionView> v = resumeAs(ctx_, *row, controls, text, !typed);
  if (!v) {
    sleepw_.cancelQuiet(id);
    if (Result<store::Session> again = st_->Sessions.Get(ctx_, id);
        again && errCode(v.error()) == code::kConflict && liveTile(*again) && again->Status != "closed") {
      return typed;
    }
    logf("wake: session=%s failed: %s", logToken(id), errCode(v.error()));
    return Fail(v.error());
  }
  logf("wake: session=%s typed=%t ended=%t", logToken(id), typed, !slept);
  return false;
}

Error Core::wakeSession(std::string_view id, std::string_view text) {
  if (Error err = checkPrompt(text, true)) return err;
  Result<bool> more = wakeLocked(id, text);
  if (!more) return more.error();
  if (!*more) return {};
  Result<void> sent = SendPrompt(std::string(id), std::string(text));
  return sent ? Error{} : sent.error();
}

Result<void> Core::WakeSession(contract::Text sessionId, contract::Text prompt) {
  if (Error err = wakeSession(sessionId, prompt)) return Fail(mapErr(err));
  return {};
}

}  // namespace keplo::core
