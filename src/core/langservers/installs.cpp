// The page's calls that change which language-server programs exist and
// which one runs: installs (in a background task of the hub, the call
// waiting at most a second for the first progress), the Node.js the npm
// servers run on, removal, the user's own or a found program, restarts.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/context.h"
#include "core/contract/errors.h"
#include "core/langservers/service.h"
#include "core/langservers/service_shared.h"

namespace keplo::core::langservers {

namespace {

namespace code = contract::code;
using namespace std::chrono_literals;

// Released once: by the first progress or by the install's end.
struct installGate {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool emitted = false;
  std::chrono::steady_clock::time_point lastEmit{};

  void release() {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    cv.notify_all();
  }
  void wait(std::chrono::milliseconds most) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, most, [&] { return released; });
  }
  // Whether a progress step sends an update: the first, one 200 ms after
  // the last sent, and the one that completes the transfer.
  bool due(int64_t done, int64_t total) {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (emitted && now - lastEmit < 200ms && done != total) return false;
    emitted = true;
    lastEmit = now;
    return true;
  }
};

}  // namespace

Error Service::startInstall(const lsp::Server& srv, std::function<void(Error)> then) {
  if (std::string why = installer_->Unsupported(srv); !why.empty()) return contract::Coded(code::kUnsupported, why);
  if (!srv.Toolchain.empty() && installer_->Toolchain(srv).empty()) {
    return contract::Coded(code::kUnavailable, Sprintf("%s needs %s on the PATH", srv.Name, srv.Toolchain));
  }
  if (srv.NeedsPHP()) {
    lsp::PHPRuntime php = installer_->PHP(n_.ctx);
    if (!php.Fits(srv)) return contract::Coded(code::kUnavailable, Sprintf("%s: %s", srv.Name, php.Reason(srv)));
  }
  if (installer_->Status(srv.ID).Installing) {
    return contract::Coded(code::kConflict, Sprintf("%s is installing already", srv.Name));
  }
  auto gate = std::make_shared<installGate>();
  auto task = [sh = shared_, srv, gate, then = std::move(then)] {
    sh->enter([&](Service& s) {
      Error err = s.installer_->Install(s.n_.ctx, srv.ID, [&s, &srv, gate](int64_t done, int64_t total) {
        gate->release();
        if (gate->due(done, total)) s.emitLanguageServer(srv.ID);
      });
      gate->release();
      if (err) {
        if (!Is(err, ErrCanceled)) Logf(s.n_.log, "lsp: install %s failed: %v", srv.ID, err);
      } else {
        Logf(s.n_.log, "lsp: installed %s %s", srv.ID, srv.Version);
        if (srv.Source == lsp::kSourceNode) {
          s.restartNodeServers();
        } else {
          s.manager_->StopServer(srv.ID, "restarted");
        }
      }
      s.emitLanguageServer(srv.ID);
      if (then) then(err);
    });
    gate->release();
  };
  if (!n_.goBG || !n_.goBG("lsp install " + srv.ID, std::move(task))) {
    return contract::Coded(code::kUnavailable, "the app is quitting");
  }
  gate->wait(1s);
  return {};
}

void Service::restartNodeServers() {
  for (const auto& srv : reg_->Servers) {
    if (srv.NeedsNode()) manager_->StopServer(srv.ID, "restarted");
  }
}

Result<lsp::Server> Service::nodeServer(std::string_view id) const {
  Result<lsp::Server> srv = lspServer(id);
  if (!srv) return srv;
  if (!srv->NeedsNode()) {
    return Fail(contract::Coded(code::kInvalidArgument, Sprintf("%s does not run on Node.js", srv->Name)));
  }
  return srv;
}

void Service::installAfterNode(const lsp::Server& srv) {
  auto [rec, ok] = installer_->Record(srv.ID);
  if (ok && rec.Version == srv.Version && rec.Custom.empty()) {
    emitLanguageServer(srv.ID);
    return;
  }
  if (Error err = startInstall(srv, nullptr)) Logf(n_.log, "lsp: install %s after Node: %v", srv.ID, err);
}

Result<LanguageServerView> Service::InstallLanguageServer(std::string_view id) {
  Result<lsp::Server> srv = lspServer(id);
  if (!srv) return Fail(srv.error());
  if (srv->Source == lsp::kSourceNode) {
    return Fail(contract::Coded(code::kNotFound, Sprintf("no language server %q", id)));
  }
  if (srv->NeedsNode() && installer_->Record(srv->ID).first.Custom.empty()) {
    lsp::NodeRuntime node = installer_->Node();
    if (node.Path.empty() || !installer_->NodeFits(node, *srv)) {
      return Fail(contract::Coded(code::kUnavailable, Sprintf("%s needs Node.js", srv->Name)));
    }
  }
  if (Error err = startInstall(*srv, nullptr)) return Fail(err);
  return view(*srv);
}

