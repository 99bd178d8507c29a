// Page records of isolated worktrees: the view of one worktree the
// application made for isolated work (payload of "isolated:update"), with the
// state of its post-checkout hook run.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// A worktree's post-checkout hook run, as the application runs it in the
// background after making the worktree.
struct HookRun {
  std::string state;                 // "running", "done" or "failed"
  std::optional<std::string> label;  // the install command found in the hook
  std::optional<int64_t> exitCode;   // 0 when done; a failed hook's status (-1: a signal)
  int64_t durationMs = 0;            // 0 while running
  std::string logPath;
  std::string tail;  // empty while running; the printable end of the output afterwards
};
KEPLO_RECORD(HookRun, (), (state, label, exitCode, durationMs, logPath, tail));

// One isolated worktree. copied, missing and skipped are never null.
struct IsolatedWorktree {
  std::string id;
  std::string path;
  std::string branch;
  std::string base;
  std::string mainRepo;
  std::string projectId;
  std::optional<std::string> worktreeProjectId;
  std::string fenrowId;
  std::string agent;
  std::optional<std::string> sessionId;
  std::optional<std::string> setupCommand;
  std::optional<std::string> setupTerminalId;
  std::string status;
  std::optional<std::string> detail;
  bool fenrow = false;  // a fenrow's own worktree
  bool inMain = false;  // the fenrow's work is in the main checkout
  json::List<std::string> copied = json::List<std::string>::Empty();
  json::List<std::string> missing = json::List<std::string>::Empty();
  json::List<std::string> skipped = json::List<std::string>::Empty();
  bool exists = false;
  bool orphan = false;
  std::optional<std::string> orphanReason;
  std::optional<int64_t> changes;
  std::optional<HookRun> hook;
  std::string createdAt;  // RFC 3339 UTC with milliseconds
};
KEPLO_RECORD(IsolatedWorktree, (),
             (id, path, branch, base, mainRepo, projectId, worktreeProjectId, fenrowId, agent, sessionId, setupCommand,
              setupTerminalId, status, detail, fenrow, inMain, copied, missing, skipped, exists, orphan, orphanReason,
              changes, hook, createdAt));

}  // namespace keplo::contract
