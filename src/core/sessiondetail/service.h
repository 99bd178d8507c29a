// What the detail view of one agent session reads: the tool-use audit
// (ListSessionTools), the transcript one page at a time (TranscriptPage),
// the three tab counts at once (SessionTabCounts), and the turn errors that
// agents show on their screens, remembered per session and shown in the
// live transcript preview (turnErrors, observeTurnErrors, liveEntries).
//
// The service reaches the rest of the hub only through Neighbours; it
// includes no hub header.
//
// Thread-safety: every method may be called from any thread. The audit
// cache guards itself; the turn-error table has its own lock (turnerrors.h).
// SessionTabCounts runs its three lookups on three threads of its own and
// joins them before it reads the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/audit/audit.h"
#include "agents/preview.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/event.h"
#include "core/sessiondetail/records.h"
#include "core/sessiondetail/turnerrors.h"
#include "store/session.h"

namespace keplo::store {
class Store;
}

namespace keplo::core::sessiondetail {

using Entries = std::vector<agents::PreviewEntry>;

struct Neighbours {
  store::Store* store = nullptr;
  std::string dataDir;                 // holds "attachments", which the audit ignores
  LogFunc log;                         // empty: lines are dropped
  std::shared_ptr<const Clock> clock;  // empty: the real clock
  std::function<agents::AdapterPtr(std::string_view agent)> adapter;  // none: nullptr
  // The session's agent-side identity (working folder falling back to the
  // project's path).
  std::function<agents::KnownSession(const Context& ctx, const store::Session& s)> known;
  // The home folder of the agents' environment; empty when unknown.
  std::function<std::string()> home;
  // A variable of the agents' environment (TMPDIR); nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // The roots of the repositories marked primary in the session's last diff.
  std::function<std::vector<std::string>(std::string_view session_id)> primaryRoots;
  // The session's database calls that were refused.
  std::function<std::vector<agents::audit::RiskOp>(const Context& ctx, std::string_view session_id)> blockedDbOps;
  // The last n preview entries of the session's own transcript, or of one
  // of its subagents; a missing transcript is not_found.
  std::function<Result<Entries>(const Context& ctx, std::string_view session_id, int n)> preview;
  std::function<Result<Entries>(const Context& ctx, std::string_view session_id, std::string_view subagent, int n)>
      subagentPreview;
  // Lets the session's adapter mark slash-command actions; empty: unchanged.
  std::function<Entries(std::string_view session_id, Entries entries)> slashActions;
  // The number of artifacts and of memory writes of a session.
  std::function<Result<int64_t>(const Context& ctx, std::string_view session_id)> artifacts;
  std::function<Result<int64_t>(const Context& ctx, std::string_view session_id)> memoryWrites;
  // The session bound to a tile; empty for none.
  std::function<std::string(std::string_view tile_id)> tileOf;
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // The hub's mapping of errors to page errors (mapErr).
  std::function<Error(const Error&)> pageError;
};

inline constexpr int kMaxPageEntries = 500;
inline constexpr int kNewestExtra = 64;  // the newest page reads this many more
inline constexpr size_t kToolsShown = 200;
inline constexpr int kRiskyShownPerSeverity = 200;
inline constexpr size_t kOccurrencesKept = 20;

class Service {
 public:
  explicit Service(Neighbours n);

  Result<SessionTools> ListSessionTools(const Context& ctx, std::string_view session_id);
  Result<TranscriptPageView> TranscriptPage(const Context& ctx, std::string_view session_id,
                                            std::string_view subagent_id, int64_t before, int64_t max_entries);
  Result<TabCounts> SessionTabCounts(const Context& ctx, std::string_view session_id);
  // Empties the audit cache (memory pressure); how many entries it held.
  size_t resetAudit() { return audit_.Reset(); }

  // The session's last n transcript entries with its screen turn error.
  Result<Entries> liveEntries(const Context& ctx, std::string_view session_id, int n);

  // One screen read of an agent tile: counts the turn errors the tile's
  // screen reader finds; a new one after the session worked is remembered,
  // logged and announced. count is the tile's count of the last read (only
  // the tile's output task writes it); ran is set when the session worked.
  void observeTurnErrors(const agents::TUIReader* tui, std::string_view tile_id, const agents::ScreenRows& rows,
                         int& count, std::atomic<bool>& ran);
  TurnErrorWatch& turnErrors() { return turnErrors_; }

  // The session's audit: its report, identity and whether it can be audited.
  struct audited {
    agents::audit::AuditReport report;
    agents::KnownSession known;
    bool supported = false;
  };
  audited auditFor(const Context& ctx, const store::Session& s);
  // The session's writes outside its project and the usual scratch folders,
  // as findings of the outside-write rule (one per tool call).
  std::vector<agents::audit::RiskOp> outsideWrites(std::string_view session_id,
                                                   const std::vector<agents::audit::FileWrite>& writes,
                                                   const agents::KnownSession& k);

 private:
  Time now() const;
  void logf(std::string_view line) const;

  Neighbours n_;
  agents::audit::AuditCache audit_;
  TurnErrorWatch turnErrors_;
};

// The newest entries of a list (oldest first), never starting inside one
// transcript line's entries; drops a possibly cut first line of a full window.
Entries newestEntries(const Entries& entries, int n);
// The page record of entries; before < 0 marks the newest page.
TranscriptPageView pageView(const Entries& entries, int64_t before, bool start);

}  // namespace keplo::core::sessiondetail
