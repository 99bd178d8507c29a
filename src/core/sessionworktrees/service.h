// The worktrees of one session for the page: the linked worktrees of the
// session's repositories that the rules match (see matcher.h), each with its
// git state and project; when no rule matches, the AI assistant may be asked
// once per session to pick them by name, and its answer is remembered for
// the run.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: any thread; the remembered answers are guarded by a mutex
// held only to read or store them, never while the assistant runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/sessionworktrees/matcher.h"
#include "json/record.h"
#include "store/store.h"
#include "worktrees/git.h"

namespace keplo::core::sessionworktrees {

// The page's answer.
struct SessionWorktrees {
  std::string sessionId;
  json::List<SessionWorktree> items = json::List<SessionWorktree>::Empty();
  int64_t unmatched = 0;
  bool assistantOffer = false;
  bool assistantAsked = false;
};
KEPLO_RECORD(SessionWorktrees, (), (sessionId, items, unmatched, assistantOffer, assistantAsked));

// The most items listed and the most candidates shown to the assistant.
inline constexpr size_t kMaxItems = 50;
inline constexpr size_t kMaxAsked = 40;
// Remembered answers are dropped all at once beyond this many sessions.
inline constexpr size_t kMaxRemembered = 512;
// Git status queries running at once.
inline constexpr size_t kStatusSlots = 4;

struct Neighbours {
  store::Store* store = nullptr;
  Context ctx;
  LogFunc log;
  // The hub's git runner; an empty Path means git was not found.
  std::function<worktrees::Git()> git;
  // The roots of the git repositories the session works in, its own first.
  std::function<std::vector<std::string>(const store::Session&)> repos;
  // The worktrees the session's agent created, from its transcripts.
  std::function<std::vector<agents::risk::WorktreeAdd>(const store::Session&)> transcriptAdds;
  // The title the page shows for the session.
  std::function<std::string(const store::Session&)> displayTitle;
  // Nothing when the AI assistant can be asked; why not otherwise.
  std::function<Error()> assistantAvailable;
  // One assistant request with a label; its answer text.
  std::function<Result<std::string>(const Context&, std::string_view label, std::string_view question)> assistantAsk;
};

class Service {
 public:
  explicit Service(Neighbours n);

  // The page's call: the matched worktrees of the session, asking the
  // assistant when `ask` is set and no rule matched.
  Result<SessionWorktrees> ListSessionWorktrees(std::string_view sessionId, bool ask);

 private:
  std::vector<Candidate> candidates(const store::Session& s);
  std::vector<std::string> ownWorktrees(bool named, const store::Session& s);
  std::vector<std::string> fenrowFolders(bool named, const store::Session& s);
  Result<std::vector<std::string>> askMatch(std::string_view fenrow, std::string_view title,
                                            const std::vector<Candidate>& unmatched);
  void fill(std::vector<SessionWorktree>& items);
  std::optional<std::vector<std::string>> remembered(std::string_view sessionId);
  void remember(std::string_view sessionId, std::vector<std::string> folders);

  Neighbours n_;
  std::mutex mu_;  // guards asked_
  std::map<std::string, std::vector<std::string>, std::less<>> asked_;
};

// The numbers of the assistant's answer: the JSON object from its first "{"
// to its last "}" with the key "matches" holding integers; nothing when the
// answer is anything else.
std::optional<std::vector<int64_t>> parseWorktreeMatch(std::string_view answer);

}  // namespace keplo::core::sessionworktrees
