// The restore after a restart: the last run's plain terminals come back at
// once with their saved output, the agent sessions that were running at quit
// are resumed one after another in the background (most recently active
// first, at least 2 s apart, longer under memory pressure), the other live
// sessions of the last run stay asleep; the start gate opens when that is
// over, or 30 s after the restore began. At quit each live agent tile marks
// whether its session was running.
#include <algorithm>

#include "base/format.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/pageerr/errors.h"
#include "core/quitguard/service.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core {

namespace {

constexpr Duration kGateLatest = std::chrono::seconds(30);
constexpr int kPressureSteps = 20;
constexpr std::string_view kCronsKey = "sleep.crons";

}  // namespace

bool Core::willRestore(const store::Session& s) {
  if (s.Archived || ports::IsProvisional(s.ID) || s.Origin != "managed" || s.NativeID.empty()) return false;
  auto it = reg_.find(s.Agent);
  return it != reg_.end() && it->second->Capabilities().ResumeByID;
}

std::vector<store::Session> Core::restorableSessions(const std::vector<store::Session>& sessions) {
  std::vector<store::Session> out;
  for (const store::Session& s : sessions) {
    if (willRestore(s) && canResume(s)) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const store::Session& a, const store::Session& b) { return a.LastActivityAt > b.LastActivityAt; });
  return out;
}

Error Core::restoreSession(const store::Session& s) {
  std::lock_guard waking(sleepw_.wakeLock(s.ID));
  if (Result<store::Session> again = st_->Sessions.Get(ctx_, s.ID); again && liveTile(*again)) return {};
  Result<agents::AdapterPtr> a = adapter(s.Agent);
  if (!a) return a.error();
  projects::launchControls controls = resumeControls(**a, s.Controls);
  if (!checkLaunchControls(**a, controls)) controls = {};
  sleepw_.expectQuiet(s.ID);
  store::Session row = s;
  row.TileID.clear();
  Result<contract::SessionView> v = resumeAs(ctx_, row, controls, "", true);
  if (!v) {
    sleepw_.cancelQuiet(s.ID);
    return v.error();
  }
  return {};
}

bool Core::restorePause(const Context& ctx) {
  if (RealClock::Shared()->Sleep(ctx, restoreGap_)) return false;
  for (int i = 0; i < kPressureSteps && memoryWatch_->level() != mempressure::Level::kNormal; ++i) {
    if (RealClock::Shared()->Sleep(ctx, restoreStep_)) return false;
  }
  return !ctx.IsDone();
}

int Core::restoreSpaced(const Context& ctx, const std::vector<store::Session>& sessions,
                        const std::function<Error(const store::Session&)>& resume) {
  int done = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0 && !restorePause(ctx)) break;
    if (ctx.IsDone()) break;
    if (Error err = resume(sessions[i])) {
      logf("restore: session=%s not resumed: %s", logToken(sessions[i].ID), errCode(err));
      continue;
    }
    ++done;
  }
  return done;
}

int Core::sleepRestored(const Context& ctx, const std::vector<store::Session>& sessions) {
  const Time at = clock_->Now();
  int done = 0;
  for (const store::Session& s : sessions) {
    if (Error err = sessions_->sleepAtRestore(ctx, s.ID, at, true)) {
      logf("restore: session=%s not left asleep: %s", logToken(s.ID), errCode(err));
      continue;
    }
    ++done;
  }
  if (done > 0) fenrowService_->refresh(ctx);
  return done;
}

void Core::attachSleepCrons(const Context& ctx) {
  sleep::State::Counts saved;
  Result<std::optional<std::string>> raw = st_->Settings.GetRaw(ctx, kCronsKey);
  if (!raw) {
    logf("sleep: saved counts not read: %v", raw.error());
  } else if (*raw) {
    Result<json::Map<std::string, int64_t>> m = json::FromJson<json::Map<std::string, int64_t>>(**raw);
    if (!m) {
      logf("sleep: saved counts not read: %v", m.error());
    } else {
      saved.insert(m->begin(), m->end());
    }
  }
  bool dropped = false;
  if (!saved.empty()) {
    if (Result<store::SessionPage> page = st_->Sessions.List(ctx, store::SessionFilter{})) {
      std::set<std::string, std::less<>> ids;
      for (const store::Session& s : page->Sessions) ids.insert(s.ID);
      for (auto it = saved.begin(); it != saved.end();) {
        if (ids.contains(it->first)) {
          ++it;
        } else {
          it = saved.erase(it);
          dropped = true;
        }
      }
    }
  }
  sleepw_.attach(
      saved,
      [this](const sleep::State::Counts& counts) {
        json::Map<std::string, int64_t> m(json::Map<std::string, int64_t>::map_type(counts.begin(), counts.end()));
        if (Error err = st_->Settings.PutRaw(ctx_, kCronsKey, json::ToJson(m)); err && !ctx_.IsDone()) {
          logf("sleep: counts not saved: %v", err);
        }
      },
      dropped);
}

void Core::restore(const Context& ctx, const Recovery& plan, std::function<void()> open) {
  auto once = std::make_shared<std::once_flag>();
  auto openOnce = [once, open] { std::call_once(*once, open); };
  goBG("restore-gate", [this, openOnce] {
    (void)RealClock::Shared()->Sleep(ctx_, kGateLatest);
    openOnce();
  });
  attachSleepCrons(ctx);
  if (!plan.on) {
    openOnce();
    return;
  }
  const Time at = clock_->Now();
  int reopened = 0;
  for (const store::Terminal& t : plan.terminals) {
    if (Error err = restoreTerminal(ctx, at, t)) {
      logf("restore: terminal %s not reopened: %s", t.ID, errCode(err));
      if (t.ClosedAt.IsZero()) {
        if (Error e = st_->Terminals.Close(ctx, t.ID)) logf("restore: terminal %s: %v", t.ID, e);
      }
      continue;
    }
    ++reopened;
  }
  if (!plan.terminals.empty()) fenrowService_->refresh(ctx);
  if (plan.sessions.empty()) {
    logf("restore: %d terminals, 0 sessions", reopened);
    openOnce();
    return;
  }
  const bool started = goBG("restore", [this, openOnce, reopened, sessions = plan.sessions] {
    std::vector<store::Session> running, others;
    for (store::Session& s : restorableSessions(sessions)) (s.RunningAtQuit ? running : others).push_back(std::move(s));
    const int asleep = sleepRestored(ctx_, others);
    const int resumed =
        restoreSpaced(ctx_, running, [this](const store::Session& s) { return restoreSession(s); });
    logf("restore: %d terminals, %d sessions, %d asleep", reopened, resumed, asleep);
    openOnce();
  });
  if (!started) openOnce();
}

void Core::noteRunningAtQuit(const tile& t) {
  const std::string id = sessions_->TileOf(t.id);
  if (id.empty()) return;
  Result<contract::SessionView> v = sessions_->Get(WithoutCancel(ctx_), id);
  if (!v) return;
  const bool running = v->badge.kind == "running" && !quitguard::runningForShellsOnly(*v);
  if (Error err = st_->Sessions.SetRunningAtQuit(WithoutCancel(ctx_), id, running)) {
    logf("restore: session %s: %v", logToken(id), err);
  }
}

}  // namespace keplo::core
