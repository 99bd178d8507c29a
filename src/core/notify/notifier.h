// The session notifier: follows every session view and, when a session
// starts to wait for the user or finishes its turn while it is not on
// screen, sends one native notification after a short delay; withdraws it
// when the session moves on or is removed.
//
// A notification is sent only on a change of the session's key
// (notificationKey): a key held back because the session was on screen is
// not announced later.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// states and the focus fields; fire releases it while it reads the settings,
// builds the content and calls Notify, and checks the key again afterwards.
// The timers and the Remove tasks are plain timers and detached tasks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "core/notify/texts.h"
#include "core/contract/sessions.h"
#include "core/contract/settings.h"
#include "core/ports/shell.h"

namespace keplo::core::notify {

struct NotifierDeps {
  std::shared_ptr<const Clock> clock;
  // Where notifications go; null: nothing is sent or withdrawn.
  std::shared_ptr<Notifier> notifier;
  // The settings record as stored now.
  std::function<contract::Settings()> settings;
  // Whether a workflow run or a task owns the tile.
  std::function<bool(std::string_view tile)> ownsTile;
  // The notification of a view, without ID (notificationContent).
  std::function<Notification(const contract::SessionView&)> content;
  // A notification text in the page's language.
  std::function<std::string(std::string_view)> noteText;
  LogFunc log;
  // Runs a task nobody waits for; empty: a detached thread.
  std::function<void(std::function<void()>)> detach;
  Duration delay = std::chrono::milliseconds(300);
};

class SessionNotifier {
 public:
  explicit SessionNotifier(NotifierDeps d);
  ~SessionNotifier();
  SessionNotifier(const SessionNotifier&) = delete;
  SessionNotifier& operator=(const SessionNotifier&) = delete;

  // Fresh states with the current keys; nothing is sent or marked sent.
  void seed(const std::vector<contract::SessionView>& views);
  void observe(const contract::SessionView& v);
  void forget(std::string_view session_id);
  void setFocused(bool focused);
  void setVisible(const std::vector<std::string>& ids);
  // Whether the user looks at the session: the window is focused and the
  // visible set is unknown, the id is empty, or the id is in it.
  bool onScreen(std::string_view session_id);

 private:
  struct State {
    std::string key;
    std::string sent;
    contract::SessionView view;
    Timer timer;
  };
  bool onScreenLocked(std::string_view id) const;
  void fire(const std::string& id, const std::string& key);
  void remove(const std::string& id);

  // Held by a timer for its whole send and by the destructor, so a send in
  // progress ends before the notifier goes and a later one does nothing.
  struct Life {
    std::mutex mu;
    bool alive = true;
  };
  NotifierDeps d_;
  std::shared_ptr<Life> life_;
  std::mutex mu_;
  std::map<std::string, State, std::less<>> state_;
  bool focused_ = true;
  std::set<std::string, std::less<>> visible_;
  bool visibleKnown_ = false;
};

}  // namespace keplo::core::notify
