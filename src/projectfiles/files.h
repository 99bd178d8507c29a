// The project file service: one folder listed at a time, files read for the
// editor (size limit, binary test, language, content hash) and written back
// only when they still hold what was read, and a recursive watch of the
// project tree that reports changed paths in debounced batches.
//
// Every path is relative to a project root ("/"-separated, "" for the root)
// and is confined to the root's real folder: it is cleaned and resolved
// first (confine.cpp), and then the disk is touched only through a handle on
// the real root (RootedDir) that opens everything with Linux openat2 and
// RESOLVE_BENEATH, so a link swapped in after the check cannot lead out. A
// link that leaves the project is listed and read read-only, never written.
//
// git is the package's one outside program ("check-ignore" for listings and
// the watcher), run with configuration overrides that keep a cloned
// repository's configuration from starting programs, and a scrubbed
// environment.
//
// Thread-safety: the Service is immutable after construction; every call
// opens and closes its own handles, so it may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "fswatch/fswatch.h"

namespace keplo::projectfiles {

// Error values, compared by identity through wrapping.
extern const Error ErrOutsideRoot;      // "files: path is outside the project root"
extern const Error ErrNotDir;           // "files: not a directory"
extern const Error ErrNotRegular;       // "files: not a regular file"
extern const Error ErrContentTooLarge;  // "files: content exceeds the size limit"
extern const Error ErrChanged;          // "files: file changed on disk"

// One entry of a folder listing.
struct FileEntry {
  std::string name;
  std::string path;  // the folder's cleaned path, "/", the name
  bool dir = false;  // a link to a folder counts as a folder
  int64_t size = 0;  // 0 for folders
  bool ignored = false;
  bool changed = false;  // in the changed set; a folder holds such a file
  bool outside = false;  // a link whose target lies outside the project
  bool readOnly = false;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One file as read or written.
struct FileContent {
  std::string path;                // the cleaned relative path asked for
  std::optional<std::string> text;  // null when binary or too large
  bool binary = false;
  bool tooLarge = false;
  std::string hash;  // SHA-256, lower-case hex; empty when too large
  std::string language;
  bool readOnly = false;    // read through a link leading outside
  std::string linkTarget;  // that link's resolved target
};

// The editor language of a file from its name (only the last element is
// used) and, when given, its "#!" first line; "plaintext" when nothing
// matches.
std::string DetectLanguage(std::string_view path, std::optional<std::string_view> content = std::nullopt);

// The path's first ".git" element is its last (".git", "pkg/.git").
bool GitEntry(std::string_view rel);
// Some element of the path is ".git".
bool InGitDir(std::string_view rel);

// The environment of a git run: the list without the variables that would
// point git elsewhere or change its output, then GIT_OPTIONAL_LOCKS=0,
// LC_ALL=C and GIT_TERMINAL_PROMPT=0.
std::vector<std::string> GitEnv(const std::vector<std::string>& env);
// The configuration overrides that start every git command line here.
const std::vector<std::string>& GitConfigArgs();

// ---- Confinement (confine.cpp)

// The cleaned relative path ("" for the root); ErrOutsideRoot for a path
// with a backslash, colon or NUL, a leading "/" or any ".." element.
Result<std::string> CleanRel(std::string_view rel);
// The path relative to root ("." for root itself) when it lies inside; both
// absolute and clean.
std::optional<std::string> Within(std::string_view root, std::string_view p);
// The root absolute with its links resolved.
Result<std::string> ProjectRealRoot(std::string_view root);
// The path with every link resolved; with missing_tail, names that do not
// exist yet are kept after the deepest existing folder. A dangling link is
// ErrOutsideRoot ": dangling symbolic link".
Result<std::string> EvalExisting(std::string_view abs, bool missing_tail);

struct Resolved {
  std::string realRoot;
  std::string rel;          // cleaned, as the caller named it
  std::string abs;          // links resolved
  std::string resolvedRel;  // abs relative to realRoot; "." for the root
};
Result<Resolved> Resolve(std::string_view root, std::string_view rel, bool missing_tail);

// The outside target of a path through a link that leaves the project.
struct Linked {
  std::string target;
  std::string rel;
  bool found = false;
};
Result<Linked> ResolveLinked(std::string_view root, std::string_view rel);

// A refusal of the rooted handle (a path or link leading out: EXDEV) becomes
// ErrOutsideRoot wrapped together with it; anything else passes unchanged.
Error ConfinedErr(const Error& err);

// A handle on a folder through which every open stays beneath it: links
// inside are followed, escapes fail with EXDEV. Fails loudly when the
// kernel has no openat2.
class RootedDir {
 public:
  static Result<RootedDir> Open(std::string_view dir);
  // openat2 of rel ("." for the folder itself) beneath the folder.
  Result<UniqueFd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
  // The information of rel, links inside followed.
  Result<FileInfo> Stat(std::string_view rel) const;
  // Makes rel and its missing parents with mode.
  Error MkdirAll(std::string_view rel, mode_t mode) const;
  Error Rename(std::string_view from, std::string_view to) const;
  Error Remove(std::string_view rel) const;
  int fd() const { return fd_.get(); }

