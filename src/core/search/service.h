// The project searches: the file-name index kept per project whose index is
// switched on (started, fed with changed paths, reported to the page as
// "fileindex:status", stopped), the search of files by name over several
// projects, and the search in file contents through ripgrep with its
// registry of running requests that the page may cancel.
//
// The service reaches the rest of the hub only through Neighbours, which the
// hub fills at construction; it includes no hub header.
//
// Thread-safety: every method may be called from any thread. namesMu_ guards
// the map of indexes and is never held while an index builds, searches or
// stops, nor while an event is emitted. Project searches run on their own
// threads, at most 4 at a time per request, each writing its own slot.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/event.h"
#include "core/contract/search.h"
#include "filenames/index.h"
#include "store/store.h"
#include "textsearch/textsearch.h"

namespace keplo::core::search {

// The paths of rel (relative to folder) that git ignores.
using IgnoredFunc =
    std::function<std::set<std::string>(const Context& ctx, const std::string& folder, const std::vector<std::string>& rel)>;

struct Neighbours {
  store::Store* store = nullptr;  // the database; outlives the service
  Context ctx;                    // the hub's context: searches and builds run under it
  LogFunc log;
  const Clock* clock = nullptr;   // the indexes' quiet time and progress throttle
  // How listings run git (read on every use: the hub sets git up after
  // making the service).
  std::function<filenames::Lister()> lister;
  // The stored project, or the coded not_found "project %q".
  std::function<Result<store::Project>(const Context& ctx, std::string_view id)> project;
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // The hub's mapping of errors to page errors (mapErr).
  std::function<Error(const Error&)> pageError;
  // Starts the project's tree watch (once per project), which calls changed
  // with every path below the project folder that changed.
  std::function<void(const std::string& projectId, const std::string& folder,
                     std::function<void(std::string_view rel)> changed)>
      watch;
  IgnoredFunc ignored;                          // the git ignore check of text search
  std::function<Result<std::string>()> locateRipgrep;  // textsearch::Locate when empty
  Duration textDeadline{0};                     // one text request's time limit; 10 s when zero
};

// Running cancellable requests by request id.
class TextSearchRegistry {
 public:
  // Registers cancel under id (an older request with the same id is
  // cancelled); the remover takes this entry out again, only if it is still
  // the one registered. An empty id registers nothing.
  std::function<void()> add(const std::string& id, CancelFunc cancel);
  // Cancels and forgets the request; an unknown id does nothing.
  void cancel(const std::string& id);

 private:
  struct Running {
    CancelFunc cancel;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Running>> running_;
};

class Service {
 public:
  explicit Service(Neighbours n);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Page calls
  Error SetProjectFileIndex(const std::string& projectId, bool on);
  Result<json::List<contract::FileIndexStatus>> GetFileIndexStatus(const json::List<std::string>& ids);
  Result<contract::FileSearchResult> SearchProjectFiles(const contract::FileSearchRequest& req);
  Result<contract::TextSearchResult> SearchProjectText(const contract::TextSearchRequest& req);
  Error CancelTextSearch(const std::string& requestId);

  // ---- For the rest of the hub
  // The indexes of every project whose flag is set; once after the restore.
  void startNameIndexes(const Context& ctx);
  void startNameIndex(const store::Project& p);
  // Stops and forgets one index (switched off, project removed or merged).
  void dropNameIndex(const std::string& projectId);
  // Stops every index at the hub's stop; none starts afterwards.
  void dropNameIndexes();
  // A changed path from the project's tree watch.
  void namesChanged(const std::string& projectId, std::string_view rel);

 private:
  struct TextRoot {
    std::string id, path;
  };
  struct RootHits {
    std::vector<textsearch::Match> matches;
    std::vector<bool> ignored;
    int filesSearched = 0;
    bool truncated = false;
  };

  std::shared_ptr<filenames::NameIndex> nameIndex(const std::string& projectId);
  void emitFileIndex(const std::string& projectId, const std::string& state, int files, bool truncated);
  Result<contract::TextSearchResult> searchTexts(const Context& ctx, const std::string& rg,
                                                 const std::vector<TextRoot>& roots,
                                                 const contract::TextSearchRequest& req);
  Error searchRoot(const Context& ctx, const std::string& rg, const TextRoot& root, int cap,
                   const contract::TextSearchRequest& req, SteadyTime deadline, RootHits& out);
  std::set<std::string> ignoredPaths(const Context& ctx, const std::string& folder,
                                     const std::vector<std::string>& paths);

  Neighbours n_;
  std::mutex namesMu_;  // guards byID_, namesStopped_
  std::map<std::string, std::shared_ptr<filenames::NameIndex>> byID_;
  bool namesStopped_ = false;
  TextSearchRegistry textSearches_;
};

// The page's coded error of a text search failure.
Error textSearchError(const Error& err);

}  // namespace keplo::core::search
