// Center: the notification centre. Sources all over the application post
// notes into a stored inbox (the `notifications` table) and resolve them when
// their condition is over; the centre decides per note whether it is stored
// (the kind's delivery), collapses a note into the open one with the same
// kind, session and key, hands new rows to the native and phone callbacks by
// the delivery rules, and after every change gives the page a summary.
//
// Every write runs on the centre's single runner (one WorkQueue drained by
// one thread of the centre), in the order queued, so posting never blocks.
// The Delivery, Subject, Native, Phone, Changed and log callbacks run on the
// runner one at a time; they must not call Sync, Mark, MarkAllRead or
// ClearRead (these wait for the runner that is running the callback; debug
// builds assert it). List and Summary only read, on the calling thread,
// beside the runner; a caller that must see its own queued writes calls Sync
// first.
//
// When the centre's context ends (or the centre is destroyed) the runner
// stops at its next step, queued work is never run, new work is dropped,
// Sync returns at once and the waiting operations return the context's
// error.
//
// Thread-safety: every method may be called from any thread. The centre has
// no lock of its own; the queue's lock guards only its list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/workq.h"
#include "core/contract/notifications.h"
#include "store/notifications.h"

namespace keplo::notifications {

// Deliveries of a kind (the settings' notification deliveries).
inline constexpr std::string_view kDeliveryOff = "off";
inline constexpr std::string_view kDeliveryInApp = "in_app";
inline constexpr std::string_view kDeliverySystem = "system";
inline constexpr std::string_view kDeliveryCritical = "critical";

// What a source posts.
struct Note {
  std::string Kind;       // non-empty
  std::string SessionID;  // "" for what belongs to no session
  std::string FenrowID;
  std::string Subject;  // names the session; filled by Options.Subject when empty
  std::string Title;    // required; English
  std::string Detail;   // English, may be empty
  std::string Key;      // the dedup key, may be empty
  int64_t Level = 0;    // threshold crossed (context, limit); 100 for workflow/task notes needing the user
};

struct Options {
  // The table (required; it outlives the centre).
  store::Notifications* Store = nullptr;
  // How a kind is delivered. Empty: every kind is "in_app".
  std::function<std::string(std::string_view kind)> Delivery;
  // Receives the rows that also go to a native notification.
  std::function<void(const contract::NotificationView&)> Native;
  // Receives every new row of kind "pending".
  std::function<void(const contract::NotificationView&)> Phone;
  // Receives the summary after every change.
  std::function<void(const contract::NotificationsChanged&)> Changed;
  // The subject of a note that has none, by session id.
  std::function<std::string(std::string_view session_id)> Subject;
  // The log; every line starts with "notifications:".
  LogFunc Logf;
};

// One page of List.
struct ListPage {
  std::vector<contract::NotificationView> items;
  int64_t total = 0;  // rows meeting the filter (not narrowed by Before)
  int64_t unread = 0;
  int64_t unreadPending = 0;
  std::optional<int64_t> nextBefore;
};

class Center {
 public:
  // Starts the runner at once; it runs until ctx ends or the centre goes.
  Center(const Context& ctx, Options o);
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // The kind's delivery ("in_app" without a Delivery callback).
  std::string Delivery(std::string_view kind) const;

  // Queued; each returns as soon as its work is queued.
  void Post(Note n);
  void Emit(std::string_view kind, std::string_view session_id, std::string_view fenrow_id, std::string_view title,
            std::string_view detail);
  void EmitAt(std::string_view kind, std::string_view session_id, std::string_view fenrow_id,
              std::string_view title, std::string_view detail, int64_t at);
  void Resolve(std::string_view kind, std::string_view session_id);
  void ResolveExcept(std::string_view kind, std::string_view session_id, std::string_view keep);
  void ResolveKey(std::string_view kind, std::string_view session_id, std::string_view key);
  void ResolveAt(std::string_view kind, std::string_view session_id, int64_t at);
  void ResolveMissing(std::string_view kind, std::set<std::string, std::less<>> live);
  void SetDetail(std::string_view kind, std::string_view session_id, std::string_view key, std::string_view detail);
  void MarkSessionRead(std::string_view kind, std::string_view session_id);
  void Rekey(std::string_view old_id, std::string_view new_id);
  // days <= 0: nothing at all.
  void Prune(Time now, int64_t days);

  // Queued, then waited for (the Changed callback has run before they
  // return); the centre context's error when it ends first.
  Error Mark(std::vector<int64_t> ids, bool read);
  Error MarkAllRead();
  Error ClearRead();
  // Waits until everything queued before it has run.
  void Sync();

  // Read beside the runner.
  Result<contract::NotificationsChanged> Summary(const Context& ctx) const;
  Result<ListPage> List(const Context& ctx, store::NotificationFilter f) const;
  static contract::NotificationView View(const store::Notification& n);

 private:
  void do_(std::function<void()> fn);
  Error wait(std::function<Result<int64_t>()> op);
  void post(const Note& n);
  void after(const Result<int64_t>& rows, std::string_view label);
  void changed();
  template <class... A>
  void logf(std::string_view format, const A&... args) const;
  void assertNotRunner() const;

  const Options o_;
  Context ctx_;      // the given context, also ended by the destructor
  CancelFunc stop_;  // ends ctx_
  WorkQueue queue_;
  std::jthread runner_;  // last: started after everything it reads
};

}  // namespace keplo::notifications
