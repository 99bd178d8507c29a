// The worktrees of one session: candidates, rules, the assistant, and the
// git state and project of each listed worktree.
#include "core/sessionworktrees/service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "json/value.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core::sessionworktrees {

KEPLO_RECORD_CODEC(SessionWorktree)
KEPLO_RECORD_CODEC(SessionWorktrees)

namespace {

// Runs of white space become one blank; the ends are trimmed.
std::string wtOneLine(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out += " ";
    out += f;
  }
  return out;
}

size_t wtReasonRank(std::string_view reason) {
  auto it = std::find(std::begin(kReasonOrder), std::end(kReasonOrder), reason);
  return static_cast<size_t>(it - std::begin(kReasonOrder));
}

}  // namespace

std::optional<std::vector<int64_t>> parseWorktreeMatch(std::string_view answer) {
  const size_t open = answer.find('{'), close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  Result<json::Value> v = json::Parse(answer.substr(open, close - open + 1));
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("matches");
  if (it == v->end() || !it->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const json::Value& x : *it) {
    if (!x.is_number_integer()) return std::nullopt;
    out.push_back(x.get<int64_t>());
  }
  return out;
}

Service::Service(Neighbours n) : n_(std::move(n)) {}

Result<SessionWorktrees> Service::ListSessionWorktrees(std::string_view sessionId, bool ask) {
  const Context& ctx = n_.ctx;
  Result<store::Session> s = n_.store->Sessions.Get(ctx, sessionId);
  if (!s) return Fail(mapErr(s.error()));
  SessionWorktrees out{.sessionId = std::string(sessionId)};
  if (n_.git().Path.empty()) return out;
  std::vector<Candidate> cands = candidates(*s);
  if (cands.empty()) return out;

  std::string fenrow;
  if (!s->FenrowID.empty()) {
    if (Result<store::Fenrow> f = n_.store->Fenrows.Get(ctx, s->FenrowID); f && !f->IsDefault) fenrow = f->Name;
  }
  const bool named = !fenrow.empty();
  const std::string title = n_.displayTitle ? n_.displayTitle(*s) : s->Title;
  Matcher m{.own = ownWorktrees(named, *s),
            .folders = fenrowFolders(named, *s),
            .adds = n_.transcriptAdds ? n_.transcriptAdds(*s) : std::vector<agents::risk::WorktreeAdd>{},
            .keys = ticketKeys({fenrow, title}),
            .words = {nameWords(fenrow), nameWords(title)}};

  std::vector<SessionWorktree> items;
  std::vector<Candidate> unmatched;
  for (const Candidate& c : cands) {
    if (std::optional<SessionWorktree> hit = m.match(c)) {
      items.push_back(std::move(*hit));
    } else {
      unmatched.push_back(c);
    }
  }

  std::optional<std::vector<std::string>> answer = remembered(sessionId);
  if (!answer && ask && items.empty() && !unmatched.empty()) {
    Result<std::vector<std::string>> asked = askMatch(fenrow, title, unmatched);
    if (!asked) return Fail(asked.error());
    remember(sessionId, *asked);
    answer = std::move(*asked);
  }
  if (answer) {
    out.assistantAsked = true;
    std::vector<Candidate> still;
    for (Candidate& c : unmatched) {
      const bool named_by_answer = std::any_of(answer->begin(), answer->end(), [&](const std::string& f) {
        return worktrees::SameRepoPath(f, c.wt.Path);
      });
      if (!named_by_answer) {
        still.push_back(std::move(c));
        continue;
      }
      items.push_back(SessionWorktree{.path = c.wt.Path,
                                      .branch = c.wt.Branch,
                                      .repo = c.repo,
                                      .kind = worktrees::KindOf(c.wt.Path, c.wt.LockReason),
                                      .reason = "assistant"});
    }
    unmatched = std::move(still);
  }
  out.unmatched = static_cast<int64_t>(unmatched.size());
  out.assistantOffer = !out.assistantAsked && items.empty() && !unmatched.empty() && n_.assistantAvailable &&
                       !n_.assistantAvailable();
  std::stable_sort(items.begin(), items.end(), [](const SessionWorktree& a, const SessionWorktree& b) {
    return wtReasonRank(a.reason) < wtReasonRank(b.reason);
  });
  if (items.size() > kMaxItems) items.resize(kMaxItems);
  fill(items);
  out.items = json::List<SessionWorktree>(std::move(items));
  return out;
}

