// Store is the one handle on the application's SQLite file: one writer
// connection, up to four query-only reader connections made on demand, the
// clock for every stamp the store writes, and the session cache with its
// change logs, and one accessor per table family (public fields, as
// `store.Sessions.Get(ctx, id)`). Open builds it and runs the schema
// migrations; Close releases it. The accessors hold a pointer to it and run
// their statements on w() (every write, IMMEDIATE transactions through
// inOwnTx and inTx) or r() (reads); an in-memory store has one connection
// that is both.
//
// Thread-safety: a Store may be used from any number of threads at once until
// Close. Writes of one process are serialised by the single writer; up to four
// reads run in parallel. A store call made while the same thread holds the
// writer (inside a transaction body), or any call inside a transaction body of
// an in-memory store, fails at once with ErrNestedLease: a transaction body
// reads and writes through its Tx. Close must not race other calls.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/changelog.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate.h"
#include "store/sessioncache.h"
// The table accessors, one header each.
#include "store/accounts.h"
#include "store/contexteconomy.h"
#include "store/events.h"
#include "store/fenrowactivity.h"
#include "store/fenrowlayouts.h"
#include "store/fenrows.h"
#include "store/fenrowtimelogs.h"
#include "store/hookinstalls.h"
#include "store/isolatedworktrees.h"
#include "store/items.h"
#include "store/projects.h"
#include "store/projectsettings.h"
#include "store/ratelimits.h"
#include "store/removedprojects.h"
#include "store/sessionactivity.h"
#include "store/sessionrepos.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/syncedfenrows.h"
#include "store/terminals.h"
#include "store/uistate.h"
#include "store/usagemessages.h"
// Feature-area tables.
#include "store/codereviews.h"
#include "store/connections.h"
#include "store/databases.h"
#include "store/diffcomments.h"
#include "store/flows.h"
#include "store/notifications.h"
#include "store/schedules.h"
#include "store/syncstate.h"
#include "store/taskresults.h"
#include "store/tasks.h"
#include "store/team.h"
#include "store/templatedrafts.h"
#include "store/templates.h"

namespace keplo::store {

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the reader pool unless it is the writer, then the writer; both
  // errors joined (one per line). Later calls do nothing.
  Error Close();

  // The writer handle (and, in memory, the only one).
  Pool& w() { return *w_; }
  // The reader handle; the writer itself for an in-memory store, and inside
  // this thread's batch (whose reads must see its writes).
  Pool& r() { return w_->Batching() ? *w_ : *r_; }
  // Whether this is a private in-memory store.
  bool inMemory() const { return r_ == w_.get(); }

  // The store's clock: the current time in UTC. Every stamp comes from it.
  NowFunc now;

  // The table accessors, one per table family, each holding this store and
  // living as long as it. A field is named after its family and has that
  // type (written store::X inside Store, where the field hides the type).
  store::Fenrows Fenrows{this};                  // fenrows
  store::FenrowLayouts FenrowLayouts{this};      // fenrows' layout documents
  store::SyncedFenrows SyncedFenrows{this};      // fenrows made by sync; MCP deny lists
  store::Items Items{this};                      // fenrow members
  store::Projects Projects{this};                // projects and folder trust
  store::RemovedProjects RemovedProjects{this};  // folders the user removed
  store::Sessions Sessions{this};                // session rows
  store::Events Events{this};                    // hook events
  store::Settings Settings{this};                // the key-value settings
  store::UIState UIState{this};                  // the page's remembered state
  // Session side tables, project defaults, terminals and isolated worktrees.
  store::SessionRepos SessionRepos{this};        // a session's other repositories
  store::SessionActivity Activity{this};         // working intervals of sessions
  store::FenrowActivity FenrowActivity{this};    // working intervals of a fenrow's sessions
  store::ProjectSettings ProjectSettings{this};  // per-project defaults
  store::Terminals Terminals{this};              // shell terminals
  store::IsolatedWorktrees Isolated{this};       // worktrees made for isolated work
  // Per-agent state, usage, context economy and time logs.
  store::Accounts Accounts{this};              // agent accounts and fenrow accounts
  store::HookInstalls HookInstalls{this};      // hook-install records
  store::RateLimits RateLimits{this};          // rate-limit windows
  store::UsageMessages UsageMessages{this};    // per-reply usage
  store::ContextEconomy ContextEconomy{this};  // context events, notices, handoffs
  store::FenrowTimeLogs FenrowTimeLogs{this};  // how far fenrows' time is logged

