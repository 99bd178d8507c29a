// The AI assistant in the hub: one installed agent run once in its print mode
// drafts commit messages and review instructions (Run), finds code in a
// project (Find), and answers the other features' requests (Ask).
//
// Every request goes through Ask: identical requests in flight share one run;
// at most one agent run of the assistant is under way in the whole
// application; a request waits for its turn at most twice its run time-out
// (or the wait set by SetLimits) and leaves early when its context ends. The
// run itself happens in a fresh "assistant-" folder under the data folder's
// tmp, removed after every outcome.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// flights and the slot flag and is never held while waiting or running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/assistant/answer.h"
#include "core/assistant/find.h"
#include "core/assistant/refine.h"
#include "core/contract/settings.h"
#include "json/record.h"

namespace keplo::core::assistant {

// AssistantRun's answer.
struct RunResult {
  std::string text;
  std::string agent;
  std::string model;
  int64_t durationMs = 0;
};
KEPLO_RECORD(RunResult, (), (text, agent, model, durationMs));

// AssistantFind's answer.
struct FindResult {
  json::List<FindPlace> places = json::List<FindPlace>::Empty();
  std::string agent;
  std::string model;
  int64_t durationMs = 0;
};
KEPLO_RECORD(FindResult, (), (places, agent, model, durationMs));

// A cleaned answer and the agent run's milliseconds.
struct Answer {
  std::string text;
  int64_t ms = 0;
};

// What the hub gives the assistant.
struct Neighbours {
  Context ctx;          // the hub's own context: the page cannot cancel Run and Find
  LogFunc log;          // the hub's log; may be empty
  std::string dataDir;  // the runs' folders go into its tmp
  // The current assistant settings.
  std::function<contract::AssistantSettings()> settings;
  // The registered adapter of an agent (invalid_argument "unknown agent %q").
  std::function<Result<agents::AdapterPtr>(std::string_view agent)> adapter;
  // The hub's agent environment.
  std::function<std::vector<std::string>()> env;
  // The brief of a session's uncommitted changes in a repository (empty: the
  // session's own folder) within a byte budget; nullopt when there is
  // nothing to describe. Errors are page errors already.
  std::function<Result<std::optional<std::string>>(const Context&, std::string_view session, std::string_view repo,
                                                   size_t budget)>
      commitBrief;
  // The text review instructions are drafted from (unavailable "there are no
  // changes to review" without changes).
  std::function<Result<std::string>(const Context&, std::string_view session)> reviewInput;
  // The stored folder of a project (not_found "project %q" for an unknown id).
  std::function<Result<std::string>(const Context&, std::string_view project)> projectFolder;
  // The template store: the summaries of every template in the catalog's
  // order, and the guide questions of one template (not_found for an unknown
  // id). Errors are page errors already.
  std::function<Result<std::vector<TemplateEntry>>(const Context&)> templates;
  std::function<Result<std::vector<templates::TemplateQuestion>>(const Context&, std::string_view id)>
      templateQuestions;
};

// Registers a running request's cancel function under the page's request id
// (an empty id registers nothing; an older request with the id is cancelled)
// and returns the remover of that registration.
using Registrar = std::function<std::function<void()>(const std::string& id, CancelFunc cancel)>;

// The most bytes of a commit brief and of a review input.
inline constexpr size_t kBriefBudget = 24576;
// The most bytes of an answer read from the agent's output file.
inline constexpr size_t kAnswerFileMax = 16384;

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The agent chosen for a request: "the AI assistant is off" (unavailable),
  // the adapter lookup's error, "%s cannot run the AI assistant"
  // (unsupported), "%s is not installed" (unavailable).
  Result<Pick> Agent();
  // The one entry of every assistant request (see the file comment).
  Result<Answer> Ask(const Context& ctx, std::string_view task, std::string_view prompt, const Pick& pick);
  // Page calls.
  Result<RunResult> Run(std::string_view task, std::string_view session, std::string_view repo);
  Result<FindResult> Find(std::string_view project, std::string_view question);
  // Page calls that the page may cancel: each registers its run through the
  // registrar of its own registry.
  Result<RefineTextResult> RefineText(const RefineTextRequest& req, const Registrar& reg);
  Result<TemplateSuggestions> SuggestTemplates(const SuggestTemplatesRequest& req, const Registrar& reg);
  Result<TemplateAnswersSuggestion> SuggestTemplateAnswers(const SuggestTemplateAnswersRequest& req,
                                                           const Registrar& reg);
  // Nothing when the assistant can be asked now; why not otherwise.
  Error Available();

  // The run time-out of every task and the longest wait for a turn; zero:
  // the defaults (the task's time-out, twice the run time-out).
  void SetLimits(Duration timeout, Duration wait);
  // How many requests wait now on a run another request started.
  size_t Joined();

 private:
  struct Flight {
    bool done = false;
    Answer answer;
    Error err;
  };

  Result<Answer> turn(const Context& ctx, std::string_view task, std::string_view prompt, Duration timeout,
                      Duration wait, const Pick& pick);
  Result<std::string> runOneShot(const Context& ctx, std::string_view prompt, Duration timeout, const Pick& pick);
  Result<std::string> input(std::string_view task, std::string_view session, std::string_view repo);
  void logf(const std::string& line) const;
  // Ask under a cancellable child of the hub's context registered by id; the
  // registration is removed and the context cancelled on every way out.
  Result<Answer> askRegistered(const Registrar& reg, const std::string& id, std::string_view task,
                               std::string_view prompt, const Pick& pick);

  Neighbours n_;
  std::mutex mu_;
  std::condition_variable cv_;  // a flight ended, the slot came free, or a waiter's context ended
  bool busy_ = false;           // an agent run holds the one slot
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  Duration timeout_{0};
  Duration wait_{0};
  size_t joined_ = 0;
};

}  // namespace keplo::core::assistant
