// The transcript context tracker: turns each session's transcript files into
// its context facts without reading whole transcripts again and again. Per
// session it keeps one reading position per file and the agent's context
// parser; every request reads only the bytes the files gained since the last
// one, feeds each new line to the parser and hands the parser's facts to the
// caller. At most 64 sessions are kept (least recently used go first); with a
// snapshot attached, reading positions and parser states survive a restart.
//
// Limits: files read whole are parsed up to 1 MiB (a larger one is noted and
// not read until it changes); reads go in 256 KiB chunks; an unterminated
// line is given up beyond 32 MiB and dropped up to its newline.
//
// Thread-safety: one mutex guards everything. With holds it while it reads
// files and while the caller's function runs: that function must not call
// the tracker again, and the facts it is handed must not escape it (copy
// what is kept). SaveSnapshot collects its records under the lock and
// writes after releasing it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/capabilities.h"
#include "agents/contextfacts.h"
#include "agents/snapshot.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace keplo::ctxecon {

inline constexpr size_t kTrackedSessions = 64;
inline constexpr int64_t kWholeFileLimit = 1 << 20;
inline constexpr int64_t kReadChunk = 256 << 10;
inline constexpr size_t kHeadBytes = 512;
inline constexpr size_t kLineLimit = 32 << 20;
// The name and layout version of the tracker's snapshot.
inline constexpr std::string_view kSnapshotName = "context";
inline constexpr int kSnapshotVersion = 1;

class Tracker {
 public:
  using FactsFunc = std::function<void(const agents::ContextFacts&)>;

  // clock null: the real clock.
  explicit Tracker(std::shared_ptr<const Clock> clock = nullptr);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Brings the session's reading up to date and runs fn with its facts under
  // the lock; false (fn not run) when the source names no files.
  bool With(std::string_view id, const std::shared_ptr<const agents::ContextSource>& src,
            const agents::KnownSession& known, const FactsFunc& fn);
  // Drops the session's state.
  void Forget(std::string_view id);
  // Attaches the snapshot that keeps state across restarts (may be null).
  void PersistIn(agents::Snapshot* snap);
  // Writes the snapshot when it changed: (false, none) without one.
  Result<bool> SaveSnapshot();

  // The number of sessions held (for tests).
  size_t size();

 private:
  struct cursor {
    std::string path;
    bool whole = false;
    int64_t off = 0;
    int64_t size = 0;   // -1 after a restore: the next read always opens the file
    int64_t mod = INT64_MIN;  // modification time in ns
    std::string head;
    std::string partial;
    bool skip = false;

    bool read(int64_t pos, agents::ContextParser& parser);
    void feed(int64_t pos, std::string_view chunk, agents::ContextParser& parser);
  };
  struct tracked {
    std::vector<cursor> files;
    std::unique_ptr<agents::ContextParser> parser;
    std::shared_ptr<const agents::ContextSource> src;
    Time used;
  };
  struct fileRecord {
    std::string path;
    bool whole = false;
    int64_t off = 0;
    std::string head;
  };
  struct record {
    std::string id;
    std::vector<fileRecord> files;
    std::string state;
  };

  tracked newTracked(const std::shared_ptr<const agents::ContextSource>& src, const std::vector<agents::ContextFile>& files,
                     const agents::KnownSession& known);
  void evictLocked(const std::string& keep);
  std::unique_ptr<tracked> restore(const std::string& id, const std::shared_ptr<const agents::ContextSource>& src,
                                   const std::vector<agents::ContextFile>& files, const agents::KnownSession& known);
  void loadSnapshot();
  static std::optional<record> recordOf(const std::string& id, const tracked& t);
  static Error encode(agents::SnapshotEncoder& enc, const std::vector<record>& records);
  Error decode(agents::SnapshotDecoder& dec);

  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  std::map<std::string, tracked, std::less<>> m_;
  agents::Snapshot* snap_ = nullptr;
  std::map<std::string, record, std::less<>> kept_;
};

}  // namespace keplo::ctxecon
