#include "core/takeover/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "agents/capabilities.h"
#include "base/format.h"
#include "base/logtoken.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "json/record_codec.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::core::takeover {

KEPLO_RECORD_CODEC(TakeOverRequest)
KEPLO_RECORD_CODEC(TakeoverOptions)

namespace {

namespace code = contract::code;

// Codes the page knows beside the shared ones.
constexpr std::string_view kForkUnsupported = "fork_unsupported";
constexpr std::string_view kProcessChanged = "process_changed";
constexpr std::string_view kStopTimeout = "stop_timeout";

bool takeoverHasProcess(const store::Session& s) { return s.AgentPID > 0 && s.AgentPIDStartedAt > 0; }

// The controls chosen for the launch, as the log shows them.
std::string takeoverControlsText(const contract::LaunchControls& c) {
  std::string out;
  auto add = [&out](std::string part) {
    if (!out.empty()) out += " ";
    out += std::move(part);
  };
  if (c.effort) add("effort=" + logToken(*c.effort));
  if (c.permissionMode) add("permission=" + logToken(*c.permissionMode));
  if (c.ultracode) add(Sprintf("ultracode=%t", *c.ultracode));
  return out.empty() ? "controls=default" : out;
}

}  // namespace

std::string resumeBlock(const agents::Adapter& a, const store::Session& s) {
  if (!a.Capabilities().Resumable()) return "no_resume";
  const std::string id(a.ID());
  if ((id == "claude" || id == "codex") && !s.TranscriptPath.empty()) {
    struct stat sb{};
    if (::stat(s.TranscriptPath.c_str(), &sb) != 0 && errno == ENOENT) return "transcript_gone";
  }
  return "";
}

Error resumeBlockErr(const agents::Adapter& a, const store::Session& s) {
  std::string b = resumeBlock(a, s);
  if (b == "no_resume") {
    return apiError(code::kUnsupported, Sprintf("%s cannot resume a session from outside Keplo", a.DisplayName()));
  }
  if (b == "transcript_gone") {
    return apiError(code::kUnsupported, Sprintf("the transcript of session %s is gone", s.ID));
  }
  return {};
}

Service::Service(Neighbours n) : n_(std::move(n)) {
  if (n_.stopWait <= Duration::zero()) n_.stopWait = 5 * kSecond;
  if (n_.poll <= Duration::zero()) n_.poll = 100 * std::chrono::milliseconds(1);
}

Time Service::now() const { return n_.now ? n_.now() : Now(); }

bool Service::externalAlive(const Context& ctx, const store::Session& s) {
  if (s.Status == "closed") return false;
  if (!takeoverHasProcess(s)) return true;
  return n_.alive && n_.alive(ctx, s.AgentPID, s.AgentPIDStartedAt);
}

Result<TakeoverOptions> Service::GetTakeoverOptions(const Context& ctx, std::string_view session_id) {
  Result<store::Session> s = n_.store->Sessions.Get(ctx, session_id);
  if (!s) return Fail(mapErr(s.error()));
  TakeoverOptions o{.sessionId = s->ID};
  if (n_.inTile && n_.inTile(*s)) {
    o.blocked = "managed";
    return o;
  }
  agents::AdapterPtr a = n_.adapter ? n_.adapter(s->Agent) : nullptr;
  if (!a) {
    o.processAlive = externalAlive(ctx, *s);
    o.blocked = "unknown_agent";
    return o;
  }
  if (sessions::IsProvisional(s->ID)) {
    o.processAlive = s->Status != "closed";
    o.blocked = "no_session_id";
    return o;
  }
  o.processAlive = externalAlive(ctx, *s);
  o.canFork = agents::AsCap<agents::Forker>(a) != nullptr;
  o.blocked = resumeBlock(*a, *s);
  if (o.blocked.empty()) {
    if (!o.processAlive) {
      o.canResume = true;
    } else if (!takeoverHasProcess(*s)) {
      o.blocked = "no_process";
    } else {
      o.canStop = true;
    }
  }
  return o;
}

