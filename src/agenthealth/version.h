// Agent versions: the version text an agent's "--version" prints, how two
// versions compare, how a version stands against the versions an adapter
// was tested with and needs, and running the executable once per file
// (path, modification time and size) with a time limit and bounded output.
//
// Thread-safety: the free functions keep no state; VersionCache and
// LimitedBuffer each guard themselves with a lock of their own. The cache's
// lock is not held while a version runs, so two checks of one executable at
// the same time may both run it; the last to finish stores its result.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace keplo::agenthealth {

// How a version stands against another ("tested" when equal).
using VersionStatus = std::string;
inline constexpr std::string_view kVersionTested = "tested";
inline constexpr std::string_view kVersionNewerUntested = "newer_untested";
inline constexpr std::string_view kVersionOlderUnsupported = "older_unsupported";
inline constexpr std::string_view kVersionUnknown = "unknown";

// The first version text in out (at least two dot-separated numbers,
// optionally "-" and a pre-release tag), trailing dots removed; empty when
// there is none.
std::string ParseVersion(std::string_view out);

// How version a stands against b: "unknown" when either does not parse;
// missing numbers count as 0; with equal numbers, equal tags are "tested",
// a tag only on b (or differing tags) "newer_untested", a tag only on a
// "older_unsupported". Tags are never ordered against each other.
VersionStatus CompareVersion(std::string_view a, std::string_view b);

// The class of version against the adapter's minimum and tested versions: a
// version below the tested one counts as "tested" unless it is below a
// non-empty minimum.
VersionStatus ClassifyVersion(std::string_view version, std::string_view min, std::string_view tested);

// Keeps the first 4,096 bytes written to it and drops the rest, always
// reporting every byte as written.
class LimitedBuffer {
 public:
  static constexpr size_t kCap = 4096;
  // Appends what still fits; returns data.size().
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

// The result of one "--version" run.
struct VersionRun {
  std::string version;     // empty when none was found or the run did not complete
  bool completed = false;  // the run ended before the limit and before ctx ended
};

// Runs exe with the single argument "--version" and exactly env as its
// environment, standard output and error into one LimitedBuffer. At the
// limit (or when ctx ends) the whole process group is killed and its output
// waited for at most 500 ms more; such a run is not completed. The exit
// status and start errors are ignored.
VersionRun RunVersion(const Context& ctx, const std::string& exe, const std::vector<std::string>& env,
                      Duration limit);

// The version of each executable, run again only when the file's
// modification time or size changed.
class VersionCache {
 public:
  // The cached version of exe when the file (followed through links) has
  // the cached modification time and size; otherwise RunVersion, stored only
  // when the run completed. A file that cannot be looked up gives "".
  std::string get(const Context& ctx, const std::string& exe, const std::vector<std::string>& env,
                  Duration limit);

 private:
  struct cachedVersion {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    std::string version;
  };
  std::mutex mu_;  // guards by_path_
  std::map<std::string, cachedVersion, std::less<>> by_path_;
};

}  // namespace keplo::agenthealth
