// Cached folder listings for the readers of subagent and workflow files.
//
// listDirStamped answers a listing from memory while the folder's own
// modification time and size are unchanged, and hands back that stamp so a
// caller can tell whether results it derived from the listing still hold.
// The cache is keyed by the path exactly as given and holds at most 2048
// folders; storing one more first drops every listing at once.
//
// On ext4 adding an entry does not change a folder's size, so the stamp rests
// on the modification time, whose granularity is the file system's.
//
// Thread-safety: any thread. One mutex guards the map and is held only for a
// lookup, a removal or a store; folders are read and sorted outside it, so two
// callers may read one changed folder at once and the later store wins. A
// stored list is never changed afterwards and is shared with the callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"

namespace keplo::agents::claude {

// One entry of a listing.
struct dirEnt {
  std::string name;
  bool dir = false;  // a folder itself (a link to a folder is not)
};

// A folder's modification time and size when it was listed; zero when the
// folder could not be read.
struct dirStamp {
  Time mod;
  int64_t size = 0;

  bool zero() const { return mod.IsZero() && size == 0; }
  bool operator==(const dirStamp&) const = default;
};

// A listing: the entries in ascending byte order of their names, shared
// read-only with the cache, and the folder's stamp.
struct dirListingResult {
  std::shared_ptr<const std::vector<dirEnt>> entries;  // never null
  dirStamp stamp;
};

// The folder's entries and stamp. A missing folder, a path that is no folder
// or a folder that cannot be read gives no entries and a zero stamp.
dirListingResult listDirStamped(const std::string& path);

// Empties the listing cache; returns how many listings it held.
int releaseDirListingCache();

// For tests: how many listings the cache holds.
size_t dirListingCount();

}  // namespace keplo::agents::claude
