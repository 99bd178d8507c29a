// The artifacts of a session: files its agent wrote, screenshots it took and
// pages it published, found in the session's transcripts.
//
// ArtifactCache keeps one incremental scan per transcript file (only appended
// complete lines are read; an unchanged file is not opened) and survives a
// restart through an attached Snapshot ("artifacts", version 1).
//
// Thread-safety and locks: one mutex per cache. Each file's scan is read under
// it, one file at a time, so parse functions and recorders run on one thread
// at a time (a parse function must not call back into the cache); Read
// gathers and sorts copies without holding it. SaveSnapshot takes it only to
// read the snapshot reference and, in its encode step, to copy the records.
// Lock order: mu_, then the snapshot's own load lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/capabilities.h"
#include "agents/filelru.h"
#include "agents/snapshot.h"
#include "base/time.h"
#include "json/record.h"

namespace keplo::agents {

// One artifact a tool call produced.
struct ArtifactHit {
  std::string CallID;  // may be empty
  std::string Kind;    // the adapter's word; the cache knows "published" and "image"
  std::string Tool;
  std::string Path;  // absolute, or empty
  std::string URL;   // of a published page
  std::string Title;
  std::string WriteKind;   // how a "Write" call wrote its file, as its result tells
  std::string SubagentID;  // empty for the session's own transcript
  Time At;
  bool Failed = false;

  friend bool operator==(const ArtifactHit&, const ArtifactHit&) = default;
};
KEPLO_RECORD(ArtifactHit, (), (CallID, Kind, Tool, Path, URL, Title, WriteKind, SubagentID, At, Failed));

// Facts that only a call's result carries.
struct ArtifactResult {
  std::string CallID;
  bool IsError = false;
  std::string WriteKind;
  std::string URL;
  std::string Title;
  std::string Path;
};

// One transcript file of a session.
struct ArtifactFileRef {
  std::string Path;
  std::string SubagentID;
};

}  // namespace keplo::agents

namespace keplo::agents::audit {

using ArtifactParse = std::function<void(std::string_view line, ArtifactRecorder& rec)>;

inline constexpr size_t kArtifactHits = 200;            // per transcript, and per list
inline constexpr size_t kArtifactPending = 4096;        // calls waiting for their result
inline constexpr int kArtifactFiles = 1024;             // files held
inline constexpr int64_t kArtifactBudget = 16 << 20;    // bytes of estimated cost
inline constexpr size_t kArtifactSnapshotFiles = 256;   // files in the snapshot
inline constexpr size_t kArtifactReadBuffer = 64 << 10;

struct artifactScan;

class ArtifactCache {
 public:
  ArtifactCache();
  ~ArtifactCache();
  ArtifactCache(const ArtifactCache&) = delete;
  ArtifactCache& operator=(const ArtifactCache&) = delete;

  // The artifacts of the files, newest first, at most 200; each hit carries
  // its file reference's subagent id. Never fails: files that cannot be read
  // add nothing.
  std::vector<ArtifactHit> Read(const std::vector<ArtifactFileRef>& files, const ArtifactParse& parse);
  // Drops every file scan; returns how many files were held.
  size_t Reset();
  // Attaches the snapshot the cache is saved in and loaded from.
  void PersistIn(std::shared_ptr<Snapshot> snapshot);
  // Writes the cache into its snapshot when it changed; false (and no error)
  // when nothing was written or no snapshot is attached.
  Result<bool> SaveSnapshot();

 private:
  std::vector<ArtifactHit> fileHits(const ArtifactFileRef& file, const ArtifactParse& parse);
  Error encode(SnapshotEncoder& enc);
  Error decode(SnapshotDecoder& dec);

  std::mutex mu_;                                // guards everything below
  fileLRU<std::shared_ptr<artifactScan>> lru_;  // transcript path -> scan
  std::shared_ptr<Snapshot> snapshot_;           // none until PersistIn
};

}  // namespace keplo::agents::audit
