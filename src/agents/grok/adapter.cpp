#include "agents/grok/adapter.h"

#include "agents/grok/detail.h"
#include "agents/grok/process.h"
#include "agents/grok/sessions.h"
#include "agents/launch.h"
#include "agents/locate.h"
#include "agents/reap.h"
#include "agents/rules.h"
#include "agents/screen.h"
#include "agents/times.h"
#include "base/paths.h"

namespace keplo::agents::grok {

namespace {

const BinarySpec& grokSearch() {
  static const BinarySpec* spec = new BinarySpec{.Names = {"grok"}, .Unix = {"~/.grok/bin/grok"}};
  return *spec;
}

constexpr std::string_view kGrokPrompt = "\u276f";
constexpr std::string_view kGrokSignIn = "Approve in your browser to finish signing in.";
constexpr std::string_view kGrokWaiting = "Waiting for approval";

}  // namespace

std::string defaultRoot(const GetenvFunc& getenv) {
  if (std::string dir = GetenvWith(getenv, kHomeVar); !dir.empty()) return path::Clean(dir);
  return homeRootJoin(getenv, {".grok"});
}

const std::vector<KeyBinding>& keymap() {
  static const std::vector<KeyBinding>* list = new std::vector<KeyBinding>{
      {"shift+tab", "mode-cycle", "Cycle Normal, Plan, Auto-review and Always-approve"},
      {"ctrl+c", "interrupt", "Cancel the turn, or clear the input"},
      {"esc esc", "rewind", "Clear the prompt, or rewind on an empty one"},
      {"ctrl+t", "todos", "Show the to-dos pane"},
      {"up", "history", "Previous prompt"},
      {"ctrl+v", "paste-image", "Paste text, files or screenshots"},
      {"alt+enter", "newline", "New line"},
      {"ctrl+r", "terminal", "Open the session picker"},
      {"ctrl+o", "terminal", "Toggle always-approve"},
      {"ctrl+g", "terminal", "Toggle the tasks pane"},
      {"ctrl+b", "terminal", "Send the running command to the background"},
      {"ctrl+s", "terminal", "Stash the prompt"},
      {"ctrl+q", "terminal", "Quit (press twice)"},
      {"!", "bash", "Shell mode"},
      {"#", "memory", "Remember mode"},
      {"/", "command", "Commands"},
      {"@", "mention", "Mention a file"},
      {"?", "help", "Command palette"},
  };
  return *list;
}

const std::vector<SettingCommand>& settingCommands() {
  static const std::vector<SettingCommand>* list = new std::vector<SettingCommand>{
      {.Name = "/model", .Code = "model_changed"},
      {.Name = "/effort", .Code = "effort_changed"},
      {.Name = "/plan", .Code = "mode_changed", .Label = "Plan mode"},
      {.Name = "/always-approve", .Code = "mode_changed", .Label = "Always approve", .Toggle = true},
      {.Name = "/auto", .Code = "mode_changed", .Label = "Auto-review", .Toggle = true},
  };
  return *list;
}

agents::Capabilities Adapter::Capabilities() const {
  return {
      .PendingFromHooks = true,
      .PendingFromPTY = false,
      .PreassignSessionID = true,
      .ResumeByID = true,
      .ContinueLast = true,
      .Usage = std::string(kUsageExact),
      .RateLimits = false,
      .HookTrustRequired = false,
      .ReliableSessionEnd = true,
  };
}

std::string Adapter::DataRoot() const {
  if (!Root.empty()) return Root;
  return defaultRoot(HookOptions.Getenv);
}

Result<std::string> Adapter::LocateBinary(const EnvList& env) const { return agents::LocateBinary(env, grokSearch()); }

LivenessResult Adapter::Liveness(const Context& ctx, const KnownSession& s) const {
  LivenessResult r = ProcessLiveness(ctx, s);
  if (r.State != kLivenessUnknown) return r;
  return activeLiveness(ctx, DataRoot(), s.NativeID);
}

std::optional<agents::LiveFigures> Adapter::LiveFigures(const KnownSession& s) const {
  return liveFiguresIn(sessionDir(DataRoot(), s));
}

agents::Turn Adapter::TurnState(const KnownSession& s) const { return turnOutcome(sessionDir(DataRoot(), s)).turn; }

agents::Detail Adapter::Detail(const KnownSession& s) const {
  return detailIn(sessionDir(DataRoot(), s), s.Cwd, MetaNamespace.empty() ? kMetaNamespace : MetaNamespace);
}

std::optional<agents::Plan> Adapter::Plan(const KnownSession& s) const { return planIn(sessionDir(DataRoot(), s)); }

std::vector<PlanEntry> Adapter::Plans(const KnownSession& s) const {
  const std::string dir = sessionDir(DataRoot(), s);
  std::optional<agents::Plan> p = planIn(dir);
  if (!p) return {};
  const std::string file = path::Join(dir, "plan.md");
  return {PlanEntry{.ID = planFileID(file), .Title = PlanTitle(p->Text), .At = p->At, .Status = p->Status,
                    .Source = "file", .Path = file}};
}

std::optional<agents::Plan> Adapter::PlanByID(const KnownSession& s, std::string_view plan_id) const {
  const std::string dir = sessionDir(DataRoot(), s);
  if (dir.empty() || planFileID(path::Join(dir, "plan.md")) != plan_id) return std::nullopt;
  return planIn(dir);
}

bool Adapter::MatchName(std::string_view name) const { return procscan::Base(name) == "grok"; }

std::optional<procscan::MatchResult> Adapter::MatchProcess(const procscan::ProcessInfo& p) const {
  return matchProcess(p);
}

std::optional<std::string> Adapter::SessionForProcess(const Context& ctx, const procscan::Query& q) const {
  return sessionForProcess(ctx, DataRoot(), q);
}

bool Adapter::MatchWork(const procscan::ProcessInfo& p) const { return sessionArgs(p).has_value(); }

Result<Command> Adapter::command(std::vector<std::string> own, const LaunchParams& p) const {
  if (Error err = p.Validate()) return Fail(err);
  Result<std::string> exe = ResolveBinary([this](const EnvList& env) { return LocateBinary(env); }, Bin, p);
  if (!exe) return Fail(exe.error());
  Command cmd{.Path = std::move(*exe)};
  if (!p.Cwd.empty()) cmd.Args.insert(cmd.Args.end(), {"--cwd", p.Cwd});
  cmd.Args.insert(cmd.Args.end(), own.begin(), own.end());
  Result<std::vector<std::string>> model = ModelArgs("-m", p.Model);
  if (!model) return Fail(model.error());
  cmd.Args.insert(cmd.Args.end(), model->begin(), model->end());
  if (!p.Effort.empty()) cmd.Args.insert(cmd.Args.end(), {"--reasoning-effort", p.Effort});
  if (!p.PermissionMode.empty()) cmd.Args.insert(cmd.Args.end(), {"--permission-mode", p.PermissionMode});
  cmd.Env = SessionEnv(kID, p.TileID);
  return cmd;
}

Result<Command> Adapter::NewSession(const LaunchParams& p) const {
  if (!p.PreassignID.empty()) return command({"-s", p.PreassignID}, p);
  return command({}, p);
}

Result<Command> Adapter::Resume(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("grok: resume: %w", err));
  return command({"-r", std::string(native_id)}, p);
}

