// Answers to an agent's pending request: the checks every answer passes, the
// decision handed to an agent's hook that waits on the local socket, the
// waits themselves (`awaiting`) and the one log line of every answer.
//
// The pure functions are shared by the answer road of the hub (the page's
// AnswerPending, notifications, remote control) and by the question forms.
//
// `awaiting` keeps at most one waiting hook per session. Its mutex guards the
// map only; it is never held while waiting or while the session service is
// called. handle() blocks its caller (the socket server's connection thread)
// until a decision arrives, the page cannot answer within 3 s, or the hook's
// context ends; decide() never blocks.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/sessions.h"
#include "core/ports/sessions.h"
#include "ipc/message.h"

namespace keplo::core {

// Every run of white space collapsed into one blank, none at either end.
std::string oneLine(std::string_view s);

// A text the user typed (an answer or feedback), named in the messages:
// invalid_argument "%s is empty", "%s is not UTF-8", "%s longer than 10000
// characters", "%s contains control characters" (Latin-1 controls other than
// tab, line feed and carriage return).
Error checkText(std::string_view name, std::string_view text);

// The option lists of an answer, one per question.
std::vector<std::vector<int>> optionLists(const contract::PendingAnswer& a);

// The typed answers of an answer: none for a request other than a question,
// else one text per question (empty texts when none were typed).
Result<std::optional<std::vector<std::string>>> typedAnswers(const contract::PendingRequest& req,
                                                             const contract::PendingAnswer& a);

// The option answers of a question form: one list per question, each index
// within the question's options and given once; a single-choice question takes
// exactly one option or typed answer, a multi-select one at least one.
Error checkAnswers(const std::vector<contract::PendingQuestion>& questions,
                   const std::vector<std::vector<int>>& answers, const std::optional<std::vector<std::string>>& typed);

// Feedback only with a feedback choice, and then a valid non-empty text.
Error checkFeedback(bool feedback_choice, std::string_view feedback);

// One text per question: the chosen labels in option order, then the typed
// answer on one line, joined with ", ".
std::vector<std::string> answerTexts(const std::vector<contract::PendingQuestion>& questions,
                                     const std::vector<std::vector<int>>& answers,
                                     const std::optional<std::vector<std::string>>& typed);

// The decision for a waiting hook. choice is null when a question is answered
// by options.
ipc::Decision hookDecision(const contract::PendingRequest& req, const contract::PendingChoice* choice,
                           const contract::PendingAnswer& a, const std::optional<std::vector<std::string>>& typed);

// The log line of one answer ("answer: session=... result"): req is null when
// no request was read; err is the final error (empty for "ok"); origin is
// empty for the page and notifications.
std::string answerLogLine(std::string_view session_id, const contract::PendingRequest* req,
                          const contract::PendingAnswer& a, const Error& err, std::string_view origin);

// The mark a session shows while its hook waits.
using AwaitMark = ports::AwaitMark;

// Waits of agents' hooks for the user's decision.
class awaiting {
 public:
  struct Options {
    // Whether the agent's approvals hook is installed.
    std::function<bool(std::string_view agent)> ApprovalsInstalled;
    // Whether the stored session runs in a live tile.
    std::function<bool(const Context&, std::string_view session_id)> InLiveTile;
    // The session's pending request as its view shows it; none when it waits
    // for nothing.
    std::function<Result<std::optional<contract::PendingRequest>>(const Context&, std::string_view session_id)>
        Pending;
    // Sets or clears (none) the awaiting mark of a session.
    std::function<void(const Context&, std::string_view session_id, std::optional<AwaitMark>)> SetAwaiting;
    // The hub's context: the session service's calls run under it; the mark is
    // cleared without its cancellation.
    Context Hub;
    std::shared_ptr<const keplo::Clock> Clock;  // null: the real clock
    LogFunc Log;
  };

  explicit awaiting(Options o);

  // Serves one waiting hook (the socket server's HandleAwait). ctx ends after
  // 60 s or when the hook hangs up. An empty decision lets the hook go without
  // one.
  ipc::Decision handle(const Context& ctx, const ipc::AwaitDecisionMessage& m);

