#include "core/langservers/service.h"

#include "base/paths.h"
#include "json/record_codec.h"

namespace keplo::core::langservers {

KEPLO_RECORD_CODEC(LspMessage)
KEPLO_RECORD_CODEC(LanguageServerUpdate)

Service::Service(Neighbours n) : n_(std::move(n)) {
  std::shared_ptr<const lsp::Registry> reg = n_.registry;
  if (!reg) {
    auto embedded = lsp::Embedded();
    if (embedded) {
      reg = std::make_shared<const lsp::Registry>(std::move(*embedded));
    } else {
      Logf(n_.log, "lsp: registry: %v", embedded.error());
      reg = std::make_shared<const lsp::Registry>();
    }
  }
  lsp::InstallerOptions io;
  io.Dir = path::Join(n_.dataDir, "lsp");
  io.Registry = reg;
  io.Target = lsp::HostTarget();
  io.Env = n_.env;
  io.LookPath = n_.lookPath;
  io.Logf = n_.log;
  installer_ = std::make_shared<lsp::Installer>(std::move(io));

  lsp::ManagerOptions mo = n_.manager;
  mo.Installer = installer_;
  mo.Env = n_.env;
  mo.Logf = n_.log;
  auto emit = n_.emit;
  mo.OnMessage = [emit](const std::string& channel, const std::string& msg) {
    if (emit) emit("lsp:message", contract::Payload::Of(LspMessage{.channelId = channel, .json = msg}));
  };
  mo.OnClosed = [emit](const std::string& channel, const std::string& reason) {
    if (emit) {
      emit("lsp:message", contract::Payload::Of(LspMessage{.channelId = channel, .closed = true, .reason = reason}));
    }
  };
  mo.OnChange = [emit](const std::string& id) {
    if (emit) emit("language-server:update", contract::Payload::Of(LanguageServerUpdate{.id = id}));
  };
  manager_ = lsp::NewManager(std::move(mo));
}

Service::~Service() { stop(); }

int Service::onMemoryPressure(std::string_view level) {
  if (level == "normal") return 0;
  return manager_->ReleaseIdle();
}

void Service::stop() { manager_->Stop(); }

}  // namespace keplo::core::langservers