std::vector<Candidate> Service::candidates(const store::Session& s) {
  const std::vector<std::string> roots = n_.repos ? n_.repos(s) : std::vector<std::string>{};
  const worktrees::Git git = n_.git();
  std::vector<Candidate> out;
  std::set<std::string> mains;
  for (const std::string& root : roots) {
    std::string main = root;
    if (std::optional<worktrees::Link> link = worktrees::Resolve(root); link && !link->MainRepo.empty()) {
      main = link->MainRepo;
    }
    if (!mains.insert(worktrees::NormPath(worktrees::ResolvedPath(main))).second) continue;
    Result<std::vector<worktrees::Worktree>> list = git.List(n_.ctx, main);
    if (!list) continue;
    for (worktrees::Worktree& wt : *list) {
      if (wt.Main || wt.Bare || wt.Prunable) continue;
      if (Result<FileInfo> st = Stat(wt.Path); !st || !st->IsDir()) continue;
      if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return worktrees::SameRepoPath(r, wt.Path); })) {
        continue;
      }
      out.push_back(Candidate{.wt = std::move(wt), .repo = root, .main = main});
    }
  }
  return out;
}

std::vector<std::string> Service::ownWorktrees(bool named, const store::Session& s) {
  std::vector<std::string> out;
  Result<std::vector<store::Isolated>> rows = n_.store->Isolated.List(n_.ctx);
  if (!rows) return out;
  for (const store::Isolated& r : *rows) {
    if (r.SessionID == s.ID || (named && r.FenrowID == s.FenrowID)) out.push_back(r.Path);
  }
  return out;
}

std::vector<std::string> Service::fenrowFolders(bool named, const store::Session& s) {
  std::vector<std::string> out;
  if (!named) return out;
  Result<store::SessionPage> page = n_.store->Sessions.List(n_.ctx, store::SessionFilter{.FenrowID = s.FenrowID, .Limit = 50});
  if (!page) return out;
  for (const store::Session& other : page->Sessions) {
    if (other.ID != s.ID && !other.ProjectPath.empty()) out.push_back(other.ProjectPath);
  }
  return out;
}

Result<std::vector<std::string>> Service::askMatch(std::string_view fenrow, std::string_view title,
                                                   const std::vector<Candidate>& unmatched) {
  if (!n_.assistantAvailable) return Fail(Error::New("the AI assistant is not available"));
  if (Error why = n_.assistantAvailable()) return Fail(why);
  const size_t n = std::min(unmatched.size(), kMaxAsked);
  std::string q =
      "A coding agent works on the task named below. Which of the git worktrees listed after it were made for "
      "this task? Judge by the branch and folder names only. Reply with one JSON object and nothing else, with the "
      "key \"matches\" holding the list of the numbers of the worktrees that clearly belong to the task, or an "
      "empty list when none clearly does.\n\n";
  if (!fenrow.empty()) q += Sprintf("Fenrow: %s\n", wtOneLine(fenrow));
  if (!title.empty()) q += Sprintf("Session: %s\n", wtOneLine(title));
  q += "\nWorktrees:\n";
  for (size_t i = 0; i < n; ++i) {
    const worktrees::Worktree& wt = unmatched[i].wt;
    q += Sprintf("%d. branch %s, folder %s\n", i + 1, wt.Branch.empty() ? "(detached)" : wt.Branch,
                 path::Base(wt.Path));
  }
  Result<std::string> answer = n_.assistantAsk(n_.ctx, "worktree-match", q);
  if (!answer) return Fail(answer.error());
  std::optional<std::vector<int64_t>> numbers = parseWorktreeMatch(*answer);
  Logf(n_.log, "assistant: %s parsed=%t candidates=%d matches=%d", "worktree-match", numbers.has_value(), n,
       numbers ? numbers->size() : 0);
  std::vector<std::string> folders;
  for (int64_t k : numbers.value_or(std::vector<int64_t>{})) {
    if (k >= 1 && static_cast<size_t>(k) <= n) folders.push_back(unmatched[static_cast<size_t>(k - 1)].wt.Path);
  }
  return folders;
}

void Service::fill(std::vector<SessionWorktree>& items) {
  // At most four git status queries at once; the store is touched only after
  // all of them ended.
  // Each worker takes the next item and fills only that one.
  const worktrees::Git git = n_.git();
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < items.size(); i = next++) {
      Result<worktrees::Status> st = git.Status(n_.ctx, items[i].path);
      if (!st) continue;
      items[i].changes = st->Changes;
      if (!st->Upstream.empty()) {
        items[i].ahead = st->Ahead;
        items[i].behind = st->Behind;
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min<size_t>(kStatusSlots, items.size()); ++w) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
  for (SessionWorktree& it : items) {
    Result<store::Project> p = n_.store->Projects.Upsert(
        n_.ctx, store::ProjectInput{.Path = it.path, .Source = std::string(store::kSourceDiscovered)});
    if (p) it.projectId = p->ID;
  }
}

std::optional<std::vector<std::string>> Service::remembered(std::string_view sessionId) {
  std::lock_guard lock(mu_);
  auto it = asked_.find(sessionId);
  if (it == asked_.end()) return std::nullopt;
  return it->second;
}

void Service::remember(std::string_view sessionId, std::vector<std::string> folders) {
  std::lock_guard lock(mu_);
  if (asked_.size() >= kMaxRemembered) asked_.clear();
  asked_[std::string(sessionId)] = std::move(folders);
}

}  // namespace keplo::core::sessionworktrees
