// The hub's file service: the project file service (projectfiles) behind the
// hub's port, its records copied field by field into the page's records.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/ports/features.h"
#include "projectfiles/files.h"

namespace keplo::core::files {

class HubFiles final : public ports::FileService {
 public:
  explicit HubFiles(projectfiles::Options o) : svc_(std::move(o)) {}

  Result<std::vector<contract::FileEntry>> ListDir(const Context& ctx, std::string_view root, std::string_view rel,
                                                   bool show_ignored, const std::set<std::string>& changed) override;
  Result<contract::FileContent> ReadFile(const Context& ctx, std::string_view root, std::string_view rel) override;
  Result<contract::FileContent> WriteFile(const Context& ctx, std::string_view root, std::string_view rel,
                                          std::string_view text, std::string_view hash) override;
  Result<std::function<void()>> Watch(const Context& ctx, std::string_view root,
                                      std::function<void(std::string_view rel)> fn) override;

 private:
  projectfiles::Service svc_;
};

// The service over git (empty: none) and the environment git starts from.
std::shared_ptr<ports::FileService> NewHubFiles(std::string gitPath, std::vector<std::string> env);

}  // namespace keplo::core::files
