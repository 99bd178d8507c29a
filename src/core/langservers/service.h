// The hub's language servers: one Installer over the data folder's "lsp"
// folder and one Manager over it, whose callbacks become the page events
// "lsp:message" (a server's message for a channel, or the channel's close)
// and "language-server:update" (the server's view, computed afresh). The
// page lists the servers (views.h), reads and sets the language-server trust
// of a project and of the repositories nested in it (trust.cpp), and lists a
// project's runtime versions. A change of effective trust restarts the
// servers that run project code under the folders concerned. Memory pressure
// releases idle servers; the hub's stop stops them all, once.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: every method may be called from any thread; the installer
// and the manager are shared with their own locks. trustMu_ orders editor
// opens (readers, readTrust) against trust changes (writers across the store
// write, the re-read and the restarts). Lock order: trustMu_, then the
// manager's lock. Views take no lock of the service and cache nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "core/contract/event.h"
#include "core/langservers/trustlock.h"
#include "core/langservers/views.h"
#include "json/record.h"
#include "lsp/installer.h"
#include "lsp/manager.h"
#include "store/projects.h"

namespace keplo::core::langservers {

// "lsp:message": a message (json) for a channel, or its close (closed, reason).
struct LspMessage {
  std::string channelId;
  json::OmitEmpty<std::string> json;
  json::OmitEmpty<bool> closed;
  json::OmitEmpty<std::string> reason;
};
KEPLO_RECORD(LspMessage, (), (channelId, json, closed, reason));

// The trust of a project or of a repository nested in it.
struct ProjectLspTrust {
  std::string projectId;
  std::string scope;  // relative to the project folder, "/" between names; empty: the project
  std::string displayName;
  std::string trust;       // the effective trust
  std::string outerTrust;  // the effective trust of what encloses it; "trusted" for the project
};
KEPLO_RECORD(ProjectLspTrust, (), (projectId, scope, displayName, trust, outerTrust));

// An editor channel to a language server (LspOpen).
struct LspChannel {
  std::string channelId;
  std::string rootUri;
  std::string serverId;
  std::string serverName;
  std::string languageId;  // what textDocument items carry
};
KEPLO_RECORD(LspChannel, (), (channelId, rootUri, serverId, serverName, languageId));

// A file outside the project a server pointed to (LspReadFile).
struct LspFile {
  std::string uri;
  std::string path;
  std::optional<std::string> text;  // null when binary or too large
  bool binary = false;
  bool tooLarge = false;
  std::string language;
};
KEPLO_RECORD(LspFile, (), (uri, path, text, binary, tooLarge, language));

// The largest editor message or batch, and the largest outside file read.
inline constexpr size_t kMaxLspMessage = size_t{32} << 20;
inline constexpr int64_t kMaxLspFile = int64_t{1} << 20;

// The page error of a manager or installer error; unknown ones go to mapErr.
Error lspErr(const Error& err);

// One pinnable runtime of a project.
struct RuntimeView {
  std::string id;
  std::string name;
  std::string detected;  // the version the project's files ask for; empty: none
  std::string source;    // the file and key it came from
  json::List<std::string> choices;
  bool editor = false;  // the editor's server for it follows the project's version
};
KEPLO_RECORD(RuntimeView, (), (id, name, detected, source, choices, editor));

// What the trust calls read and write in the store (StoreTrust fills it).
struct TrustStore {
  std::function<Result<store::Project>(const Context&, std::string_view path)> byPath;
  std::function<Result<std::vector<store::Project>>(const Context&)> listEvery;  // hidden and worktrees too
  std::function<Error(const Context&, std::string_view id, std::string_view trust)> setLspTrust;
  std::function<Result<std::pair<std::string, std::string>>(const Context&, std::string_view folder)> folderLspTrust;
  std::function<Error(const Context&, std::string_view folder, std::string_view trust)> setFolderLspTrust;
  std::function<void(store::Projects::AskedAgainFunc)> onTrustAskedAgain;
};
TrustStore StoreTrust(store::Projects& projects);

struct Neighbours {
  std::string dataDir;  // the data folder; the installer's folder is its "lsp"
  LogFunc log;
  std::function<std::vector<std::string>()> env;  // the hub's environment
  lsp::LookPathFunc lookPath;                     // the hub's lookPath
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  Context ctx;  // the hub's context, for the page calls
  // The stored project by id: not_found "project %q", other errors coded.
  std::function<Result<store::Project>(const Context&, std::string_view id)> project;
  TrustStore trust;  // empty members: the trust calls answer unavailable
  // The lowest version of a runtime ("php", "node", "python", "go") a
  // project folder's files ask for, and the file it came from.
  std::function<std::pair<std::string, std::string>(std::string_view folder, std::string_view runtime)> detect;
  // Starts a counted background task of the hub; false when the hub stops.
  std::function<bool(std::string_view name, std::function<void()> fn)> goBG;
  // The store's UI state value under a scope and key ("" when none).
  std::function<Result<std::string>(const Context&, std::string_view scope, std::string_view key)> uiValue;
  // The settings' editor.typeAcquisition.
  std::function<bool(const Context&)> typeAcquisition;
  // The PHP version chosen in a project's defaults ("" when none).
  std::function<std::string(const Context&, const store::Project&)> chosenPHP;
  // The window's dialog that picks a program; empty: there is none.
  std::function<Result<std::string>(std::string_view title)> binaryDialog;
  // Test seams; empty in the hub: the embedded registry and this machine's target.
  std::shared_ptr<const lsp::Registry> registry;
  std::optional<std::string> target;
  std::shared_ptr<const lsp::NpmFiles> npmFiles;  // empty: the embedded lock folders
  std::string caFile;                             // an extra download authority (tests)
  lsp::ManagerOptions manager;  // only the limits and waits are read
};

// Where a scope's servers run and how far they are trusted.
struct LspRoot {
  std::string root;  // the resolved project folder joined with the scope
  ProjectLspTrust view;
};

class Service {
 public:
  explicit Service(Neighbours n);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  lsp::Installer& installer() { return *installer_; }
  lsp::Manager& manager() { return *manager_; }
  const lsp::Registry& registry() const { return *reg_; }

