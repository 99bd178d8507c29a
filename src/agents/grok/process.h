// Grok Build processes and running sessions: liveness from the recorded
// process or the CLI's list of running sessions ("active_sessions.json" in
// the data root), the context figures of "signals.json", and the process
// scan's matcher (which processes are interactive sessions or working runs,
// and which session a process runs).
//
// The running-session list's shape is not relied on: it is searched as any
// JSON value (with an explicit stack, so deep nesting cannot exhaust the
// call stack).
//
// Thread-safety: pure functions over the file system and /proc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/records.h"
#include "base/context.h"
#include "json/value.h"
#include "procscan/match.h"

namespace keplo::agents::grok {

// Liveness source of the running-session list.
inline constexpr std::string_view kSourceActive = "active_sessions";

// A hit of findSession: the record found (null for a bare id text).
struct sessionHit {
  const json::Value* record = nullptr;
};

// The record of the session in the list value; none when not mentioned.
std::optional<sessionHit> findSession(const json::Value& v, std::string_view id);

// The record's process id: the first of "pid", "processId", "process_id"
// holding a number above 0 and below 2^31 (fraction cut); 0 when none.
int recordPID(const json::Value& record);

// The session id of the record whose process id is pid, searched from v
// standing under member name; empty when none.
std::string sessionByPID(const json::Value& v, std::string_view name, int pid);

// Liveness from the running-session list of the data root.
LivenessResult activeLiveness(const Context& ctx, const std::string& root, std::string_view id);

// The session of process pid in the running-session list; empty when none.
std::string activeSessionOf(const std::string& root, int pid);

// The context figures in the session folder's "signals.json".
std::optional<LiveFigures> liveFiguresIn(const std::string& dir);

// The sub-command of an argument list (program excluded); empty for an
// interactive session or a bare prompt.
std::string command(const std::vector<std::string>& args);

// The arguments of a process that can be a Grok run (short-lived and
// non-session sub-commands excluded); none otherwise.
std::optional<std::vector<std::string>> sessionArgs(const procscan::ProcessInfo& p);

// MatchProcess of the adapter.
std::optional<procscan::MatchResult> matchProcess(const procscan::ProcessInfo& p);

// SessionForProcess of the adapter under the data root.
std::optional<std::string> sessionForProcess(const Context& ctx, const std::string& root, const procscan::Query& q);

}  // namespace keplo::agents::grok
