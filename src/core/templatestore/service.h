// The template gallery's service: the store of own, imported and team
// templates beside the featured set (a file per template in "templates" of
// the data folder plus its index row), the gallery's summaries, categories,
// list moves and rendered previews, and applying a template to a new fenrow
// with the user's session picks, returning start offers for what the user
// starts later.
//
// Team sharing: this machine is treated as not in a team (no team state is
// read), so no save is a shared one and unsharing does nothing; the team
// decoration still reports a team record when one is stored.
//
// The service reaches the rest of the hub only through Neighbours; it
// includes no hub header.
//
// Thread-safety: page calls may run at once. The featured set loads once
// under std::call_once; everything else is held in the store and files.
// No method holds a lock across a neighbour's call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/launch.h"
#include "core/contract/projects.h"
#include "core/contract/templates.h"
#include "core/templateagents/service.h"
#include "store/store.h"
#include "templates/body.h"
#include "templates/git.h"

namespace keplo::core::templatestore {

struct Neighbours {
  std::string root;  // the data folder
  store::Store* st = nullptr;
  LogFunc log;
  // The agents' login-shell environment.
  std::function<std::vector<std::string>()> env;
  // The git program found in that environment; empty: "git" on this process's PATH.
  std::function<std::string()> gitProgram;
  // The session agents' resolution.
  templateagents::Service* agents = nullptr;
  // The registered adapter of an agent: invalid_argument "unknown agent %q".
  std::function<Result<agents::AdapterPtr>(std::string_view agent)> adapter;
  // The text of a ticket reference (its key, title and address), or nullopt
  // when it cannot be resolved; absent: every reference stays as typed.
  std::function<std::optional<std::string>(const Context&, std::string_view ref)> ticketText;
  // The fenrows, projects, sessions and terminals of the hub.
  std::function<Result<contract::ProjectView>(std::string path)> addProject;
  std::function<Result<contract::FenrowView>(std::string name, std::string color)> createFenrow;
  std::function<Error(const Context&, std::string_view fenrow_id)> fenrowExists;
  std::function<Result<contract::FenrowView>(const Context&, std::string_view fenrow_id)> fenrowView;
  // Stores a fenrow's instructions; absent: answered unimplemented.
  std::function<Error(std::string_view fenrow_id, std::string_view text)> setInstructions;
  std::function<Error(std::string_view scope, std::string_view key, std::string_view value)> setUIState;
  std::function<Result<contract::SessionView>(const Context&, std::string_view prompt,
                                              const contract::StartSessionRequest&)>
      startSession;
  // Opens a terminal in the project's sub-folder with its title and the
  // command typed after the shell started.
  std::function<Result<contract::TerminalView>(std::string_view project_id, std::string_view fenrow_id,
                                               std::string_view title, std::string_view subdir,
                                               std::string_view command)>
      openTerminal;
  // Adds "/_wt/" to the repository's exclude list.
  std::function<Error(const Context&, std::string_view repo)> exclude;
  // Loads the featured set (tests count and break it); absent: the embedded set.
  std::function<Result<std::vector<keplo::templates::Featured>>()> loadFeatured;
};

// One listed template.
struct templateEntry {
  std::string id;
  std::string source;
  keplo::templates::Body body;
  std::optional<store::Template> row;
};

// The page view of a template, without team flags.
contract::FenrowTemplate templateView(std::string_view id, std::string_view source,
                                      const std::optional<store::Template>& row, const keplo::templates::Body& body);
// The body of a page view: i18n left out, normalised.
keplo::templates::Body bodyOf(const contract::FenrowTemplate& v);
// invalid_argument with the whole text for a template format error, else mapErr.
Error templateErr(const Error& err);
// Whether id is a stored-template id (a lower-case canonical UUID).
bool storedID(std::string_view id);
// The number of guide questions with a non-blank answer.
int answeredCount(const keplo::templates::Answers& answers, const keplo::templates::Body& b);
// The new project folder: parent joined with a checked name.
Result<std::string> checkNewProject(std::string_view parent, std::string_view name);
// err as a page error naming the created folder; unchanged without either.
Error withFolderNote(const Error& err, std::string_view folder);
// One failure entry: the mapped error's code and detail.
contract::TemplateFailure failure(std::string_view label, const Error& err);
// The instructions and the brief as one text.
std::string joinInstructions(std::string_view instructions, std::string_view brief);
// A session's label: the agent's label and "(mode label)" for a known mode.
std::string sessionLabel(const keplo::templates::TemplateSession& s);
// The display name of an agent id when rendering.
std::string agentDisplayName(std::string_view agent);
// Whether a path is absolute (POSIX, UNC or a drive letter).
bool absolutePath(std::string_view p);

class Service {
 public:
  explicit Service(Neighbours n) : n_(std::move(n)) {}