  // Feature-area tables.
  store::Notifications Notifications{this};    // the notification centre's inbox
  store::Tasks Tasks{this};                    // the task board
  store::TaskResults TaskResults{this};        // what each task's work came to
  store::Schedules Schedules{this};            // start rules and the scheduler's history
  store::Flows Flows{this};                    // workflow runs, step attempts and run logs
  store::Connections Connections{this};        // tracker connections, lists, queries, writes
  store::Templates Templates{this};            // the templates index
  store::TemplateDrafts TemplateDrafts{this};  // unfinished template guides
  store::DiffComments DiffComments{this};      // comments on diff lines and the reviews that sent them
  store::CodeReviews CodeReviews{this};        // AI and manual code reviews
  store::Databases Databases{this};            // the database section's db_ tables
  store::TeamTemplates TeamTemplates{this};    // team-shared templates' versions and cursor
  store::TeamAuditSent TeamAudit{this};        // audit operations already sent, per team
  store::SyncState Sync{this};                 // per-document sync state and listing cursors
  store::HistoryRemote HistoryRemote{this};    // other computers' ended sessions

  // The session cache with the session change log.
  SessionCache& cache() { return cache_; }
  // The usage rows' change log.
  ChangeLog& usageChanges() { return usage_changes_; }

  // One write transaction on the writer: BEGIN IMMEDIATE, the body, COMMIT
  // when the body succeeds, else ROLLBACK and the body's error. The begin,
  // body and commit errors pass through classify. A context that ends before
  // the commit rolls everything back and its error is returned.
  template <class F>
  Error inOwnTx(const Context& ctx, F&& body) {
    auto tx = w_->Begin(ctx);
    if (!tx) return classify(tx.error());
    if (Error err = std::forward<F>(body)(*tx)) {
      tx->Rollback();
      return classify(err);
    }
    return classify(tx->Commit());
  }

  // inOwnTx inside the session cache's join bracket: for writes that change
  // memberships, archive states, project identity or many sessions at once.
  template <class F>
  Error inTx(const Context& ctx, F&& body) {
    return cache_.writingJoins([&] { return inOwnTx(ctx, std::forward<F>(body)); });
  }

  // Runs body with every store call this thread makes joined into one write
  // transaction, committed when body has returned: a burst of small writes
  // costs one commit. Inside, the thread's writes and reads share the
  // transaction (an inOwnTx is a savepoint of it, undone alone when its body
  // fails), and other threads see none of it until the commit (their writes
  // wait for it, as for any transaction). The result is the commit's error
  // (everything rolled back), ErrBatchFailed when the engine rolled the
  // transaction back meanwhile (every later call inside failed with it), or
  // the error of beginning (body did not run). The session cache answers the
  // batch's reads of what it wrote from its copies, and keeps them once
  // committed. Batches do not nest; a batch inside a transaction body fails
  // with ErrNestedLease.
  Error Batch(const Context& ctx, const std::function<void()>& body);

 private:
  friend Result<std::unique_ptr<Store>> openStore(const Context& ctx, std::string_view path,
                                                  std::span<const Migration> list);
  Store();

  std::unique_ptr<Pool> w_;
  std::unique_ptr<Pool> r_owned_;  // null for an in-memory store
  Pool* r_ = nullptr;
  SessionCache cache_;
  ChangeLog usage_changes_;
  bool closed_ = false;
};

// Opens or creates the database at path (":memory:" exactly: a private
// in-memory database), migrates it with the embedded scripts and returns the
// ready store.
Result<std::unique_ptr<Store>> Open(const Context& ctx, std::string_view path);

// Open with a given list of migrations instead of the embedded ones.
Result<std::unique_ptr<Store>> openStore(const Context& ctx, std::string_view path, std::span<const Migration> list);

// The address under which a connection opens a file: "file://", the absolute
// path percent-encoded (all but letters, digits and -_.~$&+,/:;=@), "?" and
// the options.
std::string fileURIFor(std::string_view path, std::string_view options);

// Connection options of the writer and the readers, as they appear in the
// file's address (the connections apply them themselves).
inline constexpr std::string_view kWriterOptions =
    "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)&_pragma=synchronous(NORMAL)"
    "&_txlock=immediate";
inline constexpr std::string_view kReaderOptions =
    "_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)&_pragma=query_only(1)";

}  // namespace keplo::store
