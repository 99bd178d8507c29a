// The hub's side of answers to agents' requests: the page's AnswerPending,
// the socket server's waits of agents' hooks and its typed messages, wired to
// the session state service and the settings slice.
#include "base/format.h"
#include "core/answers.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core {

namespace {

// The session's pending request as its view shows it; none when it waits
// for nothing.
Result<std::optional<contract::PendingRequest>> pendingOf(ports::SessionService& s, const Context& ctx,
                                                          std::string_view session_id) {
  Result<contract::SessionView> v = s.Get(ctx, session_id);
  if (!v) return Fail(v.error());
  return std::move(v->pending);
}

}  // namespace

void Core::buildAnswers() {
  awaits_ = std::make_unique<awaiting>(awaiting::Options{
      .ApprovalsInstalled = [this](std::string_view agent) { return settings_->approvalsInstalledFor(agent); },
      .InLiveTile = [this](const Context& c, std::string_view id) { return sessions_->InLiveTile(c, id); },
      .Pending = [this](const Context& c, std::string_view id) { return pendingOf(*sessions_, c, id); },
      .SetAwaiting = [this](const Context& c, std::string_view id,
                            std::optional<AwaitMark> a) { sessions_->SetAwaiting(c, id, std::move(a)); },
      .Hub = ctx_,
      .Clock = clock_,
      .Log = opts_.Log,
  });
  answerer_ = std::make_unique<answerer>(answerer::Options{
      .EnterGate = [this](std::string_view id) -> Result<std::function<void()>> {
        inputGate::Release leave = input_.enter(id);
        if (!leave) {
          return Fail(apiError(contract::code::kRunInAutoBusy,
                               Sprintf("session %s is running its plan in auto; nothing was sent", id)));
        }
        return std::function<void()>(std::move(leave));
      },
      .Pending = [this](const Context& c, std::string_view id) { return pendingOf(*sessions_, c, id); },
      .AnswerTile = [this](std::string_view id, const contract::PendingRequest& req, const answerer::Typed& typed,
                           const contract::PendingChoice* choice,
                           const contract::PendingAnswer& a) { return answerTile(id, req, typed, choice, a); },
      .PendingAnswered = [this](std::string_view id,
                                std::string_view request) { sessions_->PendingAnswered(ctx_, id, request); },
      .HookAnswered = [this](std::string_view id,
                             std::string_view request) { sessions_->HookAnswered(ctx_, id, request); },
      .PlanAnswered = [this](std::string_view id, const contract::PendingRequest& req,
                             const contract::PendingChoice* choice) {
        if (choice == nullptr) return;
        Result<store::Session> s = st_->Sessions.Get(ctx_, id);
        if (!s) return;
        if (std::shared_ptr<tile> t = liveTile(*s)) planAnswered(t, id, req, *choice);
      },
      .Awaits = awaits_.get(),
      .Hub = ctx_,
      .Log = opts_.Log,
  });
  sinks_ = messageSinks{
      .Usage = [this](const ipc::Message& m) { usage_->HandleMessage(m); },
      .ModelIDForLabel = [this](std::string_view agent,
                                std::string_view label) { return modelIDForLabel(agent, label); },
      .ObserveStatusline = [this](const Context& c, std::string_view agent, std::string_view native_id,
                                  std::string_view model, std::string_view effort, std::string_view mode,
                                  Time at) { return sessions_->ObserveStatusline(c, agent, native_id, model, effort, mode, at); },
      .ScreenModeOverStatusline = [this](std::string_view id,
                                         std::string_view mode) { screenModeOverStatusline(id, mode); },
      .Hub = ctx_,
      .Log = opts_.Log,
  };
}

Result<void> Core::AnswerPending(contract::Text sessionId, contract::Json answer) {
  Result<contract::PendingAnswer> a = json::FromJson<contract::PendingAnswer>(answer.text());
  if (!a) return Fail(apiError(contract::code::kInvalidArgument, Sprintf("answer: %v", a.error())));
  if (Error err = answerer_->answer(sessionId, "", *a)) return Fail(err);
  return {};
}

ipc::Decision Core::handleAwait(const Context& ctx, const ipc::AwaitDecisionMessage& m) {
  return awaits_->handle(ctx, m);
}

void Core::handleMessage(const ipc::Message& m) { core::handleMessage(sinks_, m); }

}  // namespace keplo::core