  // Hands one decision to the session's waiting hook: invalid_argument when it
  // does not fit on the socket, pending_changed when no hook waits or it was
  // answered already.
  Error decide(std::string_view session_id, const ipc::Decision& d);

  // Whether a hook of the session waits now (for tests and the view).
  bool waiting(std::string_view session_id) const;

 private:
  // One wait: the hook's await id and a one-slot hand-off.
  struct entry {
    std::string id;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ipc::Decision> slot;
  };

  // Whether the page offers the session's request to the waiting hook within
  // 3 s (checked every 100 ms, first at once), or already answered it through
  // the wait's slot; false when ctx ends.
  bool answerable(const Context& ctx, std::string_view session_id, entry& e);

  void logf(std::string_view line) const;

  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<entry>, std::less<>> byID_;
};

// The one road of a user's answer to a pending request (answerPending): the
// request must still stand and the answer fit it; the answer then goes to the
// session's waiting hook or to its tile's screen. Every call writes one log
// line. The functions of Options are the neighbouring services; empty ones
// refuse what needs them.
class answerer {
 public:
  using Typed = std::optional<std::vector<std::string>>;
  struct Options {
    // Enters the session's input gate: the function that leaves it, or the
    // error (run_in_auto_busy) when a plan run holds it. Empty: no gate.
    std::function<Result<std::function<void()>>(std::string_view session_id)> EnterGate;
    // The session's pending request as its view shows it (none: waits for
    // nothing); errors are mapped to page codes.
    std::function<Result<std::optional<contract::PendingRequest>>(const Context&, std::string_view session_id)>
        Pending;
    // Answers the dialog on the tile's screen; choice is null for options.
    std::function<Error(std::string_view session_id, const contract::PendingRequest&, const Typed& typed,
                        const contract::PendingChoice* choice, const contract::PendingAnswer&)>
        AnswerTile;
    // Resumes a half-answered question form on the screen.
    std::function<Error(std::string_view session_id, const contract::PendingRequest&, const contract::PendingAnswer&,
                        const Typed& typed)>
        ResumeQuestionForm;
    // Tell the session service that the request was answered on the screen or
    // through the hook.
    std::function<void(std::string_view session_id, std::string_view request_id)> PendingAnswered;
    std::function<void(std::string_view session_id, std::string_view request_id)> HookAnswered;
    // A plan answered on the screen of a session in a live tile.
    std::function<void(std::string_view session_id, const contract::PendingRequest&, const contract::PendingChoice*)>
        PlanAnswered;
    awaiting* Awaits = nullptr;
    Context Hub;
    LogFunc Log;
  };

  explicit answerer(Options o) : opts_(std::move(o)) {}

  // origin: empty for the page and notifications, "remote", or "run in auto"
  // (whose caller holds the input gate already).
  Error answer(std::string_view session_id, std::string_view origin, const contract::PendingAnswer& a);

 private:
  Error answerGated(std::string_view session_id, std::string_view origin, const contract::PendingAnswer& a,
                     std::optional<contract::PendingRequest>& req);

  Options opts_;
};

// Where a typed socket message goes besides the live figures (which the hub
// passes on itself): usage, and for "rate_limits" the session's observed
// controls and the permission mode the tile's footer may correct.
struct messageSinks {
  std::function<void(const ipc::Message&)> Usage;
  // The model id of a model label of the agent; empty when unknown.
  std::function<std::string(std::string_view agent, std::string_view label)> ModelIDForLabel;
  std::function<Error(const Context&, std::string_view agent, std::string_view native_id, std::string_view model,
                      std::string_view effort, std::string_view permission_mode, Time observed_at)>
      ObserveStatusline;
  std::function<void(std::string_view session_id, std::string_view permission_mode)> ScreenModeOverStatusline;
  Context Hub;
  LogFunc Log;
};

// One typed message (the socket server's HandleMessage, one at a time).
void handleMessage(const messageSinks& s, const ipc::Message& m);

}  // namespace keplo::core
