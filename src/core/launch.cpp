// Session launch: a start request becomes an agent session in a tile. The
// checks of a start (agent, project, defaults, fenrow, account, model,
// controls), the one launch routine every start path ends in, its background
// task for the first prompt, and the page's model and project lists.
#include "core/launch.h"

#include <algorithm>
#include <utility>

#include "agents/capabilities.h"
#include "agents/launch.h"
#include "agents/modelcache.h"
#include "agents/models.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/uuid.h"
#include "core/contract/settings.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/settings/record.h"
#include "json/codec.h"
#include "sessions/service.h"
#include "store/errors.h"
#include "store/store.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

Error invalid(std::string detail) { return apiError(code::kInvalidArgument, std::move(detail)); }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Runs its function when it goes out of scope, unless dismissed.
class undoGuard {
 public:
  explicit undoGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~undoGuard() {
    if (fn_) fn_();
  }
  void dismiss() { fn_ = nullptr; }
  undoGuard(const undoGuard&) = delete;
  undoGuard& operator=(const undoGuard&) = delete;

 private:
  std::function<void()> fn_;
};

// A random UUID in its 36-character text form.
Result<std::string> newUUID() {
  Result<Uuid> u = Uuid::NewV4();
  if (!u) return Fail(u.error());
  return u->String();
}

}  // namespace

// ---- handoff

void handoff::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool handoff::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool handoff::Wait(const Context& ctx, Duration timeout) const {
  std::unique_lock lock(mu_);
  return WaitCondition(ctx, cv_, lock, std::chrono::steady_clock::now() + timeout, [this] { return closed_; });
}

// ---- Pure rules

Result<acceptedControls> checkLaunchControls(const agents::Adapter& a, const projects::launchControls& c) {
  agents::ControlFacts facts = agents::ControlsOf(a);
  acceptedControls out;
  if (c.effort && !c.effort->empty()) {
    if (!contains(facts.Efforts, *c.effort))
      return Fail(invalid(Sprintf("%s takes no effort %q", a.DisplayName(), *c.effort)));
    out.effort = *c.effort;
  }
  if (c.permissionMode && !c.permissionMode->empty()) {
    if (!contains(facts.Modes, *c.permissionMode)) {
      return Fail(invalid(Sprintf("%s has no permission mode %q", a.DisplayName(), *c.permissionMode)));
    }
    out.permissionMode = *c.permissionMode;
  }
  if (c.ultracode && *c.ultracode) {
    if (!facts.Ultracode) return Fail(invalid(Sprintf("%s has no ultracode", a.DisplayName())));
    out.ultracode = true;
  }
  return out;
}

std::vector<std::string> agentEnv(const std::vector<std::string>& base, const std::vector<std::string>& command_env,
                                  std::string_view data_folder_var) {
  std::vector<std::string> out;
  out.reserve(base.size() + command_env.size() + 3);
  auto add = [&out](std::string_view e) {
    if (e.starts_with("TERM=") || e.starts_with("COLORTERM=")) return;
    out.emplace_back(e);
  };
  for (const std::string& e : base) add(e);
  for (const std::string& e : command_env) add(e);
  if (!data_folder_var.empty()) add(data_folder_var);
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

std::vector<std::string> withAccount(std::vector<std::string> env, std::string_view agent, std::string_view account) {
  std::string_view var;
  if (agent == "claude") var = "CLAUDE_CONFIG_DIR";
  if (agent == "codex") var = "CODEX_HOME";
  if (var.empty() || account.empty()) return env;
  std::string prefix = std::string(var) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + path::Clean(account));
  return env;
}

std::string instructionsMessage(std::string_view instructions, std::string_view note, std::string_view prompt) {
  std::vector<std::string> parts;
  std::string_view text = instructions;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) parts.push_back("Instructions for this fenrow:\n\n" + std::string(text));
  if (!note.empty()) parts.emplace_back(note);
  if (!prompt.empty()) parts.emplace_back(prompt);
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

