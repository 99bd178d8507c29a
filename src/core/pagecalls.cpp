// Page calls whose services are built but that had no way in from the page:
// the session actions (seen, rename, dismiss an error, keep awake), the
// page's UI state, the settings record with the live relay and approval
// states, the page's language, the window's focus and the agents' health.
#include <algorithm>

#include "agenthealth/health.h"
#include "agents/capabilities.h"
#include "agents/screen.h"
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "pagestate/uistate.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

}  // namespace

// ---- Session actions

Result<void> Core::MarkSeen(contract::Text sessionId) {
  if (Error err = sessions_->MarkSeen(ctx_, sessionId)) return Fail(mapErr(err));
  return {};
}

Result<void> Core::DismissError(contract::Text sessionId) {
  if (Error err = sessions_->DismissError(ctx_, sessionId)) return Fail(mapErr(err));
  return {};
}

Result<void> Core::RenameSession(contract::Text sessionId, contract::Text title) {
  Result<std::string> clean = sessions::NormalizeTitle(title);
  if (!clean) return Fail(apiError(code::kInvalidArgument, clean.error().message()));
  Result<bool> changed = sessions_->Rename(ctx_, sessionId, *clean);
  if (!changed) return Fail(mapErr(changed.error()));
  if (*changed && !clean->empty()) renameInAgent(sessionId, *clean);
  return {};
}

Result<void> Core::SetSessionKeepAwake(contract::Text sessionId, contract::Flag on) {
  if (Result<store::Session> s = st_->Sessions.Get(ctx_, sessionId); !s) return Fail(mapErr(s.error()));
  if (Error err = sessions_->SetKeepAwake(ctx_, sessionId, on)) return Fail(mapErr(err));
  logf("sleep: session %s keepAwake=%t", sessionId, on);
  return {};
}

void Core::renameInAgent(std::string_view id, std::string_view title) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, id);
  if (!s) return;
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t || (!t->ptyPending && !t->tui)) return;
  auto it = reg_.find(s->Agent);
  if (it == reg_.end()) return;
  const auto* la = agents::AsCap<agents::LiveAgent>(it->second.get());
  const auto* reader = agents::AsCap<agents::TUIReader>(it->second.get());
  if (la == nullptr || reader == nullptr) return;
  const std::string command = la->ControlCommand("rename", title);
  if (command.empty()) return;
  const std::vector<std::string> rows = screenRows(*t);
  if (s->Status == "pending" || la->ScreenDialog(rows)) return;
  if (!agents::PromptShown(*reader, rows)) return;
  if (typeCommand(*t, *reader, command)) logf("core: session %s: the tile did not take the rename command", id);
}

// ---- The page's UI state

Result<contract::UIStateMap> Core::ListUIState() {
  Result<store::UIStateMap> rows = pagestate::ListUIState(ctx_, st_->UIState);
  if (!rows) return Fail(mapErr(rows.error()));
  contract::UIStateMap out = contract::UIStateMap::Empty();
  for (const auto& [scope, keys] : *rows) {
    json::Map<std::string, std::string> inner = json::Map<std::string, std::string>::Empty();
    for (const auto& [key, value] : keys) inner[key] = value;
    out[scope] = std::move(inner);
  }
  return out;
}

Result<void> Core::SetUIState(contract::Text scope, contract::Text key, contract::Text value) {
  if (Error err = pagestate::SetUIState(ctx_, st_->UIState, scope, key, value)) return Fail(mapErr(err));
  return {};
}

// ---- Settings, language, focus

Result<void> Core::ReportUILanguage(contract::Text language) {
  if (language != "cs" && language != "en") {
    return Fail(apiError(code::kInvalidArgument, Sprintf("ui language %q", language)));
  }
  const std::string before = uiLang_.get();
  uiLang_.set(language);
  if (before != language) fenrowService_->refresh(ctx_);
  return {};
}

Result<void> Core::SetWindowFocused(contract::Flag focused) {
  logf("window: focused=%t", focused);
  settings_->setFocused(focused);
  // The focus and the memory pressure decide the background state together.
  memoryWatch_->setFocused(focused);
  if (opts_.Desktop) window_->focus(focused);
  return {};
}

// ---- The agents' health

Result<contract::Jsons> Core::ListAgentHealth() {
  Result<std::vector<json::RawJson>> list = health_->List(ctx_);
  if (!list) return Fail(mapErr(list.error()));
  contract::Jsons out = contract::Jsons::Empty();
  for (json::RawJson& h : *list) out.push_back(std::move(h));
  return out;
}

Result<void> Core::InstallHooks(contract::Text agent) {
  Result<agents::AdapterPtr> a = adapter(agent);
  if (!a) return Fail(a.error());
  Result<json::RawJson> done = health_->Install(ctx_, agent);
  procs_->Trigger();
  if (!done) return Fail(mapErr(done.error()));
  // Once one agent has its approval hook, installing the hooks of another
  // agent that has one adds it too.
  static constexpr std::string_view kApprovalAgents[] = {"claude", "copilot", "codex"};
  const bool hasApprovals = std::find(std::begin(kApprovalAgents), std::end(kApprovalAgents), agent) !=
                            std::end(kApprovalAgents);
  if (agent != "claude" && hasApprovals && !approvalsInstalledFor(agent)) {
    bool any = false;
    for (std::string_view other : kApprovalAgents) any = any || approvalsInstalledFor(other);
    if (any) {
      if (Error err = setApprovalsFor(agent, true)) return Fail(mapErr(err));
    }
  }
  return {};
}

Result<void> Core::HooksInstallAll() {
  Error err = health_->InstallAll(ctx_);
  procs_->Trigger();
  if (!err) return {};
  std::string code(contract::code::kInternal);
  if (const agenthealth::ErrorInfo* h = As<agenthealth::ErrorInfo>(err)) code = h->Code;
  std::string text = err.message();
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "; ");
  return Fail(apiError(code, std::move(text), err));
}

Result<void> Core::UninstallHooks(contract::Text agent) {
  Result<agents::AdapterPtr> a = adapter(agent);
  if (!a) return Fail(a.error());
  if (Error err = setApprovalsFor(agent, false)) return Fail(err);
  Result<json::RawJson> done = health_->Uninstall(ctx_, agent);
  procs_->Trigger();
  if (!done) return Fail(mapErr(done.error()));
  return {};
}

// ---- The UI language

std::string uiLanguageState::get() const {
  std::lock_guard lock(mu_);
  return lang_.empty() ? "en" : lang_;
}

void uiLanguageState::set(std::string lang) {
  std::lock_guard lock(mu_);
  lang_ = std::move(lang);
}

}  // namespace keplo::core
