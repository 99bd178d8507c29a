// The context parser: a session's transcript lines, fed one by one in file
// order, turned into the shared ContextFacts record (context use per turn,
// compactions and clears, tool-result sizes per tool and per file read,
// memory files, announced MCP tools, todos, prompts, the latest reply, failed
// commands and test runs); and the two slash commands that compact or clear
// a session's context.
//
// Sizes are estimated from byte counts (ceil(n/4) tokens; an image block in a
// tool result 1,600), so no text is tokenised. Lines of subagents
// ("isSidechain") never count.
//
// Thread-safety: a contextParser belongs to one caller at a time (the
// context tracker serialises Line and Facts under its own lock). The parser
// keeps only its own state; the adapter holds nothing shared for it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/capabilities.h"
#include "agents/contextfacts.h"

namespace keplo::agents::claude {

// What the parser remembers of a tool call until its result arrives.
struct ctxCall {
  std::string name;
  std::string label;     // at most 160 bytes and "…"
  std::string readPath;  // "Read" and "NotebookRead"
  std::string command;   // "Bash"
};

class contextParser : public agents::ContextParser {
 public:
  // Pending calls remembered before the oldest goes.
  static constexpr size_t kMaxCalls = 4096;

  contextParser();

  // The facts so far, with MemoryFiles and the MCP tool figures brought up to
  // date. A copy: the caller may keep it while more lines arrive.
  ContextFacts Facts() const override;
  // One complete transcript line without its line end; the number is unused.
  void Line(int64_t number, std::string_view line) override;

  // For tests: pending calls held.
  size_t pendingCalls() const { return calls_.size(); }

 private:
  friend struct contextParserAccess;

  ContextFacts f_;
  std::unordered_map<std::string, ctxCall> calls_;
  std::deque<std::string> order_;
  std::string lastID_;
  std::set<std::string, std::less<>> mcp_;
  std::map<std::string, int64_t, std::less<>> memory_;
};

// The estimate of a text of n bytes: ceil(n/4) tokens.
inline int64_t tokenEstimate(size_t n) { return static_cast<int64_t>((n + 3) / 4); }

// The lines of a text, trimmed, without the empty ones, joined with "; ".
std::string oneLine(std::string_view text);

// "/compact", or "/compact " and oneLine of the instructions when not empty.
std::string compactCommand(std::string_view instructions);

}  // namespace keplo::agents::claude
