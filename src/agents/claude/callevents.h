// The Claude Code side of the memory subsystem's call scan: which tool calls,
// tool results and hook-added contexts a transcript line yields. The scan
// (outside the adapter) reads the files incrementally and hands each complete
// line with its CallRecorder to toolCallParser.
//
// Byte tests on the raw line pick at most one branch: call lines are decoded
// only when they mention an MCP tool, the Skill tool or a "/memory/" path;
// result lines only when the recorder waits for one of the ids they carry.
//
// Thread-safety: stateless functions; any thread.
#pragma once

#include <string_view>

#include "agents/capabilities.h"

namespace keplo::agents::claude {

// Reports the events of one complete transcript line.
void toolCallParser(std::string_view line, CallRecorder& rec);

// The three branches: every tool call of an assistant line; the results of a
// user line that the recorder waits for; the context a hook added.
void toolCalls(std::string_view line, CallRecorder& rec);
void toolResults(std::string_view line, CallRecorder& rec);
void hookContext(std::string_view line, CallRecorder& rec);

}  // namespace keplo::agents::claude