contract::ModelList modelListView(const agents::Adapter& a, std::string_view agent, const agents::ModelList& list) {
  contract::ModelList out;
  out.agent = std::string(agent);
  const auto* grouper = agents::AsCap<agents::ModelGrouper>(&a);
  for (const agents::ModelOption& m : list.models) {
    contract::ModelOption o;
    o.id = m.id;
    o.label = m.label;
    o.isDefault = m.isDefault;
    if (m.note) o.note = *m.note;
    for (const std::string& e : *m.efforts) o.efforts.push_back(e);
    o.resolved = *m.resolved;
    if (grouper) o.group = grouper->ModelGroup(m);
    out.models.push_back(std::move(o));
  }
  out.source = list.source.empty() ? "none" : list.source;
  if (list.fetchedAt) out.fetchedAt = contract::PageTime(*list.fetchedAt);
  return out;
}

// ---- Look-ups shared by every launch path

Result<store::Project> Core::projectOrHome(const Context& ctx, std::string_view id) {
  if (!id.empty()) return projectService_->project(ctx, id);
  std::string home = envValue(env(), "HOME");
  if (home.empty()) home = HomeDir(opts_.Getenv);
  if (home.empty()) {
    return Fail(apiError(code::kInternal, Sprintf("no home directory: %v", Error::New("HOME is not set")),
                         Error::New("HOME is not set")));
  }
  Result<store::Project> p = st_->Projects.Upsert(ctx, {.Path = home, .Source = std::string(store::kSourceDiscovered)});
  if (!p) return Fail(mapErr(p.error()));
  return p;
}

Result<store::Project> Core::sessionProject(const Context& ctx, const store::Session& s) {
  Result<store::Project> p = projectOrHome(ctx, s.ProjectID);
  if (!p) return p;
  if (!s.ProjectID.empty() && !s.Cwd.empty()) p->Path = s.Cwd;
  return p;
}

std::string Core::launchCwd(const Context& ctx, const store::Project& p) {
  if (p.ID.empty()) return "";
  Result<store::Project> stored = st_->Projects.Get(ctx, p.ID);
  if (!stored) return "";
  return store::Projects::CwdIn(p.Path, *stored);
}

Result<std::string> Core::launchAccount(const Context& ctx, const agents::Adapter& a,
                                        const std::optional<std::string>& requested, std::string_view fenrow_id) {
  (void)fenrow_id;  // fenrows carry no agent accounts yet
  std::string account = requested.value_or("");
  if (account.empty()) return std::string();
  std::string agent(a.ID());
  if (agent != "claude" && agent != "codex") return Fail(invalid(Sprintf("%s has no accounts", agent)));
  std::map<std::string, std::vector<std::string>> roots = accounts_->accountRoots(ctx);
  auto it = roots.find(agent);
  std::string clean = path::Clean(account);
  if (it == roots.end() || std::none_of(it->second.begin(), it->second.end(),
                                        [&](const std::string& r) { return path::Clean(r) == clean; })) {
    return Fail(invalid(Sprintf("the account %s of %s is not set up", account, agent)));
  }
  return clean;
}

std::string Core::landingFenrow(const Context& ctx, const launchSpec& spec) {
  if (!spec.fenrowID.empty()) return spec.fenrowID;
  if (!spec.resume.FenrowID.empty()) return spec.resume.FenrowID;
  if (Result<std::vector<store::Fenrow>> list = st_->Fenrows.List(ctx)) {
    for (const store::Fenrow& f : *list) {
      if (f.IsDefault) return f.ID;
    }
  }
  return "";
}

