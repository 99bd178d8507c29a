// Where Codex rollouts lie and what discovery reads of them.
//
// Under the data root: sessions/YYYY/MM/DD/rollout-<stamp>-<id>.jsonl for
// live sessions, archived_sessions/rollout-... for archived ones, and
// session_index.jsonl with the names the user gave sessions. Discovery folds
// each rollout through one process-wide incremental fold set (at most 4096
// files): an unchanged file costs one status call, a grown one is read from
// where the last read stopped. Subagents' rollouts are left out.
//
// Thread-safety: any thread; the fold set locks itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "json/record.h"

namespace keplo::agents::codex {

struct threadSpawn {
  std::string parent_thread_id;
  std::string agent_nickname;
  std::string agent_role;
};
KEPLO_RECORD(threadSpawn, (), (parent_thread_id, agent_nickname, agent_role));

struct subagentInfo {
  std::optional<threadSpawn> thread_spawn;
  std::string other;
};
KEPLO_RECORD(subagentInfo, (), (thread_spawn, other));

struct subagentSource {
  std::optional<subagentInfo> subagent;
};
KEPLO_RECORD(subagentSource, (), (subagent));

struct sessionMeta {
  std::string id;
  std::string timestamp;
  std::string cwd;
  std::string cli_version;
  std::string session_id;
  std::string thread_source;
  std::string parent_thread_id;
  json::RawJson source;
};
KEPLO_RECORD(sessionMeta, (), (id, timestamp, cwd, cli_version, session_id, thread_source, parent_thread_id, source));

struct turnContext {
  std::string cwd;
  std::string model;
};
KEPLO_RECORD(turnContext, (), (cwd, model));

// The parent of a subagent's rollout; an empty parent means a session of its
// own.
struct childOf {
  std::string parent;
  std::string kind;
  std::string label;
};
childOf child(const sessionMeta& m);

// What the discovery fold keeps per rollout.
struct rolloutFold {
  DiscoveredSession S;
  bool Child = false;
};

// Folds one line; false stops reading the file for good.
bool foldRolloutLine(rolloutFold& f, int64_t line_number, std::string_view line);

struct ParsedRollout {
  std::optional<DiscoveredSession> session;
  std::vector<ParseWarning> warnings;
};
ParsedRollout parseRollout(const std::string& path);
// Rollouts opened, and bytes of complete lines read, by the fold set since
// the process started (probes for tests).
int64_t rolloutOpens();
int64_t rolloutBytesRead();

struct RolloutPaths {
  std::vector<std::string> paths;
  std::vector<ParseWarning> warnings;
};
// The rollout files under one folder, in lexical walk order.
RolloutPaths rollouts(const Context& ctx, const std::string& folder);
// Those under root/sessions, then root/archived_sessions.
RolloutPaths allRollouts(const Context& ctx, const std::string& root);
// One session's rollouts, by base name, oldest first; none for an empty id.
std::vector<std::string> rolloutsOf(const Context& ctx, const std::string& root, std::string_view id);
// One session's rollout: its transcript path when that is a regular file,
// else the first rollout of its id under sessions/*/*/* or
// archived_sessions; "" when none.
std::string rolloutOf(const std::string& root, const KnownSession& s);

struct ThreadNames {
  std::map<std::string, std::string> names;
  std::vector<ParseWarning> warnings;
};
ThreadNames threadNames(const std::string& path);

// The sessions found under root.
DiscoverResult discover(const Context& ctx, const std::string& root, Time since);

}  // namespace keplo::agents::codex
