// The end of a running session's rollout: whether a turn is under way, which
// tool call the agent waits on, which question it asks, the model, effort
// and permission mode in force, and how full the context window is.
//
// readTail reads the last 256 KiB of a rollout into an immutable tail record
// and keeps it in a process-wide cache keyed by path (at most 4096 paths,
// least recently used dropped); an unchanged file (same size and
// modification time) is answered from the cache.
//
// Thread-safety: any thread. Records are shared read-only; two misses for one
// file both read it and the later store wins.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/items.h"
#include "agents/records.h"
#include "json/record.h"

namespace keplo::agents::codex {

// The policy of approvals: a JSON text as it is, or the name of an object's
// single member; any other value is empty. Decoding never fails.
struct approvalPolicy {
  std::string value;
  static approvalPolicy of(const json::RawJson& raw);
};

struct profileRef {
  std::string id;
};
KEPLO_RECORD(profileRef, (), (id));
struct sandboxRef {
  std::string type;
};
KEPLO_RECORD(sandboxRef, (), (type));
struct collaborationRef {
  std::string mode;
};
KEPLO_RECORD(collaborationRef, (), (mode));

// Controls stated by a "turn_context" payload or a "thread_settings_applied"
// event.
struct settings {
  std::string model;
  std::string reasoning_effort;
  std::string effort;
  json::RawJson approval_policy;
  std::string approvals_reviewer;
  std::optional<profileRef> active_permission_profile;
  std::optional<sandboxRef> sandbox_policy;
  std::optional<collaborationRef> collaboration_mode;

  // The permission mode these settings put in force; "" when they state none.
  std::string mode() const;
};
KEPLO_RECORD(settings, (), (model, reasoning_effort, effort, approval_policy, approvals_reviewer,
                            active_permission_profile, sandbox_policy, collaboration_mode));

struct tailInfo {
  int64_t size = 0;
  Time mod;
  Turn turn;
  bool aborted = false;
  Time lastAt;
  std::map<std::string, responseItem> open;
  std::vector<std::string> order;
  std::string model;
  std::string effort;
  std::string mode;
  Time ctlAt;
  std::optional<ContextFill> fill;
};

// The tail record of the rollout at path, whose status gave size and mod.
std::shared_ptr<const tailInfo> readTail(const std::string& path, int64_t size, Time mod);
// Tail records read from disk since the process started (a test probe).
int64_t tailReads();

PendingCall pendingCall(std::string_view cwd, const responseItem& item);
std::string targetFull(std::string_view cwd, const responseItem& item);

// Answers of the adapter, given the session's rollout path ("" for none).
Turn turnStateOf(const std::string& rollout);
Detail detailOf(const std::string& rollout, std::string_view cwd);

}  // namespace keplo::agents::codex
