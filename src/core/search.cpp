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
          [this](const std::string& projectId, const std::string& folder, std::function<void(std::string_view)>) {
            // One tree watch per project, shared with the page's file calls;
            // its changes reach the name index from there.
            store::Project p;
            p.ID = projectId;
            p.Path = folder;
            watch(p);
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
