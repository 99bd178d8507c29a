// The fenrows feature: the views the page lists and the events that keep
// it current ("fenrow:update", "fenrow:remove"), the page's fenrow
// operations and layouts, the check that a fenrow exists, and the fenrow's
// data folder with its instructions file.
//
// The service reaches the rest of the hub only through Neighbours, which the
// hub fills at construction; it includes no hub header.
//
// Thread-safety: every method may be called from any thread. refresh holds
// refreshMu_ for a whole refresh (it emits and hands the menu-bar state its
// list under it); SaveLayout and dropWindowsFromLayout hold layoutMu_ for a
// stored layout's read-edit-write. No two are held at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/api.h"
#include "core/contract/event.h"
#include "store/fenrow_record.h"
#include "store/store.h"

namespace keplo::core::fenrows {

// The SHA-256 of a text's exact bytes as 64 lower-case hex digits.
std::string hashText(std::string_view text);
// Replaces the file through a temporary ".instructions-*.tmp" (mode 0600) in
// its folder, which is made with 0700 when missing; on failure the old file
// stays and no temporary file is left.
Error writeAtomic(std::string_view file, std::string_view data);

// A text handed (or about to be handed) to an agent and its immutable copy.
struct AppliedCopy {
  std::string text;
  std::string hash;  // hashText of text
  std::string path;  // fenrows/<id>/applied/<first 16 hex digits>.md
};

// What the service needs from its neighbours in the hub.
struct Neighbours {
  store::Store* store = nullptr;  // the database; outlives the service
  std::string root;               // the data folder; fenrow folders are root/fenrows/<id>
  Context ctx;                    // the hub's context, for the page calls
  LogFunc log;
  // The page's language ("en" when unset); the default fenrow's name follows it.
  std::function<std::string()> language;
  // The live view of a stored session; an error falls back to the stored row.
  std::function<Result<contract::SessionView>(const Context&, const store::Session&)> sessionView;
  // The live view of a session by id, as "session:update" sends it.
  std::function<Result<contract::SessionView>(const Context&, std::string_view id)> session;
  // An agent's capabilities (for the view of a stored row).
  std::function<agents::Capabilities(std::string_view agent)> capabilities;
  // The hub's road to the page.
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // The menu-bar state: every view after each refresh.
  std::function<void(const std::vector<contract::FenrowView>& views)> traySetFenrows;
  // Marks a kind of record changed for sync.
  std::function<void(std::string_view kind)> syncChanged;
  // Moves a deleted fenrow's tasks to the default fenrow.
  std::function<void(const Context&, std::string_view fenrow_id)> moveFenrowTasks;
  // The hub's page-error mapping (coded errors pass, others get a code).
  std::function<Error(const Error&)> pageError;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Page calls (the hub's contract methods hand these over as they are)
  Result<contract::FenrowViews> ListFenrows();
  Result<contract::FenrowView> CreateFenrow(std::string name, std::string color);
  Result<void> RenameFenrow(std::string fenrowId, std::string name);
  Result<void> RecolorFenrow(std::string fenrowId, std::string color);
  Result<void> SetFenrowWorktree(std::string fenrowId, bool on);
  Result<void> DeleteFenrow(std::string fenrowId);
  Result<void> ReorderFenrows(contract::Texts fenrowIds);
  Result<void> MoveItem(contract::ItemRef item, std::string fenrowId, int64_t position);
  Result<contract::Layout> GetLayout(std::string fenrowId);
  Result<void> SaveLayout(std::string fenrowId, contract::Layout layout);
  // The instructions text as stored (empty when none).
  Result<std::string> GetFenrowInstructions(std::string fenrowId);
  // Stores the exact text (a blank text removes the file; more than 65536
  // bytes or invalid UTF-8 are refused), then refreshes the fenrow views,
  // marks "rules" changed for sync and re-emits the member sessions' views.
  Result<void> SetFenrowInstructions(std::string fenrowId, std::string text);

  // ---- For the rest of the hub

  // The views of the live fenrows by position, then creation; the first
  // store failure is returned.
  Result<std::vector<contract::FenrowView>> views(const Context& ctx);
  // The view of one stored fenrow.
  Result<contract::FenrowView> view(const Context& ctx, const store::Fenrow& f);
  // Rebuilds every view under refreshMu_, emits "fenrow:update" for each one
  // whose text differs from the one last emitted and then "fenrow:remove" for
  // each one emitted before and gone now, and hands the menu-bar state the
  // list. A store failure emits nothing and is logged "core: fenrows: %v"
  // (unless ctx has ended).
  void refresh(const Context& ctx);
  // No error for an empty id or a stored fenrow (live or archived);
  // not_found "fenrow %q" for an unknown one; other failures mapped.
  Error exists(const Context& ctx, std::string_view id);
  // The fenrow's data folder; invalid_argument "fenrow id %q" for an id unfit
  // for a folder name.
  Result<std::string> dir(std::string_view id) const;
  // The fenrow's instructions text: empty when there is no regular
  // instructions.md; internal "read instructions: %v" for other failures.
  Result<std::string> instructions(std::string_view id) const;
  // The fenrow folder's instructions.md.
  Result<std::string> instructionsPath(std::string_view id) const;
  // The current instructions with their applied copy (written, or rewritten
  // when its content no longer matches its name); all empty for an empty id
  // or blank instructions; internal "copy instructions: %v" when the copy
  // cannot be written.
  Result<AppliedCopy> instructionsFor(std::string_view id) const;
  // The applied copy of any text (for instructions joined with a launch's
  // extra text); "" for an empty id.
  Result<std::string> noteCopy(std::string_view id, std::string_view text) const;
  // Where the copy of the text with this hash lives; "" for a hash shorter
  // than 16 digits or an id unfit for a folder.
  std::string appliedPath(std::string_view id, std::string_view hash) const;
  // The text delivered under this hash, read back from its copy (at most
  // 65537 bytes); none unless the content hashes to the whole hash.
  std::optional<std::string> appliedInstructions(std::string_view id, std::string_view hash) const;
  // The ids of the fenrow's live member sessions in the fenrow's order
  // (empty on a store failure).
  std::vector<std::string> fenrowSessions(const Context& ctx, std::string_view id);
  // Takes the windows out of the fenrow's stored layout (wherever it names
  // them); an unknown fenrow or a failure is only logged.
  void dropWindowsFromLayout(std::string_view fenrowId, std::span<const std::string> ids);
  // Deletes the fenrow's data folder with everything in it; a failure is only
  // logged ("core: fenrow %s: remove directory: %v").
  void removeDir(std::string_view id);

 private:
  // The page view of a member session: the session service's, else the
  // stored row's without live state.
  contract::SessionView memberView(const Context& ctx, const store::Session& s);
  // Emits "session:update" with the session's current view ("core: session
  // %s: %v" when it cannot be read).
  void emitSession(const Context& ctx, std::string_view id);
  // Refreshes the views and marks fenrows changed for sync.
  void changed();

  Neighbours n_;
  std::mutex refreshMu_;  // guards lastSent_; held for a whole refresh
  // The text of each view last emitted, by fenrow id.
  std::map<std::string, std::string, std::less<>> lastSent_;
  std::mutex layoutMu_;  // held for a stored layout's read-edit-write
};

}  // namespace keplo::core::fenrows