Result<instructionPlan> Core::planDelivery(const Context& ctx, const agents::Adapter& a, std::string_view landing,
                                           std::string_view forked_from, std::string_view note,
                                           const agents::Command& cmd, const store::Session& resume) {
  Result<fenrows::AppliedCopy> current = fenrowService_->instructionsFor(landing);
  if (!current) return Fail(current.error());
  instructionPlan plan;
  if (current->text.empty() && note.empty()) return plan;
  plan.Method = "message";
  plan.Hash = current->hash;
  plan.Text = current->text;
  plan.Note = std::string(note);
  // What the session had: the resumed row's record, or the fork source's.
  std::string prior = resume.Instructions.Hash;
  if (!forked_from.empty()) {
    if (Result<store::Session> source = st_->Sessions.Get(ctx, forked_from)) prior = source->Instructions.Hash;
  }
  // Claude Code keeps a flag's system prompt in a resumed conversation only
  // when it is the same one: anything new goes in as a message.
  const bool carried = !resume.ID.empty() || !forked_from.empty();
  const bool forced = carried && a.ID() == "claude" && !(prior == plan.Hash && note.empty());
  // A launch's extra text alone (no fenrow instructions) stays in the first
  // message, which the launch types and confirms.
  const auto* ins = agents::AsCap<agents::Instructions>(&a);
  if (ins == nullptr || forced || current->text.empty()) return plan;
  std::string delivered = current->text;
  std::string file = current->path;
  if (!note.empty()) {
    std::string_view body = current->text;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    delivered = body.empty() ? std::string(note) + "\n" : std::string(body) + "\n\n" + std::string(note) + "\n";
    Result<std::string> copy = fenrowService_->noteCopy(landing, delivered);
    if (!copy) return Fail(copy.error());
    file = std::move(*copy);
  }
  Result<std::vector<std::string>> args = ins->InstructionArgs(cmd, file, delivered);
  if (!args) {
    if (Is(args.error(), agents::ErrUnsupported)) return plan;
    return Fail(mapErr(Errorf("instructions: %w", args.error())));
  }
  plan.Method = "flag";
  plan.Args = std::move(*args);
  return plan;
}

// ---- Models

agents::ModelCache& Core::models() {
  std::call_once(modelsOnce_, [this] {
    models_ = std::make_shared<agents::ModelCache>(
        agents::ModelCache::Options{.Dir = path::Join(root_, "cache"), .clock = clock_, .Logf = opts_.Log});
  });
  return *models_;
}

Result<std::string> Core::checkModelIn(const Context& ctx, const agents::AdapterPtr& a,
                                       const std::optional<std::string>& model, std::string_view account) {
  if (!model || model->empty()) return std::string();
  if (agents::ValidateModelID(*model)) return Fail(invalid(Sprintf("model %q", *model)));
  std::vector<std::string> e = withAccount(env(), a->ID(), account);
  Result<agents::ModelList> list = models().ModelsIn(ctx, a, account, false, e);
  std::vector<agents::ModelOption> options;
  if (list) {
    options = list->models.items();
  } else {
    logf("core: %s models: %v", a->ID(), list.error());
  }
  for (const agents::ModelOption& o : options) {
    if (o.id == *model || (!o.resolved->empty() && *o.resolved == *model)) return *model;
  }
  return Fail(invalid(Sprintf("model %q is not offered by %s", *model, a->DisplayName())));
}

void Core::rememberModel(const Context& ctx, std::string_view agent, std::string_view model) {
  Error err = settingService_->update(ctx, [&](contract::Settings& s) {
    if (model.empty()) {
      s.lastModelByAgent.erase(std::string(agent));
    } else {
      s.lastModelByAgent[std::string(agent)] = std::string(model);
    }
  });
  if (err) logf("core: settings: %v", err);
}

Result<contract::ModelList> Core::ListModels(std::string agent, bool refresh) {
  Result<agents::AdapterPtr> a = adapter(agent);
  if (!a) return Fail(a.error());
  Result<agents::ModelList> list = models().ModelsIn(ctx_, *a, "", refresh, env());
  agents::ModelList got;
  if (list) {
    got = std::move(*list);
  } else {
    logf("core: %s models: %v", agent, list.error());
  }
  return modelListView(**a, agent, got);
}

