// The word index of one project: the identifier-like words of its text files
// counted in the background and the most frequent kept ranked, so the editor
// can complete a word with words used elsewhere in the project.
//
// A build lists the project's files (git ls-files, else a walk) and reads them
// on four readers within a byte budget; snapshots appear every 5,000 files and
// at the end. Reported changes are recounted after a quiet period; an empty
// path rebuilds while the old snapshot keeps answering.
//
// Thread-safety: every method may be called from any thread. Query reads an
// immutable snapshot without locking; mu_ guards the tables, and only the
// build's own task and the applying of a refresh touch them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "filenames/index.h"
#include "filenames/listing.h"

namespace keplo::filenames {

struct WordOptions {
  int TopN = 0;          // ranked words kept; 20,000 when 0 or less
  int MaxFiles = 0;      // files read by a build; 50,000
  int64_t MaxBytes = 0;  // byte budget of a build; 256 MiB
  int MaxDistinct = 0;   // distinct words ever recorded; 500,000
  Duration Debounce{0};  // quiet time before changes are handled; 500 ms
  int64_t MaxFileSize = 0;  // larger files are skipped; 1 MiB
};

struct WordStats {
  std::string State = "building";  // "building" or "ready"
  int Files = 0;
  bool Truncated = false;
};

// A file's words and their counts: tokens of ASCII letters, digits, "_" and
// "$" and of non-ASCII letters and digits, 3 to 64 bytes, not starting with
// an ASCII digit.
std::unordered_map<std::string, uint32_t> CountWords(std::string_view data);

class WordIndex {
 public:
  // clock outlives the index. Nothing runs before Start.
  WordIndex(Lister lister, const Clock* clock, std::string root, WordOptions opt);
  ~WordIndex();
  WordIndex(const WordIndex&) = delete;
  WordIndex& operator=(const WordIndex&) = delete;

  // Starts a build unless one is running or the index is stopped.
  void Start(const Context& ctx);
  // The running or last build's signal (null before the first start).
  std::shared_ptr<NameDone> Done();
  // Stops for good: cancels the build and the pending flush and waits for
  // the build. The last snapshot stays readable.
  void Stop();
  // The n most frequent words whose lower-case form starts with the
  // lower-cased prefix, leaving out a word equal to the prefix as typed.
  std::pair<std::vector<std::string>, WordStats> Query(std::string_view prefix, int n) const;
  // One changed path relative to the root; "" means anything may have changed.
  void Changed(const std::string& rel);

 private:
  struct ranked {
    std::string word, lower;
  };
  struct snapshot {
    std::vector<ranked> words;
    WordStats stats;
  };
  struct wordCount {
    uint32_t id, n;
  };

  void startLocked(const Context& parent);
  void build(Context ctx, std::shared_ptr<NameDone> done);
  void setFileLocked(const std::string& rel, const std::unordered_map<std::string, uint32_t>& counts);
  void removeLocked(const std::string& rel);
  void publishLocked(const char* state);
  void armLocked();
  void flush();
  void refresh(std::vector<std::string> paths);
  // The file's words and size; nothing when it cannot be read as text.
  std::optional<std::pair<std::unordered_map<std::string, uint32_t>, int64_t>> readFile(
      const std::string& realRoot, const std::string& rel) const;
  std::vector<std::string> list(const Context& ctx, const std::string& realRoot, bool& failed) const;

  Lister lister_;
  const Clock* clock_;
  std::string root_;
  WordOptions opt_;
  std::shared_ptr<const snapshot> snap_;  // read and replaced with std::atomic_load/store

  std::mutex mu_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> words_;
  std::vector<int64_t> counts_;
  std::map<std::string, std::vector<wordCount>> perFile_;
  bool truncated_ = false, building_ = false, stopped_ = false, rebuild_ = false, timerArmed_ = false;
  std::set<std::string> dirty_;
  Timer timer_;
  CancelFunc cancel_;
  std::shared_ptr<NameDone> done_;
  std::thread worker_;  // the running or last build
  int flushing_ = 0;    // flushes under way (Stop waits for them)
  std::condition_variable flushed_;
};

}  // namespace keplo::filenames
