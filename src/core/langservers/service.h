// The hub's language servers: one Installer over the data folder's "lsp"
// folder and one Manager over it, whose callbacks become the page events
// "lsp:message" (a server's message for a channel, or the channel's close)
// and "language-server:update" (a server's run state changed). Memory
// pressure releases idle servers; the hub's stop stops them all.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: every method may be called from any thread; the installer
// and the manager are shared with their own locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "core/contract/event.h"
#include "json/record.h"
#include "lsp/installer.h"
#include "lsp/manager.h"

namespace keplo::core::langservers {

// "lsp:message": a message (json) for a channel, or its close (closed, reason).
struct LspMessage {
  std::string channelId;
  json::OmitEmpty<std::string> json;
  json::OmitEmpty<bool> closed;
  json::OmitEmpty<std::string> reason;
};
KEPLO_RECORD(LspMessage, (), (channelId, json, closed, reason));

// "language-server:update": the server whose state changed.
struct LanguageServerUpdate {
  std::string id;
};
KEPLO_RECORD(LanguageServerUpdate, (), (id));

struct Neighbours {
  std::string dataDir;  // the data folder; the installer's folder is its "lsp"
  LogFunc log;
  std::function<std::vector<std::string>()> env;  // the hub's environment
  lsp::LookPathFunc lookPath;                     // the hub's lookPath
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // Test seams; empty in the hub: the embedded registry and this machine's target.
  std::shared_ptr<const lsp::Registry> registry;
  lsp::ManagerOptions manager;  // only the limits and waits are read
};

class Service {
 public:
  explicit Service(Neighbours n);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  lsp::Installer& installer() { return *installer_; }
  lsp::Manager& manager() { return *manager_; }

  // The system reports memory pressure at a level ("normal" asks nothing).
  int onMemoryPressure(std::string_view level);
  // Stops every server (bounded wait); later opens fail.
  void stop();

 private:
  Neighbours n_;
  std::shared_ptr<lsp::Installer> installer_;
  std::shared_ptr<lsp::Manager> manager_;
};

}  // namespace keplo::core::langservers