Result<contract::SessionView> Service::TakeOverSession(const Context& ctx, const TakeOverRequest& r) {
  Result<contract::SessionView> v = takeOver(ctx, r);
  if (n_.log) {
    if (!v) {
      n_.log(Sprintf("takeover: session=%s how=%s failed %v", logToken(r.sessionId), logToken(r.mode), v.error()));
    } else {
      n_.log(Sprintf("takeover: session=%s tile=%s how=%s %s", logToken(r.sessionId),
                     v->tileId ? *v->tileId : std::string("none"), r.mode, takeoverControlsText(r.controls)));
    }
  }
  return v;
}

Result<contract::SessionView> Service::takeOver(const Context& ctx, const TakeOverRequest& r) {
  if (r.mode != "resume" && r.mode != "fork" && r.mode != "stop") {
    return Fail(apiError(code::kInvalidArgument, Sprintf("mode %q", r.mode)));
  }
  if (static_cast<int64_t>(RuneCount(r.prompt)) > kMaxPromptChars) {
    return Fail(apiError(code::kInvalidArgument, Sprintf("prompt longer than %d characters", kMaxPromptChars)));
  }
  Result<store::Session> s = n_.store->Sessions.Get(ctx, r.sessionId);
  if (!s) return Fail(mapErr(s.error()));
  if (sessions::IsProvisional(s->ID)) {
    return Fail(apiError(code::kUnsupported, Sprintf("session %s has no id to resume yet", s->ID)));
  }
  if (n_.inTile && n_.inTile(*s)) {
    return Fail(apiError(code::kConflict, Sprintf("session %s already runs in a tile", s->ID)));
  }
  agents::AdapterPtr a = n_.adapter ? n_.adapter(s->Agent) : nullptr;
  if (!a) return Fail(apiError(code::kInvalidArgument, Sprintf("unknown agent %q", s->Agent)));
  const std::string prompt(TrimSpace(r.prompt));
  if (r.mode == "fork") {
    if (agents::AsCap<agents::Forker>(a) == nullptr) {
      return Fail(apiError(kForkUnsupported, Sprintf("%s cannot fork a session", a->DisplayName())));
    }
    if (!n_.fork) return Fail(apiError(code::kUnavailable, "forking is not available"));
    return n_.fork(ctx, a, r, *s, prompt);
  }
  if (Error err = resumeBlockErr(*a, *s)) return Fail(err);
  if (r.mode == "stop") {
    if (Error err = stopExternal(ctx, *s)) return Fail(err);
  } else if (externalAlive(ctx, *s)) {
    return Fail(apiError(code::kConflict, Sprintf("session %s still runs outside Keplo", s->ID)));
  }
  if (!n_.resume) return Fail(apiError(code::kUnavailable, "resuming is not available"));
  return n_.resume(ctx, r, *s, prompt);
}

Error Service::stopExternal(const Context& ctx, const store::Session& s) {
  if (!externalAlive(ctx, s)) return {};
  if (!takeoverHasProcess(s)) return apiError(code::kUnsupported, Sprintf("session %s has no recorded process", s.ID));
  const int64_t pid = s.AgentPID, start = s.AgentPIDStartedAt;
  const Identity id = n_.verify ? n_.verify(ctx, s.Agent, pid, start, s.NativeID) : Identity::kUnconfirmed;
  if (id == Identity::kGone) return {};
  if (id == Identity::kUnconfirmed) {
    return apiError(kProcessChanged, Sprintf("process %d no longer runs session %s", pid, s.ID));
  }
  // Marked before the signal, so that the process's end does not reopen the session.
  if (n_.stoppedProcess) n_.stoppedProcess(pid, start);
  if (Error err = n_.terminate ? n_.terminate(pid, start) : Errorf("no way to signal processes")) {
    return apiError(code::kInternal, Sprintf("stop process %d: %v", pid, err), err);
  }
  const Time deadline = now().Add(n_.stopWait);
  for (;;) {
    if (!n_.alive(ctx, pid, start)) return {};
    if (now() > deadline) {
      return apiError(kStopTimeout, Sprintf("process %d did not end within %v", pid, n_.stopWait));
    }
    if (ctx.Done().WaitFor(n_.poll)) {
      if (n_.hub.Err()) return apiError(code::kUnavailable, "core is shutting down");
      return apiError(kStopTimeout, Sprintf("process %d did not end in time", pid));
    }
  }
}

}  // namespace keplo::core::takeover
