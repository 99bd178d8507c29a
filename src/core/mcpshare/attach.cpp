// Sharing the user's stdio MCP servers into Claude Code launches.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "agents/capabilities.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/logtoken.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"
#include "core/mcpshare/service.h"

namespace keplo::core::mcpshare {

namespace pool = keplo::mcpshare;

namespace {

constexpr Duration kShareWait = std::chrono::seconds(5);

std::string shareEnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> v = LookupEnv(env, name);
  return v ? *v : std::string();
}

bool shareExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// One acquisition's answer.
struct shareGot {
  std::string name, key;
  Result<pool::Acquired> got;
};

// The answers of one launch's acquisitions; once the launch stops waiting,
// every later answer is released at once.
struct shareAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shareGot> answers;
  bool abandoned = false;
};

}  // namespace

bool mcpShareable(std::string_view name) {
  if (name.empty() || name == "keplo_db") return false;
  std::string lower = ToLower(name);
  for (std::string_view bad : {"chrome-devtools", "playwright", "browser", "codex", "agy-bridge", "computer"}) {
    if (lower.find(bad) != std::string::npos) return false;
  }
  return true;
}

std::pair<std::string, bool> mcpExpand(std::string_view text, const std::vector<std::string>& env) {
  if (text.find("${") == std::string_view::npos) return {std::string(text), true};
  static const RE2 kPlaceholder(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\})");
  std::string out;
  bool complete = true;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece match[3];
  size_t pos = 0;
  while (pos <= text.size() && kPlaceholder.Match(in, pos, in.size(), RE2::UNANCHORED, match, 3)) {
    size_t start = static_cast<size_t>(match[0].data() - in.data());
    out.append(text.substr(pos, start - pos));
    std::string name(match[1].data(), match[1].size());
    std::string value = name.starts_with("CLAUDE_") ? std::string() : shareEnvValue(env, name);
    if (name.starts_with("CLAUDE_")) {
      out.append(match[0].data(), match[0].size());
      complete = false;
    } else if (!value.empty()) {
      out += value;
    } else if (match[2].data() != nullptr) {
      out.append(match[2].data(), match[2].size());
    } else {
      out.append(match[0].data(), match[0].size());
      complete = false;
    }
    pos = start + match[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  if (out.find("${") != std::string::npos) complete = false;
  return {out, complete};
}

bool mcpCwdBound(const memory::UserMCPServer& s, const std::vector<std::string>& env) {
  auto [command, complete] = mcpExpand(s.Command, env);
  if (complete && !command.starts_with("/") &&
      (command.find('/') != std::string::npos || command.find('\\') != std::string::npos)) {
    return true;
  }
  for (const std::string& a : s.Args) {
    if (a == "." || a == ".." || a.starts_with("./") || a.starts_with("../") || a.starts_with(".\\") ||
        a.starts_with("..\\")) {
      return true;
    }
    if (a.find("${workspaceFolder}") != std::string::npos || a.find("${PWD}") != std::string::npos ||
        a.find("$PWD") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::optional<pool::ServerSpec> mcpShareSpec(
    const memory::UserMCPServer& s, const std::vector<std::string>& env, std::string_view home,
    const std::function<std::string(const std::vector<std::string>&, std::string_view)>& look_path) {
  auto [command, complete] = mcpExpand(s.Command, env);
  if (!complete || command.empty()) return std::nullopt;
  std::string found;
  if (command.find('/') != std::string::npos) {
    if (!shareExecutable(command)) return std::nullopt;
    found = command;
  } else {
    // A bare name is looked up on the launch's PATH, not the application's.
    found = look_path ? look_path(env, command) : std::string();
    if (found.empty()) return std::nullopt;
  }
  pool::ServerSpec spec{.Name = s.Name, .Command = found, .Args = {}, .Env = {}, .Cwd = std::string(home)};
  for (const std::string& a : s.Args) {
    auto [v, ok] = mcpExpand(a, env);
    if (!ok) return std::nullopt;
    spec.Args.push_back(std::move(v));
  }
  for (const auto& [k, val] : s.Env) {
    auto [v, ok] = mcpExpand(val, env);
    if (!ok) return std::nullopt;
    spec.Env[k] = std::move(v);
  }
  return spec;
}

void Service::logf(std::string line) const {
  if (n_.log) n_.log(line);
}

std::shared_ptr<pool::Pool> Service::sharedPool() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  if (!pool_) {
    pool::Options o = n_.pool;
    o.Logf = n_.log;
    if (!o.Spawn && n_.baseEnv) {
      o.Spawn = [env = n_.baseEnv](const pool::ServerSpec& s) { return pool::Spawn(env(), s); };
    }
    pool_ = std::make_shared<pool::Pool>(std::move(o));
  }
  return pool_;
}

agents::Command Service::attach(const agents::Adapter& a, std::string_view tile_id, agents::Command cmd,
                                std::string_view cwd, std::string_view account_dir, std::string_view fenrow_id,
                                const std::vector<std::string>& env) {
  // 1. Claude Code only, and only with sharing on.
  const auto* bridger = agents::AsCap<agents::MCPBridger>(&a);
  if (bridger == nullptr || a.ID() != "claude" || !n_.sharedOn || !n_.sharedOn()) return cmd;
  // 2. The user's stdio servers, from the account's folder when there is one.
  memory::Env menv = n_.memoryEnv ? n_.memoryEnv() : memory::Env{};
  const std::string home = menv.Home;
  if (!account_dir.empty()) {
    menv.ClaudeDir = std::string(account_dir);
    menv.ClaudeJSON = path::Join(account_dir, ".claude.json");
  }
  std::vector<memory::UserMCPServer> servers = memory::ClaudeUserStdioServers(menv);
  if (servers.empty()) return cmd;
  // 3. The landing fenrow's deny list; 4. names the folder defines itself.
  std::vector<std::string> denied = n_.denied ? n_.denied(fenrow_id, a.ID()) : std::vector<std::string>{};
  std::vector<std::string> shadowed;
  for (const memory::MCPServerRef& r : memory::ClaudeMCPServers(cwd, menv)) {
    if (r.Scope != "user") shadowed.push_back(r.Name);
  }
  // 5. The pool.
  std::shared_ptr<pool::Pool> p = sharedPool();
  if (!p) return cmd;
  std::string tile = logToken(tile_id);
  // 6. The candidates.
  int skipped = 0, cwd_bound = 0;
  std::vector<pool::ServerSpec> candidates;
  auto contains = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  for (const memory::UserMCPServer& s : servers) {
    if (!mcpShareable(s.Name) || contains(denied, s.Name) || contains(shadowed, s.Name)) {
      skipped++;
    } else if (mcpCwdBound(s, env)) {
      skipped++;
      cwd_bound++;
    } else if (std::optional<pool::ServerSpec> spec = mcpShareSpec(s, env, home, n_.lookPath)) {
      candidates.push_back(std::move(*spec));
    } else {
      skipped++;
    }
  }
  auto summary = [&](int shared, int skip, std::string_view why) {
    logf(Sprintf("mcpshare: session=%s shared=%d skipped=%d cwdBound=%d", tile, shared, skip, cwd_bound) +
         (why.empty() ? std::string() : " (" + std::string(why) + ")"));
  };
  // 7. Nothing to share.
  if (candidates.empty()) {
    if (skipped > 0) summary(0, skipped, "");
    return cmd;
  }
  // 8. Every acquisition at once, on plain threads.
  auto answers = std::make_shared<shareAnswers>();
  for (const pool::ServerSpec& spec : candidates) {
    std::thread([answers, p, spec] {
      shareGot g{spec.Name, pool::Key(spec), p->Acquire(spec)};
      std::unique_lock lock(answers->mu);
      if (answers->abandoned) {
        lock.unlock();
        // 10. A late answer: released at once, and its server stopped when
        // nobody else uses it.
        if (g.got) {
          g.got->Release();
          p->StopIfIdle(g.key);
        }
        return;
      }
      answers->answers.push_back(std::move(g));
      answers->cv.notify_all();
    }).detach();
  }
  // 9. At most the wait in total.
  std::vector<agents::MCPBridgeEntry> entries;
  std::vector<std::function<void()>> releases;
  {
    Duration wait = n_.wait > Duration::zero() ? n_.wait : kShareWait;
    std::unique_lock lock(answers->mu);
    answers->cv.wait_for(lock, wait, [&] { return answers->answers.size() == candidates.size(); });
    answers->abandoned = true;
    skipped += static_cast<int>(candidates.size() - answers->answers.size());
    for (shareGot& g : answers->answers) {
      if (!g.got) {
        skipped++;
        continue;
      }
      entries.push_back({.Name = g.name, .URL = g.got->URL, .Token = g.got->Token});
      releases.push_back(g.got->Release);
    }
  }
  auto releaseAll = [&releases] {
    for (const auto& r : releases) r();
  };
  // 11. Nothing acquired.
  if (entries.empty()) {
    summary(0, skipped, "");
    return cmd;
  }
  // 12. The share file's folder, private to the user.
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.Name < y.Name; });
  int all_skipped = skipped + static_cast<int>(entries.size());
  std::string dir = path::Join(n_.dataDir, "mcp");
  Result<std::vector<std::string>> made = MkdirAll(dir, 0700);
  if (!made || ::chmod(dir.c_str(), 0700) != 0) {
    releaseAll();
    summary(0, all_skipped, "no directory");
    return cmd;
  }
  // 13. The agent's command and file.
  Result<std::string> id = RandomBytes(16);
  std::string file = path::Join(dir, (id ? HexEncode(*id) : std::string(32, '0')) + ".share.json");
  Result<agents::CommandFiles> bridged = id ? bridger->BridgeMCP(cmd, entries, file, env)
                                            : Result<agents::CommandFiles>(Fail(id.error()));
  if (!bridged) {
    releaseAll();
    summary(0, all_skipped, "agent refused");
    return cmd;
  }
  // 14. Only the chosen file may be written; it holds bearer tokens.
  bool written = !bridged->Files.empty();
  for (const auto& [path, content] : bridged->Files) {
    if (path != file || WriteFileAtomic(file, content, 0600)) {
      written = false;
      break;
    }
  }
  if (!written) {
    (void)RemoveAll(file);
    releaseAll();
    summary(0, all_skipped, "config not written");
    return cmd;
  }
  // 15. The launch's record.
  {
    std::lock_guard lock(mu_);
    tiles_[std::string(tile_id)] = launchShare{.file = file, .releases = std::move(releases)};
  }
  summary(static_cast<int>(entries.size()), skipped, "");
  return std::move(bridged->Command);
}

void Service::end(std::string_view tile_id) {
  launchShare share;
  {
    std::lock_guard lock(mu_);
    auto it = tiles_.find(tile_id);
    if (it == tiles_.end()) return;
    share = std::move(it->second);
    tiles_.erase(it);
  }
  for (const auto& r : share.releases) r();
  (void)RemoveAll(share.file);
}

std::string Service::statsText() const {
  pool::Stats s = stats();
  return Sprintf(" mcpShared=%d mcpClients=%d", s.Servers, s.Clients);
}

}  // namespace keplo::core::mcpshare
