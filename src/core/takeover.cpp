// The hub's side of taking over sessions that run outside the application:
// the take-over service's neighbours (the process checker, the stop mark,
// the signal, the resume and fork launches) and its two page calls.
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "agents/models.h"
#include "base/procfs.h"
#include "base/syserr.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"

namespace keplo::core {

namespace {

// SIGTERM to pid when it is still the process started at start_ms. The
// process is pinned with a pidfd before its start time is compared, so the
// signal cannot reach a process that took the pid over in between; without
// pidfds (old kernels) the start time is compared just before kill.
Error takeoverTerminate(int64_t pid, int64_t start_ms) {
  const int p = static_cast<int>(pid);
  Result<UniqueFd> fd = PidfdOpen(p);
  Result<int64_t> started = ProcessStartMillis(p);
  // Gone, or the pid now holds another process: the recorded one has ended,
  // which the wait that follows sees.
  if (!started || (start_ms > 0 && std::llabs(*started - start_ms) > 1)) return {};
  if (fd) {
    Error err = PidfdSendSignal(fd->get(), SIGTERM);
    if (err && ErrnoOf(err) == ESRCH) return {};
    return err;
  }
  return terminateProcess(p);
}

}  // namespace

takeover::Neighbours Core::takeoverNeighbours() {
  return takeover::Neighbours{
      .store = st_.get(),
      .log = opts_.Log,
      .adapter = [this](std::string_view agent) -> agents::AdapterPtr {
        auto it = reg_.find(agent);
        return it == reg_.end() ? nullptr : it->second;
      },
      .inTile = [this](const store::Session& s) { return liveTile(s) != nullptr; },
      .alive = [this](const Context& ctx, int64_t pid, int64_t start) { return procs_->Alive(ctx, pid, start); },
      .verify = [this](const Context& ctx, std::string_view agent, int64_t pid, int64_t start,
                       std::string_view native) {
        switch (procs_->Verify(ctx, agent, pid, start, native)) {
          case ports::ProcIdentity::kGone:
            return takeover::Identity::kGone;
          case ports::ProcIdentity::kConfirmed:
            return takeover::Identity::kConfirmed;
          case ports::ProcIdentity::kUnconfirmed:
            break;
        }
        return takeover::Identity::kUnconfirmed;
      },
      .stoppedProcess = [this](int64_t pid, int64_t start) { sessions_->StoppedProcess(pid, start); },
      .terminate = takeoverTerminate,
      .resume = [this](const Context& ctx, const takeover::TakeOverRequest& r, const store::Session& s,
                       std::string_view prompt) { return takeoverLaunch(ctx, r, s, prompt, false); },
      .fork = [this](const Context& ctx, const agents::AdapterPtr&, const takeover::TakeOverRequest& r,
                     const store::Session& s,
                     std::string_view prompt) { return takeoverLaunch(ctx, r, s, prompt, true); },
      .hub = ctx_,
      .now = [this] { return clock_->Now(); },
  };
}

// The resumed session keeps its stored model and is adopted as the
// application's own; a fork starts in the session's own folder from a copy
// of its conversation that the agent makes, with the stored model when valid.
Result<contract::SessionView> Core::takeoverLaunch(const Context& ctx, const takeover::TakeOverRequest& r,
                                                   const store::Session& s, std::string_view prompt, bool fork) {
  Result<agents::AdapterPtr> a = adapter(s.Agent);
  if (!a) return Fail(a.error());
  Result<store::Project> p = sessionProject(ctx, s);
  if (!p) return Fail(p.error());
  projects::launchControls asked{.effort = r.controls.effort,
                                 .permissionMode = r.controls.permissionMode,
                                 .ultracode = r.controls.ultracode};
  Result<acceptedControls> controls = checkLaunchControls(**a, asked);
  if (!controls) return Fail(controls.error());
  launchSpec spec{
      .agent = std::string((*a)->ID()),
      .project = std::move(*p),
      .fenrowID = r.fenrowId.empty() ? s.FenrowID : r.fenrowId,
      .account = s.Account,
      .effort = controls->effort,
      .permissionMode = controls->permissionMode,
      .ultracode = controls->ultracode,
      .prompt = std::string(prompt),
  };
  const std::string native = s.NativeID;
  if (fork) {
    const auto* forker = agents::AsCap<agents::Forker>(*a).get();
    if (!agents::ValidateModelID(s.Model)) spec.model = s.Model;
    spec.forkedFrom = s.ID;
    spec.noPreassign = !forker->ForkTakesID();
    spec.build = [native](const agents::Adapter& ad, const agents::LaunchParams& lp) {
      return agents::AsCap<agents::Forker>(&ad)->Fork(lp, native);
    };
  } else {
    spec.resume = s;
    spec.adopt = true;
    const bool byID = (*a)->Capabilities().ResumeByID;
    spec.build = [native, byID](const agents::Adapter& ad, const agents::LaunchParams& lp) {
      return byID ? ad.Resume(lp, native) : ad.Continue(lp);
    };
  }
  return launch(ctx, *a, std::move(spec));
}

// ---- Page calls

Result<contract::Json> Core::GetTakeoverOptions(contract::Text sessionId) {
  Result<takeover::TakeoverOptions> o = takeover_->GetTakeoverOptions(ctx_, sessionId);
  if (!o) return Fail(mapErr(o.error()));
  return json::RawJson::Make(json::ToJson(*o));
}

Result<contract::SessionView> Core::TakeOverSession(contract::Json request) {
  Result<takeover::TakeOverRequest> r = json::FromJson<takeover::TakeOverRequest>(request.text());
  if (!r) return Fail(apiError(contract::code::kInvalidArgument, Sprintf("request: %v", r.error())));
  Result<contract::SessionView> v = takeover_->TakeOverSession(ctx_, *r);
  if (!v) return Fail(mapErr(v.error()));
  return v;
}

}  // namespace keplo::core