Result<Command> Adapter::Continue(const LaunchParams& p) const { return command({"-c"}, p); }

Result<Command> Adapter::Fork(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("grok: fork: %w", err));
  std::vector<std::string> own = {"-r", std::string(native_id), "--fork-session"};
  if (!p.PreassignID.empty()) own.insert(own.end(), {"-s", p.PreassignID});
  return command(std::move(own), p);
}

Result<Command> Adapter::WithPrompt(const Command& cmd, std::string_view prompt) const {
  return AppendPrompt(cmd, "", prompt);
}

Result<std::vector<std::string>> Adapter::InstructionArgs(const Command& cmd, std::string_view,
                                                          std::string_view text) const {
  if (Error err = InstructionsArg(cmd, text)) return Fail(err);
  return std::vector<std::string>{"--rules=" + std::string(text)};
}

bool Adapter::ScreenFirstRun(const ScreenRows& rows) const {
  bool sign_in = false, waiting = false;
  for (const std::string& row : rows) {
    const std::string text = FirstRunRowText(row);
    if (text == kGrokPrompt || text.starts_with(std::string(kGrokPrompt) + " ")) return false;
    sign_in = sign_in || text == kGrokSignIn;
    waiting = waiting || text == kGrokWaiting;
  }
  return sign_in && waiting;
}

Result<ModelList> Adapter::Models(const Context&, const EnvList&) const {
  return Fail(Errorf("grok: models: %w", ErrNotImplemented));
}

Result<DiscoverResult> Adapter::Discover(const Context& ctx, Time since) const {
  return discoverIn(ctx, DataRoot(), since);
}

Result<UsageReport> Adapter::Usage(const Context&, const KnownSession& s) const {
  return usageIn(DataRoot(), s.NativeID);
}

std::shared_ptr<const agents::Adapter> Adapter::WithConfigRoot(std::string root) const {
  auto copy = std::make_shared<Adapter>(*this);
  copy->Root = std::move(root);
  return copy;
}

void Register(Registry& r) { r.Register(std::make_shared<Adapter>()); }

void Register() { agents::Register(std::make_shared<Adapter>()); }

}  // namespace keplo::agents::grok
