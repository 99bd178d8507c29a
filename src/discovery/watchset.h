// The discovery watch set: watches the agents' stores and turns each change
// into the key of the agent state to rescan.
//
// On Linux folders are watched one by one (inotify has no recursive stream):
// every folder above the deepest level of a layout folder, the most recently
// modified deepest folders up to a cap, and the layout's single files. The
// logic of a recursive native stream (its roots and how its events map to
// keys) is kept as pure functions, so that such a stream can plug in.
//
// Not thread-safe: every operation runs on the discovery loop's task. The
// known-file test may take discovery's own lock briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "discovery/layout.h"
#include "fswatch/fswatch.h"

namespace keplo::discovery {

// One agent state as the watch set sees it: its key (the agent id, or for an
// extra account the agent id, "@" and the account folder), whether it is
// watched, and its layout.
struct WatchedState {
  std::string key;
  bool watched = false;
  Layout layout;
};

// One watched path: the key it belongs to, how many folder levels below it
// are watched (0 for files and the deepest folders) and whether it is a file.
struct watchEntry {
  std::string agent;
  int depth = 0;
  bool file = false;
  friend bool operator==(const watchEntry&, const watchEntry&) = default;
};

// A folder a recursive native stream covers for a key: the layout folder,
// the same with its links resolved, and the layout depth.
struct nativeRoot {
  std::string agent;
  std::string path;
  std::string real;
  int depth = 0;
};

// Whether a path is the transcript of a session discovery already applied.
using KnownFunc = std::function<bool(std::string_view path)>;

// Native stream flags: events dropped or the root changed; item changes.
inline constexpr uint32_t kNativeRescanAll = 0x27;
inline constexpr uint32_t kNativeItem = 0x1b00;
inline constexpr uint32_t kNativeRemovedOrRenamed = 0xa00;

// The native roots of a state: each layout folder that exists, is a folder
// and whose links resolve.
std::vector<nativeRoot> nativeRootsOf(const WatchedState& s);

// The keys a native stream event asks to rescan (see the .cpp).
std::vector<std::string> handleNative(const std::map<std::string, std::vector<nativeRoot>>& roots,
                                      std::string_view path, uint32_t flags, const KnownFunc& known);

class WatchSet {
 public:
  // Makes the directory watcher with make (none: inotify) reporting to h;
  // when that fails logs "discovery: no file watcher, periodic rescan only: %v"
  // and watches nothing.
  WatchSet(LogFunc logf, const fswatch::Factory& make, fswatch::Handlers h);
  ~WatchSet();
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  // Closes the watcher.
  void close();
  // Brings the state's watches in line with its layout: folders above the
  // deepest level, the newest deepest folders up to cap, and its files.
  void sync(const WatchedState& s, size_t cap);
  // Applies a wanted table for a key: its unwanted paths are dropped, new
  // ones added; a path already watched keeps its entry.
  void syncSet(const std::string& key, const std::map<std::string, watchEntry>& want);
  // Watches the state's layout files that now exist and are not watched yet.
  void syncFiles(const WatchedState& s);
  // The key a directory-watcher event asks to rescan, if any.
  std::optional<std::string> handle(const fswatch::Event& ev, const KnownFunc& known);

  bool hasWatcher() const { return w_ != nullptr; }
  // Every watched path with its entry.
  const std::map<std::string, watchEntry>& paths() const { return paths_; }

 private:
  void add(const std::string& path, const std::string& key, int depth, bool file);
  void addTree(const std::string& folder, int depth, const std::string& key);

  LogFunc logf_;
  std::unique_ptr<fswatch::Watcher> w_;
  std::map<std::string, watchEntry> paths_;
};

}  // namespace keplo::discovery
