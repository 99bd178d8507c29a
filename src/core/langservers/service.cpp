#include "core/langservers/service.h"

#include <condition_variable>

#include "base/paths.h"
#include "core/contract/errors.h"
#include "core/langservers/scope.h"
#include "core/langservers/service_shared.h"
#include "json/record_codec.h"

namespace keplo::core::langservers {

KEPLO_RECORD_CODEC(LspMessage)
KEPLO_RECORD_CODEC(ProjectLspTrust)
KEPLO_RECORD_CODEC(RuntimeView)
KEPLO_RECORD_CODEC(LspChannel)
KEPLO_RECORD_CODEC(LspFile)

Service::Service(Neighbours n) : n_(std::move(n)) {
  reg_ = n_.registry;
  if (!reg_) {
    auto embedded = lsp::Embedded();
    if (embedded) {
      reg_ = std::make_shared<const lsp::Registry>(std::move(*embedded));
    } else {
      Logf(n_.log, "lsp: registry: %v", embedded.error());
      reg_ = std::make_shared<const lsp::Registry>();
    }
  }
  lsp::InstallerOptions io;
  io.Dir = path::Join(n_.dataDir, "lsp");
  io.Registry = reg_;
  io.Target = n_.target ? *n_.target : lsp::HostTarget();
  io.Env = n_.env;
  io.LookPath = n_.lookPath;
  io.Logf = n_.log;
  io.Npm = n_.npmFiles;
  io.CAFile = n_.caFile;
  installer_ = std::make_shared<lsp::Installer>(std::move(io));

  shared_ = std::make_shared<Shared>();
  shared_->svc = this;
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
  mo.OnChange = [sh = shared_](const std::string& id) { sh->enter([&](Service& s) { s.emitLanguageServer(id); }); };
  manager_ = lsp::NewManager(std::move(mo));

  if (n_.trust.onTrustAskedAgain) {
    n_.trust.onTrustAskedAgain([sh = shared_](const std::string& project_id) {
      sh->enter([&](Service& s) {
        std::unique_lock trust(s.trustMu_);
        Logf(s.n_.log, "lsp: project %s: language server trust unknown (a worktree with another answer was linked)",
             project_id);
        s.restartProjectCodeServers(s.n_.ctx, project_id);
      });
    });
  }
}

Service::~Service() {
  if (n_.trust.onTrustAskedAgain) n_.trust.onTrustAskedAgain(nullptr);
  stop();
  shared_->end();
}

int Service::onMemoryPressure(std::string_view level) {
  if (level == "normal") return 0;
  return manager_->ReleaseIdle();
}

void Service::stop() {
  std::call_once(stopOnce_, [this] { manager_->Stop(); });
}

// ---- Views and updates

std::vector<LanguageServerView> Service::LanguageServers() {
  std::vector<lsp::Running> running = manager_->Running();
  ViewSources src{.installer = installer_.get(),
                  .health = [m = manager_](std::string_view id) { return m->Health(id); },
                  .memoryLimit = manager_->options().MemoryLimit};
  std::vector<LanguageServerView> out;
  for (const auto& srv : reg_->Servers) {
    if (srv.Source == lsp::kSourceNode) continue;
    out.push_back(languageServerView(src, srv, running));
  }
  return out;
}

LanguageServerView Service::view(const lsp::Server& srv) {
  std::vector<lsp::Running> running = manager_->Running();
  ViewSources src{.installer = installer_.get(),
                  .health = [m = manager_](std::string_view id) { return m->Health(id); },
                  .memoryLimit = manager_->options().MemoryLimit};
  return languageServerView(src, srv, running);
}

void Service::emitLanguageServer(std::string_view id) {
  if (!n_.emit) return;
  auto [srv, ok] = reg_->Server(id);
  if (!ok) return;
  std::vector<lsp::Running> running = manager_->Running();
  ViewSources src{.installer = installer_.get(),
                  .health = [m = manager_](std::string_view sid) { return m->Health(sid); },
                  .memoryLimit = manager_->options().MemoryLimit};
  if (srv.Source == lsp::kSourceNode) {
    for (const auto& other : reg_->Servers) {
      if (!other.NeedsNode()) continue;
      n_.emit("language-server:update", contract::Payload::Of(languageServerView(src, other, running)));
    }
    return;
  }
  n_.emit("language-server:update", contract::Payload::Of(languageServerView(src, srv, running)));
}

Result<lsp::Server> Service::lspServer(std::string_view id) const {
  auto [srv, ok] = reg_->Server(id);
  if (!ok) return Fail(contract::Coded(contract::code::kNotFound, Sprintf("no language server %q", id)));
  return srv;
}

// ---- Restarts

void Service::restartTypeAcquisition() {
  for (const auto& srv : reg_->Servers) {
    if (!srv.TypeAcquisition.empty()) manager_->StopServer(srv.ID, "restarted");
  }
}

void Service::restartPHPServers(std::string_view project_id) {
  if (!n_.project) return;
  auto p = n_.project(n_.ctx, project_id);
  if (!p) return;
  auto folder = realFolder(p->Path);
  if (!folder) return;
  for (const auto& srv : reg_->Servers) {
    if (!srv.PHPVersionFile.empty()) manager_->RestartRoot(*folder, srv.ID);
  }
}

void Service::restartProjectCodeServers(const Context& ctx, const std::string& main_id) {
  if (!n_.trust.listEvery) return;
  auto all = n_.trust.listEvery(ctx);
  if (!all) {
    Logf(n_.log, "lsp: project %s: no restart: %v", main_id, all.error());
    return;
  }
  for (const auto& p : *all) {
    if (p.ID != main_id && p.WorktreeOf != main_id) continue;
    auto folder = realFolder(p.Path);
    if (!folder) continue;
    for (const auto& srv : reg_->Servers) {
      if (srv.RunsProjectCode) manager_->RestartTree(*folder, srv.ID);
    }
  }
}

}  // namespace keplo::core::langservers
