// The Claude Code sources of the tool audit and of the artifact list: the
// files of a session to scan (its transcript, then up to 100 agent
// transcripts) and stateless line parsers that report tool calls and their
// results to a recorder (agents/audit does the scanning and caching).
//
// Both parsers test a line's raw bytes before decoding it: the audit parser
// decodes only lines naming a tool call or a tool result; the artifact parser
// decodes call lines only when they name one of its tools, and result lines
// only when the recorder still waits for one of the ids they carry.
//
// Thread-safety: the parsers hold only values fixed when they were made (the
// session's folder and the home folder) and may run on any thread at once,
// each scan with its own recorder.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agents/audit/artifacts.h"
#include "agents/capabilities.h"
#include "agents/toolcall.h"
#include "base/time.h"
#include "json/record.h"

namespace keplo::agents::claude {

// A transcript line as the audit and tool-call readers decode it.
struct auditMessage {
  json::RawJson content;
};
KEPLO_RECORD(auditMessage, (), (content));
struct auditLine {
  std::string type;
  std::string timestamp;
  std::optional<auditMessage> message;
};
KEPLO_RECORD(auditLine, (), (type, timestamp, message));

// One element of a content list.
struct auditBlock {
  std::string type;
  std::string id;
  std::string name;
  json::RawJson input;
  std::string tool_use_id;
  bool is_error = false;
};
KEPLO_RECORD(auditBlock, (), (type, id, name, input, tool_use_id, is_error));

// Decodes a line and its content list when the line's content is a list
// (first byte "["); nullopt otherwise.
struct auditDecoded {
  auditLine line;
  json::List<auditBlock> blocks;
};
std::optional<auditDecoded> decodeAuditLine(std::string_view line);

// Calls fn with each id of a "tool_use_id" member found in the raw line (1 to
// 200 characters, no double quote or backslash), in order, until fn returns
// true; returns whether it did.
bool anyResultID(std::string_view line, const std::function<bool(std::string_view id)>& fn);

// The input's members whose values are strings not blank after trimming, as
// they stand; nullopt for an input that is empty, does not begin with "{" or
// is not a JSON object.
std::optional<std::map<std::string, std::string, std::less<>>> inputStrings(std::string_view input);

// A skill's name as a call wrote it: trimmed, one leading "/" removed; empty
// unless 1 to 128 bytes without blanks, tabs, line feeds, "/" or "\".
std::string skillName(std::string_view text);

// The AuditCall of one tool_use block.
AuditCall auditCall(std::string_view cwd, std::string_view home, Time at, const auditBlock& b);

// The audit parser of one session.
std::function<void(std::string_view line, AuditRecorder& rec)> auditParser(std::string cwd, std::string home);

// The short name of an MCP screenshot tool ("take_screenshot" or
// "browser_take_screenshot") the name ends in; empty for any other name.
std::string screenshotTool(std::string_view name);

// The screenshot file a tool result's content names ("[Image: source: …]" or
// a "[Screenshot …](…)" link), resolved; empty when none.
std::string shotPath(std::string_view content, std::string_view cwd, std::string_view home);

// The hits of one assistant line, and the results of one user line.
void artifactCalls(std::string_view line, ArtifactRecorder& rec, std::string_view cwd, std::string_view home);
void artifactResults(std::string_view line, ArtifactRecorder& rec, std::string_view cwd, std::string_view home);

// The artifact parser of one session.
std::function<void(std::string_view line, ArtifactRecorder& rec)> artifactParser(std::string cwd, std::string home);

}  // namespace keplo::agents::claude
