// The tail fold: the events of a transcript's last 256 KiB (tail.h) folded
// into the session's present state (TailInfo: turn, open tool calls, model,
// effort, permission mode, finished calls and tasks, workflow launches), and
// the pending call built from the open tool call.
//
// Tool calls are kept as keys into the file (BlockRef) rather than as their
// input, so a window full of large edits costs a few words per call; the tail
// cache reads back only the one call it reports.
//
// Thread-safety: pure functions. A TailInfo's maps and pending call are
// shared read-only (shared_ptr<const ...>) and never written after the fold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude/summary.h"
#include "agents/claude/tail.h"
#include "agents/claude/transcript.h"
#include "agents/records.h"
#include "base/time.h"

namespace keplo::agents::claude {

// Where one tool call lies in the file.
struct BlockRef {
  int64_t off = 0;  // offset of the line
  int64_t n = 0;    // length of the line
  int index = 0;    // position among the line's "tool_use" blocks

  bool operator==(const BlockRef&) const = default;
};

using IDSet = std::set<std::string, std::less<>>;
using LaunchMap = std::map<std::string, WorkflowLaunch, std::less<>>;

// The folded state of one transcript.
struct TailInfo {
  Time lastAt;  // the latest line time
  agents::Turn turn;
  bool open = false;  // a call of the current turn waits for its result
  std::shared_ptr<const PendingCall> pending;  // filled by the tail cache
  int openCalls = 0;  // set only mid-turn with calls open
  std::string model;
  std::string effort;
  std::string mode;
  std::string ctlAt;  // timestamp text of the line that last set model or effort
  Time modeAt;
  // Main transcripts only (null for a subagent's):
  std::shared_ptr<const IDSet> done;          // calls answered (not in the background) and tasks finished
  std::shared_ptr<const IDSet> async;         // calls that started background work
  std::shared_ptr<const LaunchMap> launches;  // workflow runs started, by run id
  bool handback = false;  // subagents: the latest call hands back and no prompt followed
  int64_t pendingWorkflows = 0;
  int64_t pendingAgents = 0;
  int toolCount = 0;
  std::string lastAction;  // subagents: filled by the tail cache
  bool hasPlan = false;
  int64_t tokens = 0;
};

// The maps take new ids only while they hold fewer than this many.
inline constexpr size_t kFoldMapCap = 512;

struct FoldResult {
  TailInfo info;
  std::optional<BlockRef> lastCall;  // the last tool call of the window
  std::optional<BlockRef> openCall;  // the newest open call (mid-turn only)
};

// The fold one event at a time, in file order, keeping nothing of an event
// but the ids of the calls still open: a whole transcript is folded while it
// is read, without holding its events.
class TailFolder {
 public:
  explicit TailFolder(bool sidechain);
  void add(const TailEvent& ev);
  // The state after the events added so far; the folder is spent.
  FoldResult finish() &&;

 private:
  struct OpenCall {
    std::string id;
    BlockRef key;
  };
  void notice(const TailEvent& ev);

  bool sidechain_;
  FoldResult r_;
  std::vector<OpenCall> open_;  // in the order their lines came
  IDSet done_, async_;          // main transcripts only
  LaunchMap launches_;
};

// Folds the events, in file order (a TailFolder over them).
FoldResult foldTail(std::span<const TailEvent> events, bool sidechain);

// The pending call of a "tool_use" block (paths as written).
PendingCall pendingCall(const ContentBlock& block);

// The full target of a "tool_use" block (the whole masked command of a Bash
// call, a trimmed path, pattern or description); empty for other tools.
std::string targetFull(const ContentBlock& block);

}  // namespace keplo::agents::claude
