// The memory tools' own stores, read for a session's memory view: the
// claude-mem, Engram and Codex memories SQLite databases (only ever read,
// never written: claude-mem in place, read-only; Engram and Codex memories
// through private copies in the session's scratch folder) and Basic Memory's
// Markdown notes.
//
// Thread-safety: no state; any thread may call any function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory/types.h"

namespace keplo::memory {

// The records of the claude-mem database at path for a Claude Code session.
Result<StoreResult> ReadClaudeMem(std::string_view path, std::string_view session_id, int limit);
Result<Item> ReadClaudeMemItem(std::string_view path, std::string_view session_id, std::string_view kind,
                               std::string_view id);

StoreAnswer claudeMemStore(const Session& s, int limit);
Result<Item> claudeMemItem(const Session& s, std::string_view kind, std::string_view id);
StoreAnswer engramStore(const Session& s, int limit);
Result<Item> engramItem(const Session& s, std::string_view kind, std::string_view id);
StoreAnswer codexMemoryStore(const Session& s, int limit);
Result<Item> codexMemoryItem(const Session& s, std::string_view kind, std::string_view id);
StoreAnswer basicMemoryStore(const Session& s, int limit);
Result<Item> basicMemoryItem(const Session& s, std::string_view kind, std::string_view id);

// Internals, exposed for tests.

// Seconds (below 1e11) or milliseconds since 1970; <= 0 gives the zero time.
Time epochMS(int64_t n);
// "2006-01-02 15:04:05", RFC 3339, or "2006-01-02T15:04:05" (fractions
// allowed; no zone means UTC); anything else gives the zero time.
Time sqliteTime(std::string_view text);
// A JSON list of strings (trimmed, blanks dropped), or the text as one entry.
std::vector<std::string> jsonList(std::string_view text);
// Appends a "## heading" section listing entries; nothing for none.
void section(std::string& out, std::string_view heading, const std::vector<std::string>& entries);

// The text of a memory file, at most max bytes cut at a character boundary
// (cut reports it); links and non-regular files give ErrNotFound.
struct FileText {
  std::string text;
  bool cut = false;
};
Result<FileText> ReadFileText(std::string_view path, size_t max);

}  // namespace keplo::memory