  // ---- Store (store.cpp)
  Result<std::vector<contract::FenrowTemplate>> ListTemplates(const Context& ctx);
  Result<contract::FenrowTemplate> GetTemplate(const Context& ctx, std::string_view id);
  Result<contract::FenrowTemplate> SaveTemplate(const Context& ctx, contract::FenrowTemplate t);
  Error DeleteTemplate(const Context& ctx, std::string_view id);

  Result<std::string> templatePath(std::string_view id) const;
  Result<keplo::templates::Body> readTemplateFile(std::string_view id) const;
  Result<std::vector<templateEntry>> templateEntries(const Context& ctx);
  const std::vector<keplo::templates::Featured>& featured();
  Error removeTemplate(const Context& ctx, std::string_view id);
  // The team flags of a template (a stored team record; not in a team).
  void decorate(const Context& ctx, contract::FenrowTemplate& v);
  // How many times the featured set was loaded (once per run).
  int featuredLoads() const { return featuredLoads_; }

  // ---- Gallery (catalog.cpp)
  Result<std::vector<contract::TemplateSummary>> ListTemplateSummaries(const Context& ctx);
  Result<std::vector<contract::TemplateCategoryView>> ListTemplateCategories(const Context& ctx);
  Error SetTemplateScope(const Context& ctx, std::string_view id, std::string_view scope);
  Result<contract::TemplateRendered> RenderTemplate(const Context& ctx, std::string_view id,
                                                    const keplo::templates::Answers& answers, std::string_view name,
                                                    std::string_view agent);
  Result<keplo::templates::Rendered> renderTemplate(const Context& ctx, const keplo::templates::Answers& answers,
                                                    std::string_view project, std::string_view fenrow,
                                                    std::string_view agent, const keplo::templates::Body& b);
  keplo::templates::Answers resolveTicketAnswers(const Context& ctx, const keplo::templates::Answers& answers,
                                                 const keplo::templates::Body& b);
  std::string ticketText(const Context& ctx, std::string_view ref);
  Error createProjectFolder(const Context& ctx, const std::string& folder, bool git_init);

  // ---- Applying (apply.cpp, picks.cpp, offers.cpp)
  Result<contract::TemplateApplied> ApplyTemplate(const Context& ctx, std::string_view id,
                                                  const contract::ApplyParams& p);
  Result<contract::OfferStarted> StartOffer(const Context& ctx, std::string_view fenrow_id,
                                            const contract::TemplateOffer& offer);
  Result<std::vector<keplo::templates::TemplateSession>> applySessionPicks(
      const std::vector<keplo::templates::TemplateSession>& sessions, const std::vector<contract::SessionPick>& picks);
  Error checkPickMode(size_t index, std::string_view agent, std::string_view mode);
  std::optional<contract::TemplateOffer> buildChecksOffer(const Context& ctx, bool asked, std::string_view project_id,
                                                          std::string_view agent, const keplo::templates::Body& b);
  Result<contract::SessionView> startTemplateSession(const Context& ctx, std::string_view fenrow_id,
                                                     std::string_view project_id,
                                                     const keplo::templates::TemplateSession& s);
  Result<contract::TerminalView> openTemplateTerminal(std::string_view fenrow_id, std::string_view project_id,
                                                      const keplo::templates::TemplateTerminal& t);
  // The worktree folder (or its sub-folder for the project) and its branch.
  struct worktreeMade {
    std::string folder;
    std::string branch;
  };
  Result<worktreeMade> templateWorktree(const Context& ctx, const std::string& project, std::string_view fenrow_name,
                                        const std::optional<std::string>& branch,
                                        const keplo::templates::TemplateWorktree& w);
  Result<std::string> templateWorktreeDir(const Context& ctx, const std::string& root, std::string_view slug);
  // The main project among a fenrow's members (counts per project id).
  std::optional<store::Project> mainProject(const Context& ctx, const std::map<std::string, int>& counts);

 private:
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    Logf(n_.log, format, args...);
  }
  keplo::templates::Git git() const;

  Neighbours n_;
  std::once_flag featuredOnce_;
  std::vector<keplo::templates::Featured> featuredList_;
  int featuredLoads_ = 0;
};

}  // namespace keplo::core::templatestore
