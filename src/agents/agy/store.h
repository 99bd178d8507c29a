// The Antigravity CLI's conversation store as the adapter reads it: the step
// logs ("brain/<id>/.system_generated/logs/transcript[_full].jsonl"), the
// loose readers of their step records, the summary database
// ("conversation_summaries.db", always read through a private copy) and the
// presence locks ("presence/<id>.lock") with the table of running `agy`
// processes. The adapter's Discover, Liveness, CallSource and process
// matching (adapter.h) are built on these.
//
// Thread-safety: every function may run on any thread. Three process-wide
// caches keep their own mutex: the last-step-index and first-step caches
// hold theirs only for a lookup or a store, never while a file is read; the
// summary cache holds its mutex for a whole read (copy and query), so callers
// are served one at a time; the process-list cache holds its mutex for a
// whole listing. The summary and process-list mutexes are never nested.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "procscan/lister.h"

namespace keplo::agents::agy {

// ---- Step logs ----

inline constexpr std::string_view kFullLog = "transcript_full.jsonl";
inline constexpr std::string_view kPlainLog = "transcript.jsonl";

// One call of a planner step.
struct StepCall {
  std::string Name;
  std::optional<std::string> Args;  // the JSON object's bytes
};

// One line of a step log; member names match exactly.
struct Step {
  int64_t StepIndex = 0;
  std::string Type;    // without "CORTEX_STEP_TYPE_"
  std::string Status;  // without "CORTEX_STEP_STATUS_"
  std::string Content;
  std::string Thinking;
  std::string CreatedAt;
  std::optional<int64_t> ExitCode;
  std::vector<StepCall> ToolCalls;
};

// Decodes one line; fails only for a line that is not a JSON object.
Result<Step> decodeStep(std::string_view line);

// The loose readers of one JSON value's text (a member's raw value, or
// empty when absent).
// A JSON string's text; "" for anything else.
std::string jsonString(std::string_view raw);
// A decimal integer, a number (its integer part) or either in a string.
std::optional<int64_t> jsonInt(std::string_view raw);
// A JSON object, or a string holding one; its bytes.
std::optional<std::string> jsonObject(std::string_view raw);

// The step log of a logs folder: "" when neither candidate is a regular file.
std::string stepLogIn(std::string_view logs_dir);
// The last "step_index" in a file (its tail, growing from 64 KiB to 4 MiB
// while none is found), through the last-index cache keyed by path, size and
// modification time.
std::optional<int64_t> lastStepIndex(const std::string& path, const FileInfo& fi);

// "<root>/brain/<id>/.system_generated/logs"; "" without a root.
std::string logsDir(std::string_view root, std::string_view id);
// The current step log of a conversation; "" for an unsafe id or none.
std::string stepLog(std::string_view root, std::string_view id);
// The creation time of the first step of a conversation's step log; zero
// when unknown. Non-zero times are cached per step-log path.
Time firstStep(std::string_view root, std::string_view id);

// ---- The summary database ----

inline constexpr std::string_view kSummaryDB = "conversation_summaries.db";
inline constexpr std::string_view kIdleStatus = "CASCADE_RUN_STATUS_IDLE";

// One conversation row.
struct SummaryRow {
  std::string id;
  std::string cwd;  // the first workspace folder; "" when none or unreadable
  std::string parent;
  std::string agent;
  std::string title;
  Time modified;  // zero when unreadable
  std::string status;
  bool killed = false;

  // The row went idle at or after t.
  bool idleAfter(Time t) const { return status == kIdleStatus && !t.IsZero() && !(modified < t); }
};

// "<mtime ns>:<size>;" for each of the database and its "-wal" that exists,
// ";" alone for one that does not.
std::string fileSig(const std::string& db);
// The first folder of a "workspace_uris" list: "" for blank text or an empty
// list; an error for bad JSON, a bad URI or a scheme other than "file".
Result<std::string> firstWorkspace(std::string_view uris);
// Whether a time text means "no time".
bool noTime(std::string_view text);
// Every conversation row of the root's database, through the process-wide
// cache keyed by root and fileSig; empty when it cannot be read.
std::vector<SummaryRow> summaries(const Context& ctx, const std::string& root, const std::string& tmp_dir);

// ---- Presence locks and processes ----

// One running `agy` process that runs a conversation.
struct AgyProcess {
  int pid = 0;
  std::string cwd;
  std::string conversation;  // lower-case UUID from --conversation; "" when none
  bool continues = false;    // -c / --continue
  Time started;
};

// The `agy` processes of the lister, cached for under 2 s per lister.
Result<std::vector<AgyProcess>> agyProcesses(const Context& ctx, const std::shared_ptr<procscan::ProcessLister>& lister);

// The conversation whose presence lock names pid; "" when none.
std::string presenceOf(std::string_view root, int pid);

}  // namespace keplo::agents::agy
