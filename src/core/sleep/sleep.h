// Sleep of idle agent sessions: the pure rules and the small memory behind
// them. The hub (sleepcalls.cpp) gathers the facts of one session and asks
// verdict whether it may sleep now; childrenKeepAwake judges the agent's
// process tree; State remembers the reasons logged, the sessions not to look
// at again for a while, the scheduled-cron counts Claude Code reports, and
// one wake lock per session.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook.h"
#include "base/error.h"
#include "base/time.h"
#include "core/contract/sessions.h"
#include "memory/env.h"
#include "ptyx/tree.h"
#include "store/session.h"

namespace keplo::core::sleep {

// A view time (RFC 3339, with or without fraction); zero when absent or bad.
Time parseViewTime(const std::optional<std::string>& text);

// The latest of the view's since and last event, the last prompt and the
// tile's last output and input (Unix ns, 0 for never); each only when set.
Time lastActivity(const contract::SessionView& v, Time last_prompt, int64_t last_out_ns, int64_t last_input_ns);

// Whether an agent's turn state can be read, so that it may sleep at all.
bool hasTurnReader(std::string_view agent);

// What the verdict asks about one session, cheap facts first. Every
// function must be set; they are called only when the verdict reaches them.
struct Checks {
  bool liveAgentTile = false;  // an agent tile whose process runs
  std::string tileID;
  const contract::SessionView* view = nullptr;
  Time now;
  Duration threshold{0};  // 0: no focus and recency rules
  bool provisional = false;
  std::function<std::optional<store::Session>()> row;
  std::function<bool(const store::Session&)> canResume;  // adapter resumes by id and its program is found
  std::function<bool()> compacting;
  std::function<bool()> queued;
  std::function<bool()> ownedByRun;  // a workflow run or a task owns it
  std::function<std::optional<int64_t>()> crons;
  std::function<bool()> onScreen;    // with a window notifier only
  std::function<Time()> lastActivity;
  std::function<Result<bool>()> openWork;
  std::function<bool(const store::Session&)> children;
};

// Why the session must stay awake, or empty when it may sleep now: the
// first of the checks (in their fixed order) that applies.
std::string verdict(const Checks& c);

// An MCP server's command line as configured for an agent.
struct MCPCommand {
  std::string Command;
  std::vector<std::string> Args;
  // Whether a process with this argument list runs the server: the program
  // (by path or base name) with the same arguments, or a wrapper (an
  // interpreter, a shell) whose arguments hold the command and its
  // arguments in a row.
  bool Matches(const std::vector<std::string>& proc_args) const;
};

// The stdio MCP servers configured for the agent in the folder. Claude
// Code's configuration is read; other agents give none.
std::vector<MCPCommand> mcpCommands(std::string_view agent, std::string_view folder, const memory::Env& env);

// Whether a descendant of the agent (pid agent_pid) keeps the session
// awake: anything but an MCP server the agent started as its direct child,
// and the processes under such a server (or under a child whose command
// line is unknown) that started at most 60 s after the agent.
bool childrenKeepAwake(const std::vector<ptyx::Proc>& procs, int agent_pid,
                       const std::function<bool(const std::vector<std::string>& args)>& is_mcp);

// The hub's sleep record: thread-safe; mu_ is never held while calling out
// (logging, saving); saves run one at a time in order under saveMu_.
class State {
 public:
  using Counts = std::map<std::string, int64_t, std::less<>>;
  using SaveFunc = std::function<void(const Counts&)>;

  // A hook event: Claude Code's reports of its scheduled cron jobs, and its
  // SessionStart, which forgets the count (or brings back the one held
  // for a quiet resume).
  void note(const agents::Event& ev);
  // The session was put to sleep: no crons until it starts again.
  void slept(std::string_view id);
  // The next start of the session is a resume without a prompt.
  void expectQuiet(std::string_view id);
  void cancelQuiet(std::string_view id);
  std::optional<int64_t> cronsOf(std::string_view id) const;
  // The counts saved by the previous run (counts noted since the start win)
  // and the save function; flushes when asked.
  void attach(const Counts& saved, SaveFunc save, bool flush_now);
  void flush();
  // Remembers the reason a session stays awake; true when it changed to a
  // non-empty reason (to be logged once).
  bool reason(std::string_view id, std::string_view why);
  // The watch's skip time of a session (zero: none).
  Time skipUntil(std::string_view id) const;
  void skip(std::string_view id, Time until);
  int64_t nextID();
  // The one wake lock of a session; the same mutex for every caller.
  std::mutex& wakeLock(std::string_view id);
  Counts known() const;

 private:
  mutable std::mutex mu_;  // guards everything below but saveMu_ and wake_
  Counts crons_, known_, quiet_;
  SaveFunc save_;
  std::map<std::string, std::string, std::less<>> last_;
  std::map<std::string, Time, std::less<>> skip_;
  int64_t nextID_ = 0;
  std::mutex saveMu_;
  std::mutex wakeMu_;  // guards wake_ (a map of stable addresses, never shrunk)
  std::map<std::string, std::mutex, std::less<>> wake_;
};

}  // namespace keplo::core::sleep
