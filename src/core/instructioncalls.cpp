// The hub's side of fenrow instructions: the page calls that read and write
// the instructions file (handed to the fenrow service) and the send of
// changed instructions to running sessions (the service in
// core/instructionsend), with its neighbours in this hub.
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "store/store.h"

namespace keplo::core {

instructionsend::Neighbours Core::instructionSendNeighbours() {
  return instructionsend::Neighbours{
      .store = st_.get(),
      .fenrows = fenrowService_.get(),
      .ctx = ctx_,
      .log = opts_.Log,
      .clock = clock_,
      .live = [this](const store::Session& s) { return liveTile(s) != nullptr; },
      .paste = [this](const store::Session& s, std::string_view text) -> Error {
        std::shared_ptr<tile> t = liveTile(s);
        if (!t) return apiError(contract::code::kSessionClosed, Sprintf("session %s has ended", s.ID));
        return paste(t, text);
      },
      .emitSession =
          [this](const Context& ctx, std::string_view id) {
            Result<contract::SessionView> v = sessions_->Get(ctx, id);
            if (!v) {
              logf("core: session %s: %v", id, v.error());
              return;
            }
            emit("session:update", contract::Payload::Of(std::move(*v)));
          },
      .goBG = [this](std::string_view name, std::function<void()> fn) { return goBG(name, std::move(fn)); },
      .pageError = [](const Error& err) { return mapErr(err); },
  };
}

Result<std::string> Core::GetFenrowInstructions(std::string fenrowId) {
  return fenrowService_->GetFenrowInstructions(std::move(fenrowId));
}

Result<void> Core::SetFenrowInstructions(std::string fenrowId, std::string text) {
  return fenrowService_->SetFenrowInstructions(std::move(fenrowId), std::move(text));
}

Result<contract::InstructionsSends> Core::SendFenrowInstructions(std::string fenrowId, contract::Texts sessionIds,
                                                                 std::string mode) {
  return instructionSend_->SendFenrowInstructions(std::move(fenrowId), std::move(sessionIds), std::move(mode));
}

Result<contract::InstructionsSendPlan> Core::PlanFenrowInstructionsSend(std::string fenrowId,
                                                                        contract::Texts sessionIds) {
  return instructionSend_->PlanFenrowInstructionsSend(std::move(fenrowId), std::move(sessionIds));
}

}  // namespace keplo::core
