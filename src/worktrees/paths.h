// Path comparison of the worktree layer, shared by everything that relates
// two folders (the store, discovery, the session service, the hub): slash
// direction and trailing slashes are ignored, and nothing else.
//
// Linux file systems are case-sensitive, so two paths are the same only when
// their normalised texts are equal byte for byte. That holds also for texts in
// the drive-letter ("C:/x") and network ("//server/x") forms, which other
// systems compare without regard to case: on Linux such texts name ordinary
// (relative or rooted) folders whose case matters.
//
// KindOf names the tool that made a linked worktree from its folder, and
// MainRepoGuess the checkout a Claude Code worktree belongs to.
//
// All functions are pure and thread-safe; none touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace keplo::worktrees {

// Who made a linked worktree (the Kind of a Link).
inline constexpr std::string_view kKindSubagent = "subagent";  // a Claude Code subagent's worktree
inline constexpr std::string_view kKindClaude = "claude";
inline constexpr std::string_view kKindCursor = "cursor";
inline constexpr std::string_view kKindGrok = "grok";
inline constexpr std::string_view kKindOther = "other";

// The comparison form of a path: every backslash becomes "/", then trailing
// "/" are dropped while the text is longer than one character, except that a
// drive root ("C:/") keeps its slash. "" stays "", "/" stays "/".
std::string NormPath(std::string_view path);

// Returns true iff both paths name the same place: their NormPath texts are
// equal.
bool SamePath(std::string_view a, std::string_view b);

// The path with symbolic links resolved (realpath); the path as given when
// that fails.
std::string ResolvedPath(std::string_view path);
// Whether two folders are the same after resolving symbolic links where
// possible and NormPath.
bool SameRepoPath(std::string_view a, std::string_view b);

// Returns true iff path is root itself or lies below it. An empty root holds
// nothing. "/a" is not under "/ab", and every rooted path is under "/".
bool UnderPath(std::string_view path, std::string_view root);

// The kind of a linked worktree from its top folder and the text of its lock
// file (the lock reason, empty when not locked).
std::string KindOf(std::string_view folder, std::string_view lock_reason);

// The main checkout a Claude Code worktree folder belongs to: the NormPath of
// folder up to its last "/.claude/worktrees/"; empty when there is none (or
// it starts the path).
std::string MainRepoGuess(std::string_view folder);

}  // namespace keplo::worktrees
