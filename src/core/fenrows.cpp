// The hub's side of the fenrows feature: the neighbours it gives the fenrow
// service, and the page calls it hands to it unchanged.
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

fenrows::Neighbours Core::fenrowNeighbours() {
  // The services named here are made after the fenrow service; each is read
  // when called, never at construction.
  return fenrows::Neighbours{
      .store = st_.get(),
      .root = root_,
      .ctx = ctx_,
      .log = opts_.Log,
      .language = [this] { return uiLang_.get(); },
      .sessionView = [this](const Context& ctx, const store::Session& s) { return sessions_->View(ctx, s); },
      .session = [this](const Context& ctx, std::string_view id) { return sessions_->Get(ctx, id); },
      .capabilities =
          [this](std::string_view agent) {
            agents::Capabilities caps;
            if (auto it = reg_.find(agent); it != reg_.end() && it->second) caps = it->second->Capabilities();
            return caps;
          },
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .traySetFenrows = [this](const std::vector<contract::FenrowView>& views) { parts_->traySetFenrows(views); },
      .syncChanged =
          [this](std::string_view kind) {
            if (sync_->hasSync()) sync_->Changed(kind);
          },
      .moveFenrowTasks = [this](const Context& ctx, std::string_view id) { tasks_->moveFenrowTasks(ctx, id); },
      .pageError = [](const Error& err) { return mapErr(err); },
  };
}

// ---- Page calls

Result<contract::FenrowViews> Core::ListFenrows() { return fenrowService_->ListFenrows(); }

Result<contract::FenrowView> Core::CreateFenrow(std::string name, std::string color) {
  return fenrowService_->CreateFenrow(std::move(name), std::move(color));
}

Result<void> Core::RenameFenrow(std::string fenrowId, std::string name) {
  return fenrowService_->RenameFenrow(std::move(fenrowId), std::move(name));
}

Result<void> Core::RecolorFenrow(std::string fenrowId, std::string color) {
  return fenrowService_->RecolorFenrow(std::move(fenrowId), std::move(color));
}

Result<void> Core::SetFenrowWorktree(std::string fenrowId, bool on) {
  return fenrowService_->SetFenrowWorktree(std::move(fenrowId), on);
}

Result<void> Core::DeleteFenrow(std::string fenrowId) { return fenrowService_->DeleteFenrow(std::move(fenrowId)); }

Result<void> Core::ReorderFenrows(contract::Texts fenrowIds) {
  return fenrowService_->ReorderFenrows(std::move(fenrowIds));
}

Result<void> Core::MoveItem(contract::ItemRef item, std::string fenrowId, int64_t position) {
  return fenrowService_->MoveItem(std::move(item), std::move(fenrowId), position);
}

Result<contract::Layout> Core::GetLayout(std::string fenrowId) { return fenrowService_->GetLayout(std::move(fenrowId)); }

Result<void> Core::SaveLayout(std::string fenrowId, contract::Layout layout) {
  return fenrowService_->SaveLayout(std::move(fenrowId), std::move(layout));
}

}  // namespace keplo::core