 private:
  explicit RootedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  // The parent folder of rel opened beneath the root and rel's last name.
  Result<std::pair<UniqueFd, std::string>> parentOf(std::string_view rel) const;
  UniqueFd fd_;
};

// Opens a regular file read-only and non-blocking, checked before and after
// the open; ErrNotRegular for anything else.
Result<std::pair<UniqueFd, FileInfo>> OpenRegular(const RootedDir& dir, std::string_view rel);
// SHA-256 in lower-case hex.
std::string HashBytes(std::string_view data);
// A zero byte among the first 8,192 bytes, or invalid UTF-8 anywhere.
bool IsBinary(std::string_view data);

// ---- The service

struct Options {
  std::string gitPath;                         // empty: git is never run, nothing is ignored
  std::optional<std::vector<std::string>> env;  // git's base environment; nullopt: this process's
  std::shared_ptr<const Clock> clock;          // null: the real clock
  int64_t maxFileBytes = 1 << 20;
  Duration debounce = std::chrono::milliseconds(200);
  int maxWatchDirs = 4096;  // <= 0: no cap
  Duration gitTimeout = std::chrono::seconds(5);
  fswatch::Factory watcher;  // empty: inotify
};

class Service {
 public:
  explicit Service(Options o = {});

  // One folder's entries: folders first, then by lower-cased name, ties by
  // bytes; ".git" left out; ignored ones only with include_ignored; changed
  // from the changed set (relative file paths).
  Result<std::vector<FileEntry>> ListDir(const Context& ctx, std::string_view root, std::string_view rel,
                                         bool include_ignored, const std::set<std::string>& changed) const;
  Result<FileContent> ReadFile(const Context& ctx, std::string_view root, std::string_view rel) const;
  // An empty hash creates a new file (ErrChanged when one exists); otherwise
  // the file must still have that hash (case ignored).
  Result<FileContent> WriteFile(const Context& ctx, std::string_view root, std::string_view rel,
                                std::string_view text, std::string_view hash) const;
  // The paths (relative to dir) git ignores in dir; empty without git, outside
  // a repository or after the time limit; an error only when ctx ended.
  Result<std::set<std::string>> CheckIgnore(const Context& ctx, std::string_view dir,
                                            const std::vector<std::string>& rel) const;

  // Watches the project's tree and calls fn with each changed path relative
  // to the real root, in sorted batches one debounce after the first change;
  // "" after lost events. The stop function may be called any number of
  // times from any thread (never from fn); after it returns fn is not
  // called.
  Result<std::function<void()>> Watch(const Context& ctx, std::string_view root,
                                      std::function<void(std::string_view rel)> fn) const;

  const Options& options() const { return o_; }

 private:
  Result<FileContent> readOpened(int fd, const FileInfo& info, const std::string& rel) const;
  FileContent content(const std::string& rel, std::string data) const;
  Options o_;
};

}  // namespace keplo::projectfiles
