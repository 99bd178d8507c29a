// The rollout format of the Codex CLI and the small readers of its call items
// that every rollout reader of the adapter shares.
//
// A rollout is a JSON Lines file: each line an envelope {timestamp, type,
// payload} whose payload decodes by type. Payload records decode as Go's
// encoding/json would: a declared key of the wrong JSON type fails the
// payload (the line is skipped), unknown keys are ignored, null is absent,
// and raw members keep their bytes.
//
// Code mode: one custom tool call named "exec" carries a whole script whose
// statements call the inner tools as methods of `tools` (tools.exec_command(
// {cmd: "make"})). codeCalls finds those inner calls on the raw script text.
//
// Thread-safety: every function is pure (rollout looks at the file system)
// and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/codec.h"
#include "json/record.h"

namespace keplo::agents::codex {

// ---- Line records ----

struct rolloutLine {
  std::string timestamp;
  std::string type;
  json::RawJson payload;
};

KEPLO_RECORD(rolloutLine, (), (timestamp, type, payload));

struct shellAction {
  json::List<std::string> command;
};
KEPLO_RECORD(shellAction, (), (command));

struct responseItem {
  std::string type;
  std::string role;
  std::string name;
  std::string namespace_;
  json::RawJson content;
  std::string call_id;
  std::string arguments;
  std::string input;
  std::optional<shellAction> action;
  json::RawJson output;
};
KEPLO_RECORD(responseItem, (), (type, role, name, namespace_, content, call_id, arguments, input, action, output));

struct contentPart {
  std::string type;
  std::string text;
};
KEPLO_RECORD(contentPart, (), (type, text));

struct callArgs {
  std::string cmd;
  json::RawJson command;
  std::string input;
};
KEPLO_RECORD(callArgs, (), (cmd, command, input));

struct commandItem {
  std::string type;
  json::RawJson command;
  json::RawJson process_id;
  std::string status;
  std::optional<int64_t> exit_code;
  json::RawJson changes;
  std::string server;
  std::string tool;
};
KEPLO_RECORD(commandItem, (), (type, command, process_id, status, exit_code, changes, server, tool));

// The envelope of one line; none when the line is no such object.
std::optional<rolloutLine> decodeLine(std::string_view line);
// The line's time; zero when it cannot be read.
Time lineTime(const rolloutLine& l);
// A payload decoded as T; none when it does not decode.
template <class T>
std::optional<T> decodePayload(const json::RawJson& raw) {
  if (raw.empty()) return std::nullopt;
  Result<T> v = json::FromJson<T>(raw.text());
  if (!v) return std::nullopt;
  return std::move(*v);
}

// ---- Readers ----

// The shell tools: "shell", "exec", "exec_command", "container.exec",
// "local_shell".
bool isShellTool(std::string_view name);

// The texts of a message item's "input_text" and "output_text" parts in
// order; a content that is one JSON text is the only text.
std::vector<std::string> texts(const responseItem& item);
// A command value: a text as it is, a list of texts through shellLine,
// anything else "".
std::string commandLine(const json::RawJson& command);
// The script of "<shell> -lc <script>" (more than two words, the one before
// last "-lc" or "-c"); any other list joined with blanks.
std::string shellLine(const std::vector<std::string>& words);

struct patchFigures {
  std::string file;  // of the first update, add or delete header
  int added = 0;
  int removed = 0;
  std::vector<std::string> lines;  // at most 20 change lines, unchanged
};
patchFigures parsePatch(std::string_view patch);
// The file names of every update, add, delete and move header, in order.
std::vector<std::string> patchPaths(std::string_view patch);

// Whether a call's output reports failure (success false, a non-zero exit
// code, or an exit line in the first 512 bytes of a text output).
bool failed(const json::RawJson& output);
// A text output as it is; a list of parts as its texts, each ending in "\n".
std::string outputText(const json::RawJson& output);

enum class scriptState { kNone, kCompleted, kFailed, kRunning };
struct scriptOutcomeResult {
  scriptState state = scriptState::kNone;
  std::string cell;  // for kRunning
};
scriptOutcomeResult scriptOutcome(std::string_view output);

// ---- Code mode ----

bool isCodeExec(std::string_view type, std::string_view name, std::string_view input);

struct codeCall {
  std::string Tool, Cmd, Workdir, Patch, Session;
};
std::vector<codeCall> codeCalls(std::string_view script);
// The body of a double-quoted literal unescaped as a JSON string; "" when an
// escape is unknown.
std::string unquoteJS(std::string_view body);

struct codeRow {
  std::string id;
  std::string tool;
  std::string cmd;
  std::vector<std::string> paths;
  std::string session;
  bool done = false;
};
std::vector<codeRow> codeRows(std::string_view call_id, std::string_view script);

// ---- Tool calls ----

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Target;  // one line
  int Added = 0;
  int Removed = 0;
  std::vector<std::string> Patch;  // at most 20 change lines
};

std::vector<ToolCall> toolCalls(std::string_view cwd, const responseItem& item);
ToolCall toolCall(std::string_view cwd, const responseItem& item);
ToolCall codeToolCall(std::string_view id, std::string_view cwd, const codeCall& call);

// The process session of an "item_completed" item: process_id (a number or
// a text of digits) when it is an unsigned 64-bit decimal; else "".
std::string pid(const commandItem& item);
// The keys of a changes object, or the paths of a list of changes.
std::vector<std::string> changedPaths(const commandItem& item);

}  // namespace keplo::agents::codex
