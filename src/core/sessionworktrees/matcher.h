// Which linked worktrees of a session's repositories belong to the session,
// and why: a fixed sequence of rules over paths, branch names and folder
// names; the first rule that holds wins and is the match's reason. Pure
// computation on texts and paths (symbolic links are resolved); no git runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/risk/worktreeadds.h"
#include "json/record.h"
#include "worktrees/git.h"

namespace keplo::core::sessionworktrees {

// One worktree of a session as the page shows it.
struct SessionWorktree {
  std::string path;
  std::string branch;  // empty for a detached worktree
  std::string repo;    // the session repository through which it was found
  std::string kind;    // "keplo", else the kind of the worktree's maker
  std::string reason;  // "keplo", "fenrow", "transcript", "key", "name" or "assistant"
  std::string match;   // the key or shared words (reasons "key" and "name")
  std::string matchIn;  // "branch" or "folder" (reasons "key" and "name")
  std::optional<int64_t> changes;
  std::optional<int64_t> ahead;
  std::optional<int64_t> behind;
  std::optional<std::string> projectId;
};
KEPLO_RECORD(SessionWorktree, (), (path, branch, repo, kind, reason, match, matchIn, changes, ahead, behind, projectId));

// One candidate worktree.
struct Candidate {
  worktrees::Worktree wt;
  std::string repo;  // the session repository's root as listed
  std::string main;  // the main repository that owns the worktree
};

// The hints of one session, gathered once per listing.
struct Matcher {
  std::vector<std::string> own;      // worktrees the app made for the session or its fenrow
  std::vector<std::string> folders;  // project folders of the fenrow's other sessions
  std::vector<agents::risk::WorktreeAdd> adds;  // worktrees the agent created, from its transcripts
  std::vector<std::string> keys;     // ticket keys of the fenrow name and the title
  std::vector<std::vector<std::string>> words;  // name words of the fenrow name, then of the title

  // The candidate's row and its reason; nothing when no rule holds.
  std::optional<SessionWorktree> match(const Candidate& c) const;
};

// The reasons in the order the page's list is sorted.
inline constexpr std::string_view kReasonOrder[] = {"keplo", "fenrow", "transcript", "key", "name", "assistant"};

// Ticket keys ("ABC-12": an upper-case letter, 1 to 9 upper-case letters or
// digits, a hyphen, digits) of the texts, in order, each once.
std::vector<std::string> ticketKeys(const std::vector<std::string>& texts);
// The words of a name that can identify it: ticket keys removed, folded,
// split at non-alphanumerics, at least four code points, no stop words, not
// only digits; in order of first appearance, each once.
std::vector<std::string> nameWords(std::string_view text);
// The words of w that occur in text, joined by one blank, when two or more
// do, or when w is one word of at least five bytes that does; else "".
std::string sharedWords(const std::vector<std::string>& w, std::string_view text);
// Whether name holds key (both lower-cased) as a token: not preceded by a
// letter or digit, not followed by an ASCII digit.
bool namesKey(std::string_view name, std::string_view key);
// Lower-cased, decomposed (NFD), nonspacing marks dropped.
std::string fold(std::string_view text);

}  // namespace keplo::core::sessionworktrees
