// What the page sees of the language servers: one LanguageServerView per
// registry entry, computed fresh on every call from the registry, the
// installer's records and probes and one snapshot of the running instances;
// the Node.js view inside the views of servers that run on Node.js.
//
// Thread-safety: the functions keep no state; the installer guards its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "lsp/installer.h"
#include "lsp/manager.h"

namespace keplo::core::langservers {

struct LanguageServerAlternative {
  std::string name;
  std::string homepage;
  std::string install;
  std::string found;  // where the alternative's program was found; empty: not found
};
KEPLO_RECORD(LanguageServerAlternative, (), (name, homepage, install, found));

// "missing", "installing", "managed", "path", "failed" or "unsupported".
struct NodeRuntimeView {
  std::string state;
  std::string version;  // the managed Node.js's registry version
  int64_t downloadBytes = 0;
  int64_t diskBytes = 0;
  std::string host;
  double progress = 0;
  std::string path;  // the Node.js in use; empty: none
  std::string usingVersion;
  std::string found;  // "node" on the PATH; empty: none
  int64_t minMajor = lsp::kMinPathNodeMajor;
  std::string reason;
};
KEPLO_RECORD(NodeRuntimeView, (),
             (state, version, downloadBytes, diskBytes, host, progress, path, usingVersion, found, minMajor, reason));

// state, in the order decided: "installing", "needs_node", "crashed",
// "running", "update_available", "unsupported", "failed", "not_installed",
// "needs_tool", "ready".
struct LanguageServerView {
  std::string id;
  std::string name;
  std::string label;
  json::List<std::string> languages;
  json::Map<std::string, std::string> languageIds;
  std::string state;
  std::string version;
  std::string installedVersion;
  double progress = 0;
  int64_t downloadBytes = 0;
  int64_t diskBytes = 0;
  std::string source;
  std::string host;
  std::string licence;
  std::string homepage;
  std::string toolchain;
  bool toolchainFound = false;
  std::string requiresMin;
  std::string installGroup;
  std::string ownBinary;
  int64_t running = 0;
  int64_t memoryBytes = 0;
  std::string halted;
  std::string reason;
  std::string projectCode;
  bool runsProjectCode = false;
  bool safeMode = false;
  bool formats = false;
  std::optional<LanguageServerAlternative> alternative;
  int64_t priority = 0;
  int64_t memoryLimitBytes = 0;
  std::optional<NodeRuntimeView> node;
};
KEPLO_RECORD(LanguageServerView, (),
             (id, name, label, languages, languageIds, state, version, installedVersion, progress, downloadBytes,
              diskBytes, source, host, licence, homepage, toolchain, toolchainFound, requiresMin, installGroup,
              ownBinary, running, memoryBytes, halted, reason, projectCode, runsProjectCode, safeMode, formats,
              alternative, priority, memoryLimitBytes, node));

// The sources of a view besides the installer: the manager's health of a
// server and its default memory limit per server.
struct ViewSources {
  lsp::Installer* installer = nullptr;
  std::function<lsp::Health(std::string_view id)> health;
  uint64_t memoryLimit = 0;
};

NodeRuntimeView nodeView(lsp::Installer& inst);
LanguageServerView languageServerView(const ViewSources& src, const lsp::Server& srv,
                                      const std::vector<lsp::Running>& running);

}  // namespace keplo::core::langservers
