// The session worktree rules.
#include "core/sessionworktrees/matcher.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/paths.h"
#include "base/text.h"
#include "worktrees/paths.h"

namespace keplo::core::sessionworktrees {

namespace {

// A ticket key, as the one group of the pattern.
const RE2& matcherKeyPattern() {
  static const RE2 re(R"((\b[A-Z][A-Z0-9]{1,9}-[0-9]+\b))");
  return re;
}

constexpr std::string_view kMatcherStopWords[] = {
    "feature", "features", "bugfix", "hotfix", "fix",  "feat",  "chore",   "refactor", "main", "master", "develop",
    "devel",   "release",  "worktree", "worktrees", "agent", "session", "task", "with", "from", "into", "that",
    "this",    "the",      "and",    "for",  "new",   "test",    "tests",    "update", "work"};

bool matcherStopWord(std::string_view w) {
  return std::find(std::begin(kMatcherStopWords), std::end(kMatcherStopWords), w) != std::end(kMatcherStopWords);
}

// Splits at every character that is not a letter or decimal digit.
std::vector<std::string> matcherSplit(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    std::string_view piece = text.substr(0, d.width);
    text.remove_prefix(d.width);
    if (IsLetterOrDigit(d.rune)) {
      cur += piece;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool matcherDigitsOnly(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string matcherBase(std::string_view p) { return path::Base(worktrees::NormPath(p)); }

}  // namespace

std::string fold(std::string_view text) {
  const std::string lower = ToLower(text);
  utf8proc_uint8_t* decomposed = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(lower.data()),
                                    static_cast<utf8proc_ssize_t>(lower.size()), &decomposed, UTF8PROC_DECOMPOSE);
  if (n < 0) return lower;  // invalid UTF-8: compared as it is
  std::string_view rest(reinterpret_cast<const char*>(decomposed), static_cast<size_t>(n));
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    if (utf8proc_category(static_cast<utf8proc_int32_t>(d.rune)) != UTF8PROC_CATEGORY_MN) out += rest.substr(0, d.width);
    rest.remove_prefix(d.width);
  }
  std::free(decomposed);
  return out;
}

std::vector<std::string> ticketKeys(const std::vector<std::string>& texts) {
  std::vector<std::string> keys;
  for (const std::string& t : texts) {
    re2::StringPiece in(t);
    std::string key;
    while (RE2::FindAndConsume(&in, matcherKeyPattern(), &key)) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  return keys;
}

std::vector<std::string> nameWords(std::string_view text) {
  std::string plain(text);
  RE2::GlobalReplace(&plain, matcherKeyPattern(), " ");
  std::vector<std::string> out;
  for (std::string& w : matcherSplit(fold(plain))) {
    if (RuneCount(w) < 4 || matcherStopWord(w) || matcherDigitsOnly(w)) continue;
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  }
  return out;
}

std::string sharedWords(const std::vector<std::string>& w, std::string_view text) {
  if (w.empty() || text.empty()) return "";
  const std::vector<std::string> words = matcherSplit(fold(text));
  const std::set<std::string> in(words.begin(), words.end());
  std::vector<std::string> shared;
  for (const std::string& x : w) {
    if (in.contains(x)) shared.push_back(x);
  }
  if (shared.size() >= 2 || (w.size() == 1 && shared.size() == 1 && shared[0].size() >= 5)) {
    std::string out;
    for (const std::string& s : shared) out += (out.empty() ? "" : " ") + s;
    return out;
  }
  return "";
}

bool namesKey(std::string_view name_in, std::string_view key_in) {
  const std::string name = ToLower(name_in), key = ToLower(key_in);
  if (key.empty()) return false;
  for (size_t at = name.find(key); at != std::string::npos; at = name.find(key, at + 1)) {
    const bool start = at == 0 || !IsLetterOrDigit(DecodeLastRune(std::string_view(name).substr(0, at)).rune);
    const size_t after = at + key.size();
    const bool end = after == name.size() || !(name[after] >= '0' && name[after] <= '9');
    if (start && end) return true;
  }
  return false;
}

std::optional<SessionWorktree> Matcher::match(const Candidate& c) const {
  const std::string& p = c.wt.Path;
  const std::string& b = c.wt.Branch;
  const std::string f = matcherBase(p);
  SessionWorktree r{.path = p, .branch = b, .repo = c.repo, .kind = worktrees::KindOf(p, c.wt.LockReason)};
  for (const std::string& o : own) {
    if (worktrees::SameRepoPath(o, p)) {
      r.reason = "keplo";
      r.kind = "keplo";
      return r;
    }
  }
  const std::string resolved = worktrees::ResolvedPath(p);
  for (const std::string& folder : folders) {
    if (worktrees::UnderPath(worktrees::ResolvedPath(folder), resolved)) {
      r.reason = "fenrow";
      return r;
    }
  }
  for (const agents::risk::WorktreeAdd& a : adds) {
    if (worktrees::SameRepoPath(a.Path, p) || (!a.Branch.empty() && a.Branch == b)) {
      r.reason = "transcript";
      return r;
    }
  }
  for (const std::string& key : keys) {
    for (auto [name, in] : {std::pair<std::string_view, const char*>{b, "branch"}, {f, "folder"}}) {
      if (namesKey(name, key)) {
        r.reason = "key";
        r.match = key;
        r.matchIn = in;
        return r;
      }
    }
  }
  const std::vector<std::string> mainWords = nameWords(matcherBase(c.main));
  for (const std::vector<std::string>& list : words) {
    std::vector<std::string> rest;
    for (const std::string& w : list) {
      if (std::find(mainWords.begin(), mainWords.end(), w) == mainWords.end()) rest.push_back(w);
    }
    for (auto [name, in] : {std::pair<std::string_view, const char*>{b, "branch"}, {f, "folder"}}) {
      if (std::string shared = sharedWords(rest, name); !shared.empty()) {
        r.reason = "name";
        r.match = std::move(shared);
        r.matchIn = in;
        return r;
      }
    }
  }
  return std::nullopt;
}

}  // namespace keplo::core::sessionworktrees
