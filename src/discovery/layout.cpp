#include "discovery/layout.h"

#include <algorithm>
#include <map>

#include "agents/claude/adapter.h"
#include "agents/codex/adapter.h"
#include "agents/grok/adapter.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::discovery {

namespace {

struct layoutSpec {
  std::vector<std::string_view> home;
  std::vector<WatchDir> dirs;
  std::vector<std::string_view> files;
};

const std::map<std::string_view, layoutSpec>& layoutTable() {
  static const auto* table = new std::map<std::string_view, layoutSpec>{
      {"claude", {{".claude"}, {{"projects", 1}}, {}}},
      {"codex", {{".codex"}, {{"sessions", 3}}, {}}},
      {"copilot", {{".copilot"}, {{"session-state", 1}}, {}}},
      {"cursor", {{".cursor"}, {{"chats", 2}}, {}}},
      {"grok", {{".grok"}, {{"sessions", 2}}, {}}},
      {"agy", {{".gemini", "antigravity-cli"}, {}, {"conversation_summaries.db", "conversation_summaries.db-wal"}}},
  };
  return *table;
}

// Folders that never become projects by themselves, wherever they are.
const std::vector<std::string>& fixedSkipped() {
  static const auto* list =
      new std::vector<std::string>{"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"};
  return *list;
}

// Tool and cache folders under the home folder.
const std::vector<std::string>& homeSkipped() {
  static const auto* list = new std::vector<std::string>{".claude", ".codex",  ".cache",         ".claude-mem",
                                                          ".npm",    ".gemini", "Library/Caches"};
  return *list;
}

std::vector<std::string> skippedList(const GetenvFunc& getenv) {
  std::vector<std::string> list = fixedSkipped();
  for (std::string& t : osTempRoots(getenv)) list.push_back(std::move(t));
  return list;
}

std::string homeJoin(const GetenvFunc& getenv, const std::vector<std::string_view>& names) {
  const std::string home = HomeDir(getenv);
  if (home.empty()) return "";
  std::string out = home;
  for (std::string_view n : names) out = path::Join(out, n);
  return out;
}

}  // namespace

Layout layoutOf(std::string_view agent, std::string_view root, const GetenvFunc& getenv) {
  auto it = layoutTable().find(agent);
  if (it == layoutTable().end()) return Layout{};
  const layoutSpec& spec = it->second;
  std::string r(root);
  if (r.empty()) r = homeJoin(getenv, spec.home);
  if (r.empty()) return Layout{};
  Layout l{.Root = r, .Dirs = {}, .Files = {}};
  for (const WatchDir& d : spec.dirs) l.Dirs.push_back(WatchDir{.Path = path::Join(r, d.Path), .Depth = d.Depth});
  for (std::string_view f : spec.files) l.Files.push_back(path::Join(r, f));
  return l;
}

std::string envRoot(std::string_view agent, const GetenvFunc& getenv) {
  if (agent == "claude") return agents::claude::defaultRoot(getenv);
  if (agent == "codex") {
    std::string v = GetenvWith(getenv, "CODEX_HOME");
    return v.empty() ? homeJoin(getenv, {".codex"}) : v;
  }
  if (agent == "grok") {
    std::string v = GetenvWith(getenv, "GROK_HOME");
    return v.empty() ? homeJoin(getenv, {".grok"}) : path::Clean(v);
  }
  return "";
}

Configured configure(const agents::AdapterPtr& a, const std::map<std::string, std::string, std::less<>>& roots) {
  if (!a) return Configured{};
  const std::string id = a->ID();
  if (!layoutTable().contains(id)) return Configured{.ad = a, .layout = Layout{}, .watched = false};
  auto given = roots.find(id);
  if (given != roots.end() && !given->second.empty()) {
    return Configured{.ad = a->WithConfigRoot(given->second), .layout = layoutOf(id, given->second), .watched = true};
  }
  std::string root;
  if (const auto* claude = dynamic_cast<const agents::claude::Adapter*>(a.get())) {
    root = claude->Root.empty() ? agents::claude::defaultRoot(claude->HookOptions.Getenv) : claude->Root;
  } else if (const auto* codex = dynamic_cast<const agents::codex::Adapter*>(a.get())) {
    // The folder the adapter's Discover reads, through the hub's environment.
    root = codex->DataRoot();
  } else if (const auto* grok = dynamic_cast<const agents::grok::Adapter*>(a.get())) {
    root = grok->DataRoot();
  } else {
    root = envRoot(id);
  }
  return Configured{.ad = a, .layout = layoutOf(id, root), .watched = true};
}

std::string processRoot(std::string_view agent, std::string_view root) {
  if (agent == "claude" || agent == "codex" || agent == "grok") return envRoot(agent, nullptr);
  return std::string(root);
}

bool within(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty()) return false;
  Result<std::string> rel = path::Rel(ToLower(path::Clean(folder)), ToLower(path::Clean(path)));
  if (!rel) return false;
  if (*rel == ".") return true;
  return *rel != ".." && !rel->starts_with("../");
}

std::vector<std::string> osTempRoots(const GetenvFunc& getenv) {
  std::string t = GetenvWith(getenv, "TMPDIR");
  return {t.empty() ? std::string("/tmp") : t};
}

bool skippedIn(std::string_view folder, std::string_view home, const std::vector<std::string>& list) {
  if (folder.empty()) return false;
  std::vector<std::string> candidates = list;
  if (!home.empty()) {
    std::string h = worktrees::NormPath(home);
    if (h.ends_with('/')) h.pop_back();
    for (const std::string& rel : homeSkipped()) candidates.push_back(h + "/" + rel);
  }
  for (const std::string& c : candidates) {
    const std::string n = worktrees::NormPath(c);
    if (n.size() > 3 && worktrees::UnderPath(folder, n)) return true;
  }
  return false;
}

bool SkippedDir(std::string_view folder, std::string_view home, const GetenvFunc& getenv) {
  return skippedIn(folder, home, skippedList(getenv));
}

std::string repoRoot(std::string_view folder, std::string_view home) {
  std::string dir = path::Clean(folder);
  for (int i = 0; i < 64; i++) {
    if (!home.empty() && worktrees::SamePath(dir, home)) return "";
    if (Lstat(path::Join(dir, ".git"))) return dir;
    std::string parent = path::Dir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
  return "";
}

bool worktreeOfAllowedMain(std::string_view root, std::string_view home, const std::vector<std::string>& skipped) {
  std::optional<worktrees::Link> link = worktrees::Resolve(root);
  if (!link) return false;
  const std::string main = path::Clean(link->MainRepo);
  if (!Stat(main) || skippedIn(main, home, skipped)) return false;
  return !repoRoot(main, home).empty();
}

store::ProjectRule AutoProject(std::string_view home, const GetenvFunc& getenv) {
  return autoProjectIn(home, skippedList(getenv));
}

store::ProjectRule autoProjectIn(std::string_view home_view, std::vector<std::string> skipped_list) {
  return [home = std::string(home_view), skipped = std::move(skipped_list)](std::string_view folder) {
    const std::string root = repoRoot(folder, home);
    if (root.empty()) return std::pair<std::string, bool>("", false);
    if (skippedIn(root, home, skipped) || skippedIn(folder, home, skipped)) {
      return std::pair<std::string, bool>(root, worktreeOfAllowedMain(root, home, skipped));
    }
    return std::pair<std::string, bool>(root, true);
  };
}

}  // namespace keplo::discovery
