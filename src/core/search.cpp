// The hub's side of the project searches: the search service's neighbours
// and the page calls handed to it.
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "filenames/index.h"

namespace keplo::core {

search::Neighbours Core::searchNeighbours() {
  // git, the file service and the clock are read when called: build sets
  // them after the service is made.
  return search::Neighbours{
      .store = st_.get(),
      .ctx = ctx_,
      .log = opts_.Log,
      .clock = clock_.get(),
      .lister = [this] { return filenames::Lister{git_}; },
      .project = [this](const Context& ctx, std::string_view id) { return projectService_->project(ctx, id); },
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .pageError = [](const Error& err) { return mapErr(err); },
      .watch =
          [this](const std::string& projectId, const std::string& folder,
                 std::function<void(std::string_view)> changed) {
            // One tree watch per project, shared by the features that need it.
            std::string key = "project:" + projectId;
            {
              std::lock_guard lock(watchMu_);
              if (watching_.contains(key)) return;
            }
            Result<std::function<void()>> stop = files_->Watch(ctx_, folder, [changed](std::string_view rel) {
              if (!filenames::inGitDir(rel)) changed(rel);
            });
            if (!stop) {
              logf("core: watch %s: %v", folder, stop.error());
              return;
            }
            addWatch(key, std::move(*stop));
          },
      .ignored = [this](const Context& ctx, const std::string& folder, const std::vector<std::string>& rel) {
        return filenames::checkIgnore(ctx, filenames::Lister{git_}, folder, rel);
      },
  };
}

// ---- Page calls

Result<void> Core::SetProjectFileIndex(contract::Text projectId, contract::Flag on) {
  if (Error err = searchService_->SetProjectFileIndex(projectId, on)) return Fail(err);
  return {};
}

Result<contract::FileIndexStatuses> Core::GetFileIndexStatus(contract::Texts projectIds) {
  return searchService_->GetFileIndexStatus(projectIds);
}

Result<contract::FileSearchResult> Core::SearchProjectFiles(contract::FileSearchRequest request) {
  return searchService_->SearchProjectFiles(request);
}

Result<contract::TextSearchResult> Core::SearchProjectText(contract::TextSearchRequest request) {
  return searchService_->SearchProjectText(request);
}

Result<void> Core::CancelTextSearch(contract::Text requestId) {
  if (Error err = searchService_->CancelTextSearch(requestId)) return Fail(err);
  return {};
}

}  // namespace keplo::core
