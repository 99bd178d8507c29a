// Which tool calls of a transcript were memory operations: of which
// provider, reading or writing, and one short line about what they were
// about.
//
// Thread-safety: a Classifier never changes after it is made, so any number
// of threads may classify with one at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agents/records.h"
#include "memory/types.h"

namespace keplo::memory {

class Classifier {
 public:
  // extra maps configured MCP server names to provider ids (from Detect);
  // pairs naming no known provider are ignored.
  Classifier(std::string agent, std::string_view claude_dir, const std::map<std::string, std::string>& extra);

  // Identifies the configuration: equal keys classify alike.
  const std::string& Key() const { return key_; }
  const std::string& Agent() const { return agent_; }
  const std::string& claudeDir() const { return claude_dir_; }

  // The memory operation of one event, or nothing.
  std::optional<Hit> Classify(const agents::CallEvent& ev) const;

 private:
  struct MCPParts {
    std::string server, tool;
  };
  std::optional<MCPParts> mcpName(const agents::CallEvent& ev) const;
  const struct Provider* serverProvider(std::string_view server) const;

  std::string agent_;
  std::map<std::string, std::string> aliases_;  // normalised server -> provider id
  std::string claude_dir_;
  std::string key_;
};

// The registry's native classifiers (the hit's Provider left empty).
std::optional<Hit> autoMemoryCall(const Classifier& c, const agents::CallEvent& ev);
std::optional<Hit> codexMemoryCall(const Classifier& c, const agents::CallEvent& ev);

// The memory file a Read/Edit/Write call touches inside claudeDir/projects/
// <project>/memory, or empty.
std::string autoMemoryFile(std::string_view claude_dir, std::string_view input);

// One line about what a call's JSON arguments are about; empty when none.
std::string Target(std::string_view input);
// The text of one JSON value (strings: first line; numbers: plain decimal;
// lists: up to eight texts and "…"); empty for anything else.
std::string valueText(std::string_view raw);
// Trimmed; cut before the first line break with " …" when more follows.
std::string firstLine(std::string_view s);
// Trimmed; more than 120 code points become the first 119 and "…".
std::string clip(std::string_view s);
// The hook event word of an injected context's name.
std::string hookWord(std::string_view name);
// The fixed title of an injected context.
std::string contextTitle(std::string_view name);

}  // namespace keplo::memory
