// A fenrow's MCP deny list: every new Claude Code session of a fenrow starts
// with the fenrow's denied servers written into its command line, and the
// list each tile was launched with is kept for the tile's life (a session
// keeps the list it started with until it starts again). The page reads
// which servers a fenrow's sessions see (get) and stores a new list (set),
// which brings the fenrow's live sessions onto it: a restart at once
// (sleep, then wake, whose relaunch passes the launch hook again), after
// the session's current turn, or left to the user.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// two maps only and is never held while calling out; setMu_ serialises set
// and the after-turn restarts and is held across restarts (over 10 s each),
// so observe only starts background work and never takes it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/fenrows.h"
#include "core/contract/sessions.h"
#include "memory/env.h"
#include "store/session.h"

namespace keplo::core::fenrowmcp {

// The names trimmed, blanks and the program's own database server dropped,
// sorted and without duplicates.
std::vector<std::string> withoutOwnMCP(const std::vector<std::string>& names);

// The note of a fenrow whose sessions are of another agent only.
inline constexpr std::string_view kOnlyClaude = "Only for Claude Code for now.";

struct Neighbours {
  LogFunc log;
  // The fenrow's cleaned deny list for an agent (empty for no fenrow, an
  // agent other than Claude Code, or a failed read, which it logs).
  std::function<std::vector<std::string>(std::string_view fenrow_id, std::string_view agent)> denied;

  // ---- The page's calls and the restarts.
  // Whether the fenrow exists (an unknown one is an error the hub maps).
  std::function<Error(std::string_view fenrow_id)> fenrowExists;
  // Replaces the fenrow's list for an agent (the store checks the limits).
  std::function<Error(std::string_view fenrow_id, std::string_view agent, const std::vector<std::string>& names)>
      storeDenied;
  // The ids of the fenrow's member sessions that are not archived, in order.
  std::function<std::vector<std::string>(std::string_view fenrow_id)> members;
  // A stored session; none when it cannot be read.
  std::function<std::optional<store::Session>(std::string_view id)> session;
  // A project's folder; none when it cannot be read.
  std::function<std::optional<std::string>(std::string_view project_id)> projectPath;
  // The machine's memory environment (where Claude Code keeps its files).
  std::function<memory::Env()> memoryEnv;
  // The servers Claude Code sees in a folder (ClaudeMCPServers by default).
  std::function<std::vector<memory::MCPServerRef>(std::string_view folder, const memory::Env&)> servers;
  // The id of the live agent tile the session runs in; none when it has none.
  std::function<std::optional<std::string>(const store::Session&)> liveTile;
  // Whether the tile's process is still alive.
  std::function<bool(std::string_view tile_id)> tileAlive;
  // The session's live view; an error when it cannot be read.
  std::function<Result<contract::SessionView>(std::string_view id)> view;
  // Why the session must not be put to sleep now (empty: it may).
  std::function<std::string(std::string_view tile_id, const contract::SessionView&)> sleepVerdict;
  // Puts the session to sleep now: the reason it was not (empty: slept).
  std::function<Result<std::string>(std::string_view id)> sleepNow;
  // Wakes a slept session without a prompt.
  std::function<Error(std::string_view id)> wake;
  // Waits d; false when the hub stops first.
  std::function<bool(Duration d)> pause;
  // Runs fn as a counted hub background task (skipped once the hub stops).
  std::function<void(std::string_view name, std::function<void()> fn)> goBG;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The launch hook: the landing fenrow's denials in a Claude Code command.
  // A refusal by the adapter leaves the command unchanged (logged).
  agents::Command deny(const agents::Adapter& a, std::string_view tile_id, agents::Command cmd,
                       std::string_view fenrow_id, const std::vector<std::string>& env);
  // The list a tile was launched with; none when nothing was denied.
  std::optional<std::vector<std::string>> launchedWith(std::string_view tile_id) const;
  // The tile's launch failed or its process ended.
  void forgetTile(std::string_view tile_id);

  // The servers the fenrow's Claude Code sessions see, which are denied and
  // how many live sessions run each.
  Result<contract::FenrowMCP> get(std::string_view fenrow_id);
  // Stores the fenrow's list and brings its live sessions onto it.
  Result<contract::FenrowMCPApply> set(std::string_view fenrow_id, std::string_view agent,
                                       const std::vector<std::string>& names);

  // Every session view the hub emits: a session that waits for a restart
  // and whose turn ended is restarted in the background; a closed one is
  // forgotten.
  void observe(const contract::SessionView& v);
  // The session is gone: no restart waits for it.
  void forgetSession(std::string_view session_id);
  // Whether a restart waits for the end of the session's turn.
  bool waitsForTurn(std::string_view session_id) const;

 private:
  struct live {
    store::Session rec;
    std::string tile;
  };
  enum class place { now, afterTurn, byUser };

  std::vector<std::string> cwds(const std::vector<std::string>& ids);
  std::vector<memory::MCPServerRef> serverList(const std::vector<std::string>& folders);
  std::vector<live> liveSessions(std::string_view fenrow_id, const std::vector<std::string>& ids);
  std::string onlyOtherAgent(const std::vector<std::string>& ids);
  bool sameAsLaunch(std::string_view tile_id, const std::vector<std::string>& list) const;
  place placeOf(const live& l);
  bool restart(std::string_view session_id, const std::vector<std::string>& list);
  void restartAfterTurn(const std::string& session_id);
  void logf(const std::string& line) const {
    if (n_.log) n_.log(line);
  }

  Neighbours n_;
  std::mutex setMu_;  // set and the after-turn restarts, held across restarts
  mutable std::mutex mu_;  // launched_, after_
  std::map<std::string, std::vector<std::string>, std::less<>> launched_;
  std::set<std::string, std::less<>> after_;
};

}  // namespace keplo::core::fenrowmcp
