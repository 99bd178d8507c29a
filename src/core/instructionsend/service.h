// The user-started send of a fenrow's current instructions into its running
// sessions: the whole text, or only the sections that changed since the text
// a session last received (read back from its applied copy), typed into the
// session's terminal. A session in the middle of a turn gets the message
// when the turn ends; every delivered text is recorded on the session. The
// preview reports the messages with their token estimates.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: every method may be called from any thread. sendMu_ is held
// for one whole send (sends never type into sessions at the same time);
// the queue's mutex guards its map only and is never held while calling out.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/api.h"
#include "core/contract/sessions.h"
#include "core/fenrows/service.h"
#include "store/store.h"

namespace keplo::core::instructionsend {

// The most sessions one send or preview takes.
inline constexpr size_t kMaxSessions = 500;

// The sends that wait for a session's turn to end: at most one per session
// (a later one replaces it).
class instructionsQueue {
 public:
  struct queued {
    std::string fenrowID;
    std::string mode;
  };
  void add(std::string_view session_id, std::string_view fenrow_id, std::string_view mode);
  bool has(std::string_view session_id) const;
  void forget(std::string_view session_id);
  // The session's queued send, removed, once its status is neither
  // "working" nor "pending"; none otherwise.
  std::optional<queued> turnEnded(const contract::SessionView& v);

 private:
  mutable std::mutex mu_;
  std::map<std::string, queued, std::less<>> items_;
};

struct Neighbours {
  store::Store* store = nullptr;
  const fenrows::Service* fenrows = nullptr;  // the fenrow folder, instructions and applied copies
  Context ctx;                                // the hub's; done once it stops
  LogFunc log;
  std::shared_ptr<const Clock> clock;
  // Whether the session runs in a live tile of the application.
  std::function<bool(const store::Session&)> live;
  // Types the text into the session's live tile as a prompt.
  std::function<Error(const store::Session&, std::string_view text)> paste;
  // Emits "session:update" with the session's current view.
  std::function<void(const Context&, std::string_view id)> emitSession;
  // Starts a counted background task of the hub; false when it is stopping.
  std::function<bool(std::string_view name, std::function<void()> fn)> goBG;
  // The hub's page-error mapping.
  std::function<Error(const Error&)> pageError;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Page calls
  // One result per distinct session id, in order. An unknown fenrow, more
  // than 500 ids or a mode other than "", "full" or "changes" fail the call;
  // every per-session problem is a "skipped" result with its reason.
  Result<contract::InstructionsSends> SendFenrowInstructions(std::string fenrowId, contract::Texts sessionIds,
                                                             std::string mode);
  // What a send would type, with estimates; nothing is written.
  Result<contract::InstructionsSendPlan> PlanFenrowInstructionsSend(std::string fenrowId,
                                                                    contract::Texts sessionIds);

  // ---- For the hub's event bus
  // Every emitted session view: a send queued for the session runs (as a
  // background task) once its turn has ended. Called before the MCP observer.
  void observe(const contract::SessionView& v);
  // A removed session's queued send is dropped.
  void forget(std::string_view session_id);
  // Whether a send waits for the session's turn to end (the sleep decision
  // keeps such a session awake).
  bool has(std::string_view session_id) const;

 private:
  struct outcome {
    std::string result;
    std::string reason;
    std::string suffix;  // " (changes)" when the changes-only message was typed
  };
  contract::InstructionsSend send(std::string_view fenrow_id, std::string_view session_id, std::string_view mode);
  outcome sendLocked(std::string_view fenrow_id, std::string_view session_id, std::string_view mode);
  Error checkCall(std::string_view fenrow_id, size_t ids);

  Neighbours n_;
  std::mutex sendMu_;  // held for one whole send
  instructionsQueue queue_;
};

}  // namespace keplo::core::instructionsend
