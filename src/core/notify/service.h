// The notifications feature of the hub: the session notifier (native
// notifications of waiting and finished sessions), the notification centre
// with its callbacks (delivery from the settings, subjects, the page event,
// native delivery of stored notes), the source that turns session views and
// rate-limit rows into notes, the inbox page calls and the permission calls.
//
// The service reaches the rest of the hub only through Neighbours, which the
// hub fills at construction; it includes no hub header.
//
// Thread-safety: every method may be called from any thread. The source's
// srcMu_ guards its two maps and is held while work is queued on the centre
// (which takes only the queue's lock); sourceForget releases it first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/event.h"
#include "core/contract/notifications.h"
#include "core/contract/sessions.h"
#include "core/contract/settings.h"
#include "core/notify/notifier.h"
#include "core/notify/texts.h"
#include "core/ports/shell.h"
#include "notifications/center.h"
#include "store/store.h"

namespace keplo::core::notify {

// One rate-limit window of a usage summary: what the usage service reports
// for the centre's limit notes.
struct RateLimitRow {
  std::string agent;
  std::string account;
  std::string window;
  double usedPercent = 0;
  std::optional<std::string> resetsAt;  // RFC 3339
};

// What the service needs from its neighbours in the hub.
struct Neighbours {
  store::Store* store = nullptr;  // the database; outlives the service
  Context ctx;                    // the hub's context; the centre ends with it
  LogFunc log;
  std::shared_ptr<const Clock> clock;
  // The native notifier; null: nothing native is sent.
  std::shared_ptr<Notifier> notifier;
  // The settings record as stored now (read at every post and send).
  std::function<contract::Settings()> settings;
  // A notification text in the page's language.
  std::function<std::string(std::string_view)> noteText;
  // Whether a workflow run or a task owns the tile.
  std::function<bool(std::string_view tile)> ownsTile;
  // The live view of a session.
  std::function<Result<contract::SessionView>(const Context&, std::string_view id)> session;
  // The first line of the session's last reply; empty function: no reply
  // (the notification says "Finished").
  std::function<std::string(std::string_view session_id)> lastReply;
  // The hub's road to the page, and the menu-bar state's "contents changed".
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  std::function<void()> trayChanged;
  // The push of new "pending" rows to a paired phone; empty: none.
  std::function<void(const contract::NotificationView&)> phone;
  // Runs a task nobody waits for (the notifier's withdrawals); empty: a
  // detached thread.
  std::function<void(std::function<void()>)> detach;
};

class Service {
 public:
  explicit Service(Neighbours n);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Page calls
  Result<contract::NotificationPage> ListNotifications(const contract::NotificationFilter& f);
  Error MarkNotifications(const std::vector<int64_t>& ids, bool read);
  Error MarkAllNotificationsRead();
  Error ClearReadNotifications();
  contract::NotificationStatus GetNotificationStatus();
  contract::NotificationStatus RequestNotifications();
  Error OpenNotificationSettings();

  // ---- The session notifier
  SessionNotifier& notifier() { return *notifier_; }

  // ---- The centre and its source
  std::shared_ptr<ContextNotifier> center() { return contextNotifier_; }
  notifications::Center& inbox() { return *center_; }
  void sourceSeed(const std::vector<contract::SessionView>& views);
  void sourceObserve(const contract::SessionView& v);
  void sourceForget(std::string_view id, std::optional<std::string> replaced_by);
  void observeUsage(const std::vector<RateLimitRow>& rows);
  // Queues the deletion of notes older than the retention days.
  void pruneNotifications(Time now);
  // A stored note as a native notification (the centre's Native callback).
  void nativeNote(const contract::NotificationView& v);

  // ---- Texts
  // The session's fenrow name (empty for the default fenrow or a failed
  // lookup) and project name.
  std::pair<std::string, std::string> names(const Context& ctx, const contract::SessionView& v);
  // The native notification of a view (without ID).
  Notification notificationContent(const contract::SessionView& v);

 private:
  struct SourceState {
    std::string badge;
    std::string pending;
  };
  std::string delivery(std::string_view kind);
  std::string subject(std::string_view session_id);

  Neighbours n_;
  std::unique_ptr<SessionNotifier> notifier_;
  std::unique_ptr<notifications::Center> center_;
  std::shared_ptr<ContextNotifier> contextNotifier_;
  std::mutex srcMu_;
  std::map<std::string, SourceState, std::less<>> srcState_;
  std::map<std::string, bool, std::less<>> limits_;
};

}  // namespace keplo::core::notify
