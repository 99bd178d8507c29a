// The preview log: a session's conversation as the page shows it.
//
// An adapter's line parser decodes one transcript line at a time and tells a
// PreviewLog what it means: a prompt, a reply (whole or streamed), a tool call
// with its id, the result of an earlier call, the start or end of a
// compaction. The log turns these calls into PreviewEntry records, merges
// repeated tool calls, tracks each call's status by id, and on read-out cuts
// the list to the newest entries, clips long texts and keeps their full text
// in a small process-wide store that the page can ask for later.
//
// The log knows nothing of files or of any agent's format.
//
// Thread-safety: a PreviewLog is single-owner (no lock): one task builds and
// reads it at a time. The full-text store is shared by the whole process
// behind its own mutex.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/record.h"

namespace keplo::agents {

// Whose item an entry is: "user", "assistant" (passed by adapters), "tool",
// "compact" (made by the log), "action" (set by slash-command actions).
KEPLO_STRING_KIND(PreviewRole);
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";
inline constexpr std::string_view kRoleCompact = "compact";
inline constexpr std::string_view kRoleAction = "action";

// The status of a tool call: "running", "ok", "error".
KEPLO_STRING_KIND(ToolStatus);
inline constexpr std::string_view kToolRunning = "running";
inline constexpr std::string_view kToolOK = "ok";
inline constexpr std::string_view kToolError = "error";

struct ToolEntry {
  std::string Name;    // the tool's short name
  std::string Target;  // what the call worked on: a path, a command line, a pattern
  ToolStatus Status;
  int Added = 0;       // lines added by an edit; never negative
  int Removed = 0;     // lines removed by an edit; never negative
  std::string Patch;   // up to 20 diff lines joined by line feeds
  int Count = 1;       // how many like calls this entry stands for
};

struct CompactEntry {
  bool Running = false;
  std::string Trigger;  // "manual", "auto", ...
  int64_t Before = 0;   // context tokens before
  int64_t After = 0;    // context tokens after
  int64_t DurationMs = 0;
  int64_t EstimateMs = 0;  // expected duration while running; 0 once finished
};

struct PromptKeyword {
  std::string Word, Label, Detail;
};

struct CommandResult {
  std::string Code, Value, Label;
};

struct ActionEntry {
  std::string Code, Command, Value, Label;
};

// Wrapped by an adapter's image reader when an image exceeds the caller's
// byte limit; callers test for it by identity.
extern const Error ErrImageTooLarge;  // "image too large"

// One image of a transcript.
struct PreviewImage {
  std::string Mime;
  std::string Data;
};

// One item of a conversation preview.
struct PreviewEntry {
  PreviewRole Role;
  std::string Text;  // a tool's name with its repeat count; a compaction's text
  Time At;           // zero when unknown
  std::optional<ToolEntry> Tool;
  int Images = 0;
  std::string ImageRef;  // set only when Images > 0
  std::string TextRef;   // reference of the full text when Text was clipped on read-out
  std::optional<CompactEntry> Compact;
  std::vector<PromptKeyword> Keywords;
  bool Slash = false;  // the user prompt was a slash command
  std::optional<CommandResult> Result;
  int64_t Pos = 0;  // byte offset of the producing transcript line plus one; 0 when unknown
  std::optional<ActionEntry> Action;
};

class PreviewLog {
 public:
  // A text entry; same as AddImages without images.
  void Add(std::string_view role, std::string_view text, Time at);
  // A text entry that may carry images. A text empty after trimming and no
  // images adds nothing.
  void AddImages(std::string_view role, std::string_view text, int images, std::string_view image_ref, Time at);
  // A user entry marked as a slash command, with its result.
  void AddCommand(std::string_view text, std::optional<agents::CommandResult> result, Time at);
  // Attaches a result to the last entry when it is a slash command without one.
  void CommandResult(std::string_view code, std::string_view value, std::string_view label);
  // Streamed text: appended to the open entry of the same role, else a new entry.
  void Chunk(std::string_view role, std::string_view text, Time at);
  // A tool entry without id, target or diff.
  void Tool(std::string_view name, Time at);
  // A tool call, or one more like call merged into the last entry.
  void ToolCall(Time at, std::string_view id, std::string_view name, std::string_view target, int added, int removed,
                std::span<const std::string> diff);
  // Sets the status of a call seen before; unknown ids are ignored.
  void ToolResult(std::string_view id, bool is_error);
  // Every call still running becomes an error (the agent's run ended).
  void EndOpen();
  // Opens a running compaction unless one is open.
  void CompactStart(std::string_view trigger, std::string_view text, int64_t before, Time at);
  // Finishes the open compaction, or adds a finished one.
  void CompactDone(std::string_view trigger, int64_t before, int64_t after, int64_t duration_ms, Time at);
  // Adds a prompt keyword to the last entry when it is a user entry.
  void MarkKeyword(std::string_view word, std::string_view label, std::string_view detail);
  // Records the current context size when above zero.
  void SetContext(int64_t tokens);
  int64_t Context() const { return context_; }