  // The system reports memory pressure at a level ("normal" asks nothing).
  int onMemoryPressure(std::string_view level);
  // Stops every server once (bounded wait); later opens fail.
  void stop();

  // ---- Page calls.
  // One view per registry entry but the Node.js runtime, over one snapshot
  // of the running instances.
  std::vector<LanguageServerView> LanguageServers();
  Result<ProjectLspTrust> GetProjectLspTrust(std::string_view project_id);
  Result<ProjectLspTrust> SetProjectLspTrust(std::string_view project_id, std::string_view trust);
  Result<ProjectLspTrust> GetLspTrustScope(std::string_view project_id, std::string_view path);
  Result<ProjectLspTrust> SetLspTrustScope(std::string_view project_id, std::string_view scope, std::string_view trust);
  Result<std::vector<RuntimeView>> ProjectRuntimes(std::string_view project_id);

  // Editor channels (channels.cpp).
  Result<LspChannel> LspOpen(std::string_view project_id, std::string_view language, std::string_view scope);
  Error LspSend(std::string_view channel, std::string_view message);
  Error LspClose(std::string_view channel);
  Result<LspFile> LspReadFile(std::string_view channel, std::string_view uri);

  // Installing and choosing servers (installs.cpp); each answers the
  // server's fresh view.
  Result<LanguageServerView> InstallLanguageServer(std::string_view id);
  Result<LanguageServerView> InstallNode(std::string_view id);
  Result<LanguageServerView> UseNodeFromPath(std::string_view id);
  Result<LanguageServerView> RemoveLanguageServer(std::string_view id);
  Result<LanguageServerView> UseOwnLanguageServer(std::string_view id);
  Result<LanguageServerView> UseFoundLanguageServer(std::string_view id);
  Result<LanguageServerView> RestartLanguageServer(std::string_view id);

  // ---- For the hub and the editor's channels.
  // The server chosen for an editor language: the preferred one when it can
  // start, else the first that can, else the first; nullopt: none serves it.
  std::optional<lsp::Server> serverForLanguage(std::string_view language);
  // The view of one server.
  LanguageServerView view(const lsp::Server& srv);
  // Sends "language-server:update" for a server (for "node": for every
  // server that runs on Node.js); an unknown id sends nothing.
  void emitLanguageServer(std::string_view id);
  // The registry entry with exactly this id: not_found "no language server %q".
  Result<lsp::Server> lspServer(std::string_view id) const;
  // The root folder and trust of a scope of a project.
  Result<LspRoot> lspRoot(const Context& ctx, const store::Project& p, std::string_view scope);
  // Held for reading across an editor open.
  std::shared_lock<TrustLock> readTrust() { return std::shared_lock<TrustLock>(trustMu_); }
  TrustLock& trustLockForTest() { return trustMu_; }
  // The settings' type acquisition changed: its servers stop ("restarted").
  void restartTypeAcquisition();
  // The project's PHP version changed: the PHP servers rooted exactly at its
  // folder stop ("restarted").
  void restartPHPServers(std::string_view project_id);

 private:
  struct Shared;
  Result<ProjectLspTrust> setProjectTrustLocked(const Context& ctx, std::string_view project_id,
                                                std::string_view trust);
  void restartProjectCodeServers(const Context& ctx, const std::string& main_id);
  std::string preferredServer(std::string_view language);
  lsp::Config lspConfig(const store::Project& p, const lsp::Server& srv);
  // Checks and starts a background install; waits at most 1 s for its first
  // progress. then (may be empty) gets the install's result.
  Error startInstall(const lsp::Server& srv, std::function<void(Error)> then);
  void restartNodeServers();
  Result<lsp::Server> nodeServer(std::string_view id) const;
  void installAfterNode(const lsp::Server& srv);
  Result<LanguageServerView> useOwnBinary(const lsp::Server& srv, const std::string& path);

  Neighbours n_;
  std::shared_ptr<const lsp::Registry> reg_;
  std::shared_ptr<lsp::Installer> installer_;
  std::shared_ptr<lsp::Manager> manager_;
  std::shared_ptr<Shared> shared_;
  std::once_flag stopOnce_;
  TrustLock trustMu_;
};

}  // namespace keplo::core::langservers

namespace keplo::core {

// The hub's language-server options; none is set by the window application.
struct LSPOptions {
  std::shared_ptr<const lsp::Registry> Registry;  // empty: the embedded one
  std::string Target;                             // empty: this machine's
  std::shared_ptr<const lsp::NpmFiles> NpmFiles;  // empty: the embedded lock folders
  std::string CAFile;                             // an extra authority trusted for downloads
  lsp::ManagerOptions Tune;                       // only the limits and waits are read
};

}  // namespace keplo::core