Result<LanguageServerView> Service::InstallNode(std::string_view id) {
  Result<lsp::Server> srv = nodeServer(id);
  if (!srv) return Fail(srv.error());
  auto [node, ok] = reg_->Server("node");
  if (!ok) return Fail(contract::Coded(code::kUnsupported, "this build carries no Node.js"));
  if (installer_->Node().Managed) {
    installAfterNode(*srv);
    return view(*srv);
  }
  Error err = startInstall(node, [sh = shared_, entry = *srv](Error done) {
    if (done) return;
    sh->enter([&](Service& s) { s.installAfterNode(entry); });
  });
  if (err) return Fail(err);
  return view(*srv);
}

Result<LanguageServerView> Service::UseNodeFromPath(std::string_view id) {
  Result<lsp::Server> srv = nodeServer(id);
  if (!srv) return Fail(srv.error());
  if (installer_->Status("node").Installing) return Fail(contract::Coded(code::kConflict, "Node.js is downloading"));
  Result<lsp::NodeRuntime> rt = installer_->UseNodeFromPath(n_.ctx, srv->Requires ? srv->Requires->Min : "");
  if (!rt) {
    if (Is(rt.error(), lsp::ErrMissingProgram)) {
      std::string text = rt.error().message();
      const std::string lead = lsp::ErrMissingProgram.message() + ": ";
      if (text.starts_with(lead)) text = text.substr(lead.size());
      return Fail(contract::Coded(code::kUnavailable, text, rt.error()));
    }
    return Fail(lspErr(rt.error()));
  }
  Logf(n_.log, "lsp: Node servers run on Node %s from the PATH", rt->Version);
  restartNodeServers();
  emitLanguageServer("node");
  installAfterNode(*srv);
  return view(*srv);
}

Result<LanguageServerView> Service::RemoveLanguageServer(std::string_view id) {
  Result<lsp::Server> srv = lspServer(id);
  if (!srv) return Fail(srv.error());
  if (installer_->Status(srv->ID).Installing) {
    installer_->Cancel(srv->ID);
    for (int i = 0; i < 50 && installer_->Status(srv->ID).Installing; i++) std::this_thread::sleep_for(20ms);
  }
  manager_->StopServer(srv->ID, "stopped");
  if (Error err = installer_->Remove(srv->ID); err && !Is(err, lsp::ErrNotInstalled)) return Fail(lspErr(err));
  Logf(n_.log, "lsp: removed %s", srv->ID);
  emitLanguageServer(srv->ID);
  return view(*srv);
}

Result<LanguageServerView> Service::useOwnBinary(const lsp::Server& srv, const std::string& path) {
  if (Error err = installer_->SetCustom(srv.ID, path)) return Fail(lspErr(err));
  Logf(n_.log, "lsp: %s uses the user's own binary", srv.ID);
  manager_->Restart(srv.ID);
  emitLanguageServer(srv.ID);
  return view(srv);
}

Result<LanguageServerView> Service::UseOwnLanguageServer(std::string_view id) {
  Result<lsp::Server> srv = lspServer(id);
  if (!srv) return Fail(srv.error());
  if (!n_.binaryDialog) return Fail(contract::Coded(code::kUnsupported, "no native file dialog here"));
  Result<std::string> picked = n_.binaryDialog("Choose the " + srv->Label + " language server");
  if (!picked) return Fail(contract::Coded(code::kInternal, Sprintf("file dialog: %v", picked.error()), picked.error()));
  if (picked->empty()) return view(*srv);
  return useOwnBinary(*srv, *picked);
}

Result<LanguageServerView> Service::UseFoundLanguageServer(std::string_view id) {
  Result<lsp::Server> srv = lspServer(id);
  if (!srv) return Fail(srv.error());
  if (!srv->Alternative) {
    return Fail(contract::Coded(code::kUnsupported, Sprintf("%s has no alternative server", srv->Name)));
  }
  std::string found = installer_->FindAlternative(*srv);
  if (found.empty()) {
    return Fail(contract::Coded(code::kNotFound, Sprintf("%s is not on the PATH or in the npm global bin folders",
                                                         srv->Alternative->Binary)));
  }
  return useOwnBinary(*srv, found);
}

Result<LanguageServerView> Service::RestartLanguageServer(std::string_view id) {
  Result<lsp::Server> srv = lspServer(id);
  if (!srv) return Fail(srv.error());
  manager_->Restart(srv->ID);
  return view(*srv);
}

}  // namespace keplo::core::langservers
