// Workflow run files: the run journal (JSONL of agent starts and outcomes),
// the run state file (status, name, summary, start time, phases) and the
// phases a run's script declares in its exported metadata object, all kept
// in one cache checked by file size and modification time.
//
// A journal is folded incrementally from the offset where the last read
// stopped (a file now shorter than that offset is folded from the start);
// journals are read up to 64 MiB, state files up to 32 MiB, scripts up to
// 512 KiB of which 64 KiB after "export const meta" are scanned. Each map is
// dropped whole when a store finds 512 entries.
//
// Thread-safety: any thread. One mutex guards the three maps: `read` holds it
// through the journal fold; `state` and `scriptPhases` hold it only for the
// lookup and the store and read files with it released. Journals and states
// are handed out as copies; script phase lists are shared and never changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/claude/summary.h"
#include "base/files.h"
#include "base/time.h"

namespace keplo::agents::claude {

enum agentState : uint8_t { agentRunning = 0, agentDone = 1, agentFailed = 2 };

struct journalAgent {
  std::string key;  // "key", or "agentId" when that is empty
  std::string id;   // "agentId"
  std::string label;
  std::string phase;
  agentState state = agentRunning;
  bool operator==(const journalAgent&) const = default;
};

// The fold of one run journal.
struct journal {
  std::vector<journalAgent> agents;  // in order of first start
  std::map<std::string, size_t, std::less<>> byKey;  // never handed out
  std::vector<std::string> phases;   // in order of first appearance
  int launches = 0;                  // "launched" lines seen

  // Folds one line's fields.
  void apply(std::string_view type, std::string_view key, std::string_view agent_id, std::string_view label,
             std::string_view phase);
};

// A declared phase of a run.
struct declaredPhase {
  std::string title;
  std::string detail;
  bool operator==(const declaredPhase&) const = default;
};

// A run state file; empty when it cannot be read or decoded.
struct runStatePhase {
  std::string title;
  std::string detail;
};
struct runState {
  std::string status;
  std::string workflowName;
  std::string summary;
  int64_t startTime = 0;  // Unix milliseconds
  std::vector<runStatePhase> phases;
};

// Folds the complete lines of a journal from offset into j; returns the new
// offset (unchanged when the file cannot be read).
int64_t foldJournal(const std::string& path, int64_t offset, journal& j);

// A decoded state file text.
runState decodeRunState(std::string_view text);

class journalCache {
 public:
  static constexpr size_t kMaxEntries = 512;

  // A copy of the journal (no key index); fi is the caller's examination of
  // the regular file.
  journal read(const std::string& path, const FileInfo& fi);
  // A copy of the run state.
  runState state(const std::string& path, const FileInfo& fi);
  // The script's declared phases (at most 64), shared read-only; none for
  // anything but a regular file.
  std::shared_ptr<const std::vector<declaredPhase>> scriptPhases(const std::string& path);

  // For tests: how many times `read` was called.
  uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  struct cachedJournal {
    int64_t size = 0;
    Time mod;
    int64_t off = 0;
    journal j;
  };
  struct cachedState {
    int64_t size = 0;
    Time mod;
    runState st;
  };
  struct cachedScript {
    int64_t size = 0;
    Time mod;
    std::shared_ptr<const std::vector<declaredPhase>> phases;
  };
  std::atomic<uint64_t> reads_{0};
  std::mutex mu_;  // guards the three maps
  std::unordered_map<std::string, cachedJournal> journals_;
  std::unordered_map<std::string, cachedState> states_;
  std::unordered_map<std::string, cachedScript> scripts_;
};

// The package's one cache of run files.
journalCache& runFiles();

// FirstLine of a text: the title or detail of a phase.
std::string phaseTitle(std::string_view text);

// The phases declared by the metadata object a script exports ("export const
// meta = { ..., phases: [...] }"), at most 64; none when there is no such
// list.
std::vector<declaredPhase> metaPhases(std::string_view script);

// Whether path lies strictly inside folder (lexically).
bool within(std::string_view folder, std::string_view path);

// The script of a run: the launch's script when it is an absolute ".js"
// regular file within the data root or the session's scripts folder, else
// the first "<name>-<run id>.js" in session_dir/workflows/scripts; "" when
// none.
std::string scriptFile(std::string_view root, std::string_view run_id, std::string_view session_dir,
                       const WorkflowLaunch& launch);

}  // namespace keplo::agents::claude
