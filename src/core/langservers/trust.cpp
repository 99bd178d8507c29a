// Project trust and trust scopes: the page calls that read and set the
// language-server trust of a project and of the repositories nested in it,
// and the restarts a change of effective trust causes.
#include "base/paths.h"
#include "core/contract/errors.h"
#include "core/langservers/scope.h"
#include "core/langservers/service.h"
#include "core/pageerr/errors.h"

namespace keplo::core::langservers {

namespace {

Error trustInvalid(std::string_view trust) {
  return contract::Coded(contract::code::kInvalidArgument, Sprintf("language server trust %q", trust));
}

Error trustUnavailable() {
  return contract::Coded(contract::code::kUnavailable, "the project store is not available");
}

ProjectLspTrust trustProjectView(const store::Project& p) {
  return ProjectLspTrust{.projectId = p.ID,
                         .scope = "",
                         .displayName = p.DisplayName,
                         .trust = p.LspTrust,
                         .outerTrust = "trusted"};
}

struct RuntimeRow {
  const char* id;
  const char* name;
  std::vector<std::string> choices;
};

const std::vector<RuntimeRow>& trustRuntimes() {
  static const std::vector<RuntimeRow> rows = {
      {"php", "PHP", {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}},
      {"node", "Node.js", {"18", "20", "22", "24", "26"}},
      {"python", "Python", {"3.9", "3.10", "3.11", "3.12", "3.13", "3.14"}},
      {"go", "Go", {"1.23", "1.24", "1.25", "1.26", "1.27"}},
  };
  return rows;
}

}  // namespace

TrustStore StoreTrust(store::Projects& projects) {
  store::Projects* p = &projects;
  return TrustStore{
      .byPath = [p](const Context& ctx, std::string_view path) { return p->ByPath(ctx, path); },
      .listEvery = [p](const Context& ctx) { return p->ListEvery(ctx); },
      .setLspTrust = [p](const Context& ctx, std::string_view id,
                         std::string_view trust) { return p->SetLspTrust(ctx, id, trust); },
      .folderLspTrust = [p](const Context& ctx, std::string_view folder) { return p->FolderLspTrust(ctx, folder); },
      .setFolderLspTrust = [p](const Context& ctx, std::string_view folder,
                               std::string_view trust) { return p->SetFolderLspTrust(ctx, folder, trust); },
      .onTrustAskedAgain = [p](store::Projects::AskedAgainFunc fn) { p->OnTrustAskedAgain(std::move(fn)); },
  };
}

Result<LspRoot> Service::lspRoot(const Context& ctx, const store::Project& p, std::string_view scope) {
  auto folder = realFolder(p.Path);
  if (!folder) {
    return Fail(contract::Coded(contract::code::kNotFound, Sprintf("project folder: %v", folder.error())));
  }
  LspRoot out{.root = *folder, .view = trustProjectView(p)};
  std::string s = trimSlashes(scope);
  if (s.empty()) return out;
  auto found = lspScope(*folder, s);
  if (!found || *found != s) {
    return Fail(
        contract::Coded(contract::code::kInvalidArgument, Sprintf("%q is no repository nested in the project", s)));
  }
  if (!n_.trust.folderLspTrust) return Fail(trustUnavailable());
  std::string outer = p.LspTrust;
  for (const auto& around : outerScopes(*folder, s)) {
    auto t = n_.trust.folderLspTrust(ctx, path::Join(*folder, around));
    if (!t) return Fail(mapErr(t.error()));
    outer = lowerTrust(outer, t->first);
  }
  auto own = n_.trust.folderLspTrust(ctx, path::Join(*folder, s));
  if (!own) return Fail(mapErr(own.error()));
  out.view.trust = lowerTrust(own->first, outer);
  out.view.displayName = own->second;
  out.view.scope = s;
  out.view.outerTrust = outer;
  out.root = path::Join(*folder, s);
  return out;
}

Result<ProjectLspTrust> Service::GetProjectLspTrust(std::string_view project_id) {
  if (!n_.project) return Fail(trustUnavailable());
  auto p = n_.project(n_.ctx, project_id);
  if (!p) return Fail(p.error());
  return trustProjectView(*p);
}

Result<ProjectLspTrust> Service::SetProjectLspTrust(std::string_view project_id, std::string_view trust) {
  if (!validTrust(trust)) return Fail(trustInvalid(trust));
  std::unique_lock lock(trustMu_);
  return setProjectTrustLocked(n_.ctx, project_id, trust);
}

Result<ProjectLspTrust> Service::setProjectTrustLocked(const Context& ctx, std::string_view project_id,
                                                       std::string_view trust) {
  if (!n_.project || !n_.trust.setLspTrust) return Fail(trustUnavailable());
  auto p = n_.project(ctx, project_id);
  if (!p) return Fail(p.error());
  if (Error err = n_.trust.setLspTrust(ctx, p->ID, trust)) return Fail(mapErr(err));
  if (trust != p->LspTrust) {
    Logf(n_.log, "lsp: project %s: language server trust %s", p->ID, trust);
    restartProjectCodeServers(ctx, p->WorktreeOf.empty() ? p->ID : p->WorktreeOf);
  }
  return GetProjectLspTrust(project_id);
}

Result<ProjectLspTrust> Service::GetLspTrustScope(std::string_view project_id, std::string_view rel) {
  if (!n_.project) return Fail(trustUnavailable());
  auto p = n_.project(n_.ctx, project_id);
  if (!p) return Fail(p.error());
  auto folder = realFolder(p->Path);
  if (!folder) {
    return Fail(contract::Coded(contract::code::kNotFound, Sprintf("project folder: %v", folder.error())));
  }
  auto scope = lspScope(*folder, rel);
  if (!scope) {
    return Fail(contract::Coded(contract::code::kInvalidArgument, Sprintf("%q is outside the project", rel)));
  }
  auto root = lspRoot(n_.ctx, *p, *scope);
  if (!root) return Fail(root.error());
  return root->view;
}

Result<ProjectLspTrust> Service::SetLspTrustScope(std::string_view project_id, std::string_view scope,
                                                  std::string_view trust) {
  std::string s = trimSlashes(scope);
  if (s.empty()) return SetProjectLspTrust(project_id, trust);
  if (!validTrust(trust)) return Fail(trustInvalid(trust));
  std::unique_lock lock(trustMu_);
  const Context& ctx = n_.ctx;
  if (!n_.project || !n_.trust.setFolderLspTrust) return Fail(trustUnavailable());
  auto p = n_.project(ctx, project_id);
  if (!p) return Fail(p.error());
  auto before = lspRoot(ctx, *p, s);
  if (!before) return Fail(before.error());
  if (Error err = n_.trust.setFolderLspTrust(ctx, before->root, trust)) return Fail(mapErr(err));
  // The write stands even when the re-read fails; nothing restarts then.
  auto after = lspRoot(ctx, *p, s);
  if (!after) return Fail(after.error());
  if (after->view.trust != before->view.trust) {
    Logf(n_.log, "lsp: project %s: language server trust of %s: %s (runs as %s)", p->ID, s, trust,
         after->view.trust);
    if (n_.trust.byPath) {
      if (auto nested = n_.trust.byPath(ctx, after->root)) {
        restartProjectCodeServers(ctx, nested->WorktreeOf.empty() ? nested->ID : nested->WorktreeOf);
      }
    }
    for (const auto& srv : reg_->Servers) {
      if (srv.RunsProjectCode) manager_->RestartTree(after->root, srv.ID);
    }
  }
  return after->view;
}

Result<std::vector<RuntimeView>> Service::ProjectRuntimes(std::string_view project_id) {
  if (!n_.project) return Fail(trustUnavailable());
  auto p = n_.project(n_.ctx, project_id);
  if (!p) return Fail(p.error());
  auto [php, hasPHP] = reg_->ForLanguage("php");
  std::vector<RuntimeView> out;
  for (const auto& row : trustRuntimes()) {
    RuntimeView v{.id = row.id, .name = row.name, .choices = json::List<std::string>(row.choices)};
    if (n_.detect) std::tie(v.detected, v.source) = n_.detect(p->Path, row.id);
    v.editor = v.id == "php" && hasPHP && !php.PHPVersionFile.empty();
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace keplo::core::langservers