// ---- Start

Result<contract::SessionView> Core::StartSession(contract::StartSessionRequest request) {
  return startSessionIn(ctx_, "", request);
}

Result<contract::SessionView> Core::startSessionIn(const Context& ctx, std::string_view prompt,
                                                   const contract::StartSessionRequest& req) {
  return startSessionAt(ctx, prompt, {}, req, "");
}

Result<contract::SessionView> Core::startSessionAt(const Context& ctx, std::string_view prompt,
                                                   const std::vector<std::string>& add_dirs,
                                                   const contract::StartSessionRequest& req,
                                                   std::string_view folder_override) {
  // 1. The agent.
  Result<agents::AdapterPtr> a = adapter(req.agent);
  if (!a) return Fail(a.error());
  // 2. The project, or the home folder.
  Result<store::Project> p = projectOrHome(ctx, req.projectId);
  if (!p) return Fail(p.error());
  if (!folder_override.empty() && !p->ID.empty()) p->Path = std::string(folder_override);
  // 3-4. Defaults and the fenrow.
  store::ProjectDefaults d = projectService_->projectDefaults(ctx, p->ID);
  std::string fenrow = projectService_->defaultFenrow(ctx, req.fenrowId, d);
  // 5. The account.
  Result<std::string> account = launchAccount(ctx, **a, req.account, fenrow);
  if (!account) return Fail(account.error());
  // 6. The model.
  std::optional<std::string> wanted = projectService_->defaultModel(ctx, **a, req.model, d);
  Result<std::string> model = checkModelIn(ctx, *a, wanted, *account);
  if (!model) return Fail(model.error());
  // 7. The controls.
  projects::launchControls asked{.effort = req.controls.effort,
                       .permissionMode = req.controls.permissionMode,
                       .ultracode = req.controls.ultracode};
  Result<acceptedControls> controls = checkLaunchControls(**a, projects::withProjectDefaults(**a, asked, d));
  if (!controls) return Fail(controls.error());
  // 8. The fenrow's own worktree.
  Result<store::Project> where = launch_->fenrowWorktree(ctx, fenrow, **a, req.isolation, *p);
  if (!where) return Fail(where.error());
  // 9. Launch.
  launchSpec spec{
      .agent = std::string((*a)->ID()),
      .project = std::move(*where),
      .fenrowID = fenrow,
      .model = *model,
      .account = *account,
      .effort = controls->effort,
      .permissionMode = controls->permissionMode,
      .ultracode = controls->ultracode,
      .prompt = std::string(prompt),
      .addDirs = add_dirs,
      .build = [](const agents::Adapter& ad, const agents::LaunchParams& lp) { return ad.NewSession(lp); },
  };
  Result<contract::SessionView> v = launch(ctx, *a, std::move(spec));
  if (!v) return v;
  // 10. Only a successful launch changes the remembered model.
  rememberModel(ctx, (*a)->ID(), *model);
  return v;
}

// The note given to a new session: where its worktree is and the page's
// language. A resumed or forked session keeps the one it was given.
std::string Core::launchNote(const launchSpec& spec) {
  if (!spec.resume.ID.empty() || !spec.forkedFrom.empty()) return spec.note;
  std::vector<std::string> parts;
  if (std::string wt = launch_->worktreeNote(spec.project.Path); !wt.empty()) parts.push_back(std::move(wt));
  if (uiLang_.get() == "cs") parts.emplace_back(kCzechNote);
  std::string note;
  for (const std::string& part : parts) {
    if (!note.empty()) note += "\n\n";
    note += part;
  }
  return note;
}

