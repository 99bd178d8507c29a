// The two roads of events to the page: the hub's emit and the services' bus,
// with the observers that follow them; the socket server's inbound side.
#include <optional>

#include "core/contract/diff.h"
#include "core/core.h"
#include "core/helpers.h"

namespace keplo::core {

namespace {

constexpr size_t kKeepClosedDiffs = 64;

}  // namespace

void Core::hand(std::string_view name, const contract::Payload& payload) {
  if (!em_) return;
  events_.fetch_add(1);
  em_->Emit(name, payload);
}

void Core::emit(std::string_view name, const contract::Payload& payload) {
  sync_->syncEvent(name);
  sync_->historyOnEmit(name, payload);
  sync_->remoteEvent(name);
  sync_->teamEvent(name);
  hand(name, payload);
  if (name == "flow:run") parts_->trayChanged();
  if (name == "task:update" || name == "flow:run") tasks_->schedulerKick();
}

void Core::busEmit(std::string_view name, const contract::Payload& payload) {
  sync_->remoteChanged(name);
  contract::Payload out = payload;
  if (const auto* diff = payload.As<contract::SessionDiff>()) {
    contract::SessionDiff lean = contract::LeanDiff(*diff);
    {
      std::lock_guard lock(diffMu_);
      lastDiffs_.insert_or_assign(lean.sessionId, lean);
    }
    if (diff->available) {
      // The payload is immutable and shared: the task keeps it alive.
      goShort("code-review-diff", [this, payload] { reviews_->observeCodeReviewDiff(*payload.As<contract::SessionDiff>()); });
    }
    out = contract::Payload::Of(std::move(lean));
  } else if (const auto* removed = payload.As<contract::SessionRemoved>()) {
    const std::string& id = removed->id;
    settings_->statusForget(id);
    settings_->notifierForget(id);
    instructionSend_->forget(id);
    launch_->forgetBackgroundQueue(id);
    fenrowMCP_->forgetSession(id);
    reviews_->forgetReviews(id);
    ctxe_->outcomeForget(id);
    settings_->sourceForget(id, removed->replacedBy);
    tasks_->taskRekey(id, removed->replacedBy);
    parts_->activityRemoved(id, removed->replacedBy);
    {
      std::lock_guard lock(diffMu_);
      lastDiffs_.erase(id);
    }
    sessions_->ForgetDiff(id);
    turnModes_.forget(id);
    kick();
  } else if (const auto* activity = payload.As<contract::SessionActivity>()) {
    ctxe_->schedule(activity->id);
  } else if (const auto* view = payload.As<contract::SessionView>()) {
    settings_->statusObserve(opts_.Log, *view);
    settings_->notifierObserve(*view);
    // The instructions observer runs before the MCP observer.
    instructionSend_->observe(*view);
    fenrowMCP_->observe(*view);
    reviews_->observeDiffReviews(*view);
    launch_->observeBackgroundQueue(*view);
    observeTurnEndMode(*view);
    noteTileStatus(*view);
    tileLayer_->noteTileStatus(*view);
    if (view->status == "closed") {
      dropClosedDiff(view->id);
      if (view->launchedBy && !view->launchedBy->empty()) {
        goShort("archive-sub-sessions", [this] { tasks_->archiveEndedSubSessions(ctx_); });
      }
    }
    sync_->historyOnEmit(name, payload);
    ctxe_->outcomeObserve(*view);
    settings_->sourceObserve(*view);
    ctxe_->observe(*view);
    flows_->flowObserve(*view);
    tasks_->taskObserve(*view);
    parts_->activityObserve(*view);
    kick();
  }
  hand(name, out);
}

void Core::dropClosedDiff(std::string_view id) {
  std::lock_guard lock(diffMu_);
  if (lastDiffs_.size() > kKeepClosedDiffs) {
    if (auto it = lastDiffs_.find(id); it != lastDiffs_.end()) lastDiffs_.erase(it);
  }
}

std::optional<contract::SessionDiff> Core::lastDiff(std::string_view session_id) {
  std::lock_guard lock(diffMu_);
  auto it = lastDiffs_.find(session_id);
  if (it == lastDiffs_.end()) return std::nullopt;
  return it->second;
}

void Core::handleHook(const agents::Event& ev) {
  health_->NoteHookEvent(ev);
  ctxe_->compactNote(ev);
  sleepw_.note(ev);
  if (ev.agentPid && accounts_->setupPID(*ev.agentPid)) return;
  // Waits while the service's queue is full; an error means the service's
  // own context has ended, and the event is given up.
  (void)sessions_->Enqueue(ev);
}

void Core::observeLive(const ipc::RateLimitsMessage& m) {
  if (!m.session->has_value()) return;
  const ipc::SessionLive& live = **m.session;
  std::string id = m.agent + ":" + m.nativeSessionId;
  ctxe_->observeLiveTokens(id, *live.contextTokens, m.observedAt);
  ports::LiveFigures figures{
      .costUsd = *live.costUsd,
      .contextUsedPct = *live.contextUsedPct,
      .contextSize = *live.contextSize,
      .inputTokens = *live.inputTokens,
      .outputTokens = *live.outputTokens,
      .at = m.observedAt,
  };
  if (Error err = sessions_->ObserveLive(ctx_, m.agent, m.nativeSessionId, figures)) {
    logf("core: statusline live figures: %v", err);
  }
}

}  // namespace keplo::core