  // The newest n entries (all when n <= 0), with statuses, positions and
  // clipped texts filled in.
  std::vector<PreviewEntry> Last(int n) const;

  // The read-out: the window of kept entries, the call ids of each, and how
  // many entries survived filtering before the cut to n. With whole_lines,
  // entries of one transcript line are all in the window or none.
  struct Window {
    std::vector<PreviewEntry> entries;
    std::vector<std::vector<std::string>> calls;
    int total = 0;
  };
  Window lastWithCalls(int n, bool whole_lines) const;

  // The status of an entry holding these calls: "running" when any of them
  // is still running, else "error" when any failed, else "ok" (also for ids
  // the log does not know).
  ToolStatus callsStatus(const std::vector<std::string>& calls) const;

  // Drops all but the newest n entries, and the statuses of calls held only
  // by dropped entries.
  void trim(int n);

  // Gives every entry added since the last call the position pos (the byte
  // offset of the transcript line that produced it, plus one).
  void notePos(int64_t pos);

  // Number of entries.
  size_t size() const { return entries_.size(); }

  // A number that tells logs apart: every new log gets one of its own (a
  // log made where an earlier one stood does not share it); copies keep it.
  uint64_t serial() const { return serial_; }

  // A rough count of the bytes the log holds, for cache budgets: 48 per
  // tracked call, per entry its texts and references, 32 per keyword and 256
  // plus the tool's texts (160 for other entries), 24 per call list and 40
  // per call id.
  int64_t cost() const;

 private:
  void closeRunningCompaction();
  void append(PreviewEntry e, std::vector<std::string> calls);
  // Index of the nearest entry with a compaction part, or -1.
  ptrdiff_t lastCompaction() const;

  std::vector<PreviewEntry> entries_;
  std::vector<int64_t> pos_;                   // parallel to entries_; may lag (read as 0)
  std::vector<std::vector<std::string>> calls_;  // parallel to entries_, always one per entry
  std::unordered_map<std::string, ToolStatus> status_;
  bool open_ = false;  // the last entry may still receive streamed text
  int64_t context_ = 0;
  uint64_t serial_ = nextSerial();

  static uint64_t nextSerial();
};

// The full text behind a TextRef: the text, whether even it was capped, and
// whether the reference is known.
struct FullText {
  std::string text;
  bool cut = false;
  bool found = false;
};
FullText FullPreviewText(std::string_view ref);

// The store of full texts of clipped preview entries: least recently used
// texts are dropped beyond max_items texts or max_bytes bytes (one text is
// always kept). Thread-safe.
class FullTextCache {
 public:
  FullTextCache(size_t max_items, size_t max_bytes) : max_items_(max_items), max_bytes_(max_bytes) {}
  // Stores the text and returns its reference (textRef).
  std::string put(std::string text, bool cut);
  FullText get(std::string_view ref);

  // The process's store: 256 texts, 32 MiB. Never destroyed.
  static FullTextCache& process();

 private:
  struct FullTextItem {
    std::string ref;
    std::string text;
    bool cut;
  };
  const size_t max_items_;
  const size_t max_bytes_;
  std::mutex mu_;  // guards everything below
  size_t total_ = 0;
  std::list<FullTextItem> items_;                                                  // most recent first
  std::unordered_map<std::string_view, std::list<FullTextItem>::iterator> index_;  // keys view items' refs
};

// The reference of a text: FNV-1a and FNV-1 (64-bit) of its bytes, each as 16
// lower-case hexadecimal digits, FNV-1a first.
std::string textRef(std::string_view text);

}  // namespace keplo::agents