// Runs in the background once the tile runs: the late controls, ultracode,
// then the first prompt typed (or confirmed when given on the command line).
void Core::followLaunch(std::shared_ptr<tile> t, std::string session_id, std::vector<agents::LateControl> late,
                        bool ultracode, std::string to_type, std::string first) {
  std::shared_ptr<Core> self = shared_from_this();
  std::string job = "launch " + t->id;
  goBG(job, [self, t, session_id, late, ultracode, to_type, first] {
    // The hand-off closes on every way out, so later prompts stop waiting.
    undoGuard close([t] {
      if (t->firstPrompt) t->firstPrompt->Close();
    });
    const Context& hub = self->ctx_;
    if (!late.empty()) self->launch_->lateControlsWhenReady(hub, t, session_id, late);
    if (ultracode) self->launch_->ultracodeWhenReady(hub, t, session_id);
    if (!to_type.empty()) self->launch_->pasteWhenReady(hub, t, to_type);
    if (!first.empty()) self->launch_->confirmFirstPrompt(hub, t, first);
  });
}

Result<contract::SessionView> Core::launch(const Context& ctx, const agents::AdapterPtr& a, launchSpec spec) {
  const std::string name = a->DisplayName();
  // 1. The fenrow.
  if (Error err = fenrowService_->exists(ctx, spec.fenrowID)) return Fail(err);
  // 2. The agents' environment under the account.
  std::vector<std::string> env = withAccount(this->env(), a->ID(), spec.account);
  // 3. The program.
  Result<std::string> bin = a->LocateBinary(env);
  if (!bin || bin->empty()) {
    return Fail(apiError(code::kAgentNotInstalled, Sprintf("%s is not installed", name), bin ? Error{} : bin.error()));
  }
  // 4. The tile id and the pre-assigned session id.
  Result<std::string> tile_id = newUUID();
  if (!tile_id) return Fail(mapErr(tile_id.error()));
  std::string preassign;
  if (spec.resume.ID.empty() && !spec.noPreassign && a->Capabilities().PreassignSessionID) {
    Result<std::string> id = newUUID();
    if (!id) return Fail(mapErr(id.error()));
    preassign = std::move(*id);
  }
  // 5. The launch parameters.
  agents::LaunchParams params{.Cwd = spec.project.Path,
                              .TileID = *tile_id,
                              .PreassignID = preassign,
                              .Model = spec.model,
                              .Effort = spec.effort,
                              .PermissionMode = spec.permissionMode,
                              .Env = env};
  if (Error err = params.Validate()) return Fail(mapErr(err));
  // 6. The command.
  Result<agents::Command> built = spec.build(*a, params);
  if (!built) return Fail(mapErr(built.error()));
  agents::Command cmd = std::move(*built);
  // 7. Extra folders.
  if (const auto* adder = agents::AsCap<agents::DirAdder>(a.get())) {
    for (const std::string& dir : spec.addDirs) {
      std::vector<std::string> more = adder->AddDirArgs(dir);
      cmd.Args.insert(cmd.Args.end(), more.begin(), more.end());
    }
  }
  // 8-9. The attachments, undone on every way out until the tile runs.
  cmd = launch_->dbAgentAttach(*a, *tile_id, std::move(cmd), spec.fenrowID, env);
  const std::string landing = landingFenrow(ctx, spec);
  cmd = fenrowMCP_->deny(*a, *tile_id, std::move(cmd), landing, env);
  cmd = mcpShareService_->attach(*a, *tile_id, std::move(cmd), spec.project.Path, spec.account, landing, env);
  undoGuard undo([this, id = *tile_id] {
    launch_->dbAgentEndLaunch(id);
    mcpShareService_->end(id);
    fenrowMCP_->forgetTile(id);
  });
  // 10. The note.
  std::string note = launchNote(spec);
  // 11-12. The instruction plan.
  Result<instructionPlan> plan = planDelivery(ctx, *a, landing, spec.forkedFrom, note, cmd, spec.resume);
  if (!plan) return Fail(plan.error());
  if (spec.quiet && plan->Method == "message") *plan = instructionPlan{};
  // 13. The final first prompt.
  std::string first = spec.prompt;
  if (plan->Method == "flag") {
    cmd.Args.insert(cmd.Args.end(), plan->Args.begin(), plan->Args.end());
  } else if (plan->Method == "message") {
    first = instructionsMessage(plan->Text, plan->Note, spec.prompt);
  }
  // 14. Late controls.
  std::vector<agents::LateControl> late;
  if (const auto* fin = agents::AsCap<agents::LaunchFinisher>(a.get())) late = fin->LateControls(params);
  // 15. Where the prompt goes.
  std::string to_type = first;
  if (const auto* ip = agents::AsCap<agents::InitialPrompter>(a.get());
      ip && !first.empty() && plan->Method != "message" && late.empty()) {
    Result<agents::Command> with = ip->WithPrompt(cmd, first);
    if (with) {
      cmd = std::move(*with);
      to_type.clear();
    } else if (!Is(with.error(), agents::ErrUnsupported)) {
      return Fail(mapErr(with.error()));
    }
  }
  // 16-17. The session row.
  sessions::ManagedStart m{.TileID = *tile_id,
                           .Agent = std::string(a->ID()),
                           .PreassignedID = preassign,
                           .ResumeOf = spec.resume.ID,
                           .Adopt = spec.adopt,
                           .ProjectID = spec.project.ID,
                           .Cwd = launchCwd(ctx, spec.project),
                           .FenrowID = spec.fenrowID,
                           .Model = spec.model,
                           .ForkedFrom = spec.forkedFrom,
                           .Effort = spec.effort,
                           .PermissionMode = spec.permissionMode,
                           .Ultracode = spec.ultracode,
                           .Account = spec.account};
  if (!plan->Method.empty() && !plan->Hash.empty()) {
    m.Instructions = store::Instructions{.Method = plan->Method, .Hash = plan->Hash, .At = clock_->Now()};
  }
  Result<contract::SessionView> view = sessions_->StartManaged(ctx, m);
  if (!view) return Fail(mapErr(view.error()));
  // 18. The tile and its process.
  auto t = std::make_shared<tile>();
  t->id = *tile_id;
  t->kind = tile::kAgent;
  t->agent = std::string(a->ID());
  t->account = spec.account;
  t->projectID = spec.project.ID;
  t->firstOut = std::make_shared<Signal>();
  t->resumed = !spec.resume.ID.empty();
  t->ptyPending = a->Capabilities().PendingFromPTY && a->PendingDetector() != nullptr;
  t->tui = agents::AsCap<agents::TUIReader>(a);
  t->screen = vtfeed::newScreen(kAgentCols, kAgentRows);
  if (!first.empty()) t->firstPrompt = std::make_shared<handoff>();
  std::vector<std::string> proc_env = agentEnv(env, cmd.Env, homeEnv_);
  // 19. Start.
  if (Error err = startTile(t, cmd.Path, cmd.Args, spec.project.Path, proc_env, kAgentCols, kAgentRows)) {
    if (Error e = sessions_->PtyExited(ctx, *tile_id, 1, false)) logf("core: tile %s: %v", *tile_id, e);
    return Fail(apiError(code::kInternal, Sprintf("start %s: %v", name, err), err));
  }
  // 20. The tile runs: the attachments stay.
  int pid = t->sess->Pid();
  sessions_->SetTilePid(*tile_id, pid);
  undo.dismiss();
  launch_->dbAgentTileStarted(*tile_id, pid);
  // 21. The background task of the first prompt and the late controls.
  if (!first.empty() || spec.ultracode || !late.empty()) {
    followLaunch(t, view->id, std::move(late), spec.ultracode, std::move(to_type), std::move(first));
  }
  // 22. The row as it stands now.
  if (Result<contract::SessionView> again = sessions_->Get(ctx, view->id)) view = std::move(again);
  // 23. The fenrow views.
  kick();
  return view;
}

}  // namespace keplo::core
