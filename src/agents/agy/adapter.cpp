#include "agents/agy/adapter.h"

#include <array>

#include "agents/launch.h"
#include "agents/locate.h"
#include "agents/reap.h"
#include "agents/times.h"
#include "base/text.h"

namespace keplo::agents::agy {

namespace {

const BinarySpec& agySearch() {
  static const BinarySpec* spec = new BinarySpec{
      .Names = {"agy"},
      .Unix = {"~/.local/bin/agy"},
      .Windows = {"%LOCALAPPDATA%\\agy\\bin\\agy.exe"},
  };
  return *spec;
}

// Model-id endings that name an effort variant, tried in this order.
constexpr std::array<std::string_view, 5> kAgyEffortSuffixes = {"-low", "-medium", "-high", "-xhigh", "-max"};

// The efforts a launch and a one-shot run accept.
bool agyLaunchEffort(std::string_view e) { return e == "low" || e == "medium" || e == "high" || e == "xhigh"; }

std::vector<std::string> agyModeArgs(std::string_view mode) {
  if (mode == "acceptEdits") return {"--mode", "accept-edits"};
  if (mode == "auto") return {"--mode", "auto"};
  if (mode == "plan") return {"--mode", "plan"};
  if (mode == "bypassPermissions") return {"--dangerously-skip-permissions"};
  return {};
}

}  // namespace

std::string defaultRoot(const GetenvFunc& getenv) { return homeRootJoin(getenv, {".gemini", "antigravity-cli"}); }

std::vector<std::string> controlArgs(std::string_view model, std::string_view effort, std::string_view mode) {
  std::string id(model);
  if (!id.empty() && !effort.empty()) {
    for (std::string_view suffix : kAgyEffortSuffixes) {
      if (id.size() > suffix.size() && id.ends_with(suffix)) {
        id.resize(id.size() - suffix.size());
        break;
      }
    }
  }
  std::vector<std::string> out;
  if (!id.empty()) out.insert(out.end(), {"--model", id});
  if (!effort.empty()) out.insert(out.end(), {"--effort", std::string(effort)});
  std::vector<std::string> m = agyModeArgs(mode);
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

const std::vector<SlashCommand>& builtinCommands() {
  static const std::vector<SlashCommand>* list = [] {
    static const std::vector<std::string> kCommon = {"/help",  "/model",   "/effort",  "/plan",        "/clear",
                                                     "/compact", "/resume", "/rewind", "/context",     "/usage",
                                                     "/config", "/permissions", "/goal", "/mcp"};
    const std::vector<SlashCommand> table = {
        {.name = "/help", .description = "Help, commands and shortcuts"},
        {.name = "/model", .description = "Choose the model"},
        {.name = "/effort", .description = "Set the reasoning effort"},
        {.name = "/plan", .description = "Plan before executing"},
        {.name = "/clear", .description = "Clear the conversation"},
        {.name = "/compact", .description = "Compact the conversation"},
        {.name = "/resume", .description = "Pick a conversation"},
        {.name = "/rewind", .description = "Roll back to an earlier message"},
        {.name = "/context", .description = "Context usage"},
        {.name = "/usage", .description = "Model quota usage"},
        {.name = "/config", .description = "Settings"},
        {.name = "/permissions", .description = "Tool permission rules"},
        {.name = "/goal", .description = "Run until the goal is verified"},
        {.name = "/mcp", .description = "MCP servers"},
        {.name = "/add-dir", .description = "Add a directory to the workspace"},
        {.name = "/agents", .description = "List the custom agents"},
        {.name = "/artifact", .description = "Artifact review"},
        {.name = "/boost", .description = "Boost multi-agent orchestrator"},
        {.name = "/browser", .description = "Browser agent for web tasks"},
        {.name = "/btw", .description = "Ask a side question"},
        {.name = "/changelog", .description = "Release notes"},
        {.name = "/codesearch", .description = "Search the code in the workspace"},
        {.name = "/copy", .description = "Copy the last response"},
        {.name = "/credits", .description = "Remaining credits"},
        {.name = "/deepagent", .description = "Deep agent: plan, build and verify (experimental)"},
        {.name = "/diff", .description = "Diff viewer"},
        {.name = "/exit", .description = "Exit agy"},
        {.name = "/feedback", .description = "Send feedback"},
        {.name = "/fork", .description = "Branch the conversation here"},
        {.name = "/grill-me", .description = "Interview me to align on a plan"},
        {.name = "/hooks", .description = "Manage hooks"},
        {.name = "/keybindings", .description = "Set custom keybindings"},
        {.name = "/learn", .description = "Capture reusable skills or rules"},
        {.name = "/logout", .description = "Log out"},
        {.name = "/open", .description = "Open a file, or list the opened files"},
        {.name = "/plugin", .description = "Manage plugins"},
        {.name = "/remote-control", .description = "Toggle Remote Control"},
        {.name = "/rename", .description = "Rename the conversation"},
        {.name = "/review-agent", .description = "Review agent for code changes (experimental)"},
        {.name = "/schedule", .description = "Run an instruction on a schedule"},
        {.name = "/skills", .description = "Skills"},
        {.name = "/statusline", .description = "Toggle the status line"},
        {.name = "/tasks", .description = "Background tasks"},
        {.name = "/teamwork-preview", .description = "A team of agents for a large project"},
        {.name = "/title", .description = "Toggle the terminal title"},
        {.name = "/voice", .description = "Dictate a prompt"},
    };
    return new std::vector<SlashCommand>(BuiltinCommands(kCommon, table));
  }();
  return *list;
}

const std::vector<SettingCommand>& settingCommands() {
  static const std::vector<SettingCommand>* list = new std::vector<SettingCommand>{
      {.Name = "/model", .Code = "model_changed"},
      {.Name = "/effort", .Code = "effort_changed"},
      {.Name = "/plan", .Code = "mode_changed", .Label = "Plan mode"},
  };
  return *list;
}

const std::vector<KeyBinding>& keymap() {
  static const std::vector<KeyBinding>* list = new std::vector<KeyBinding>{
      {"shift+tab", "mode-cycle", "Cycle default, accept edits, plan and auto"},
      {"esc", "interrupt", "Stop the stream"},
      {"ctrl+c", "interrupt", "Cancel; twice exits"},
      {"esc esc", "clear", "Clear the prompt"},
      {"ctrl+r", "artifacts", "Open the artifact review"},
      {"ctrl+o", "transcript", "Expand the tool reasoning"},
      {"up", "history", "Previous prompt"},
      {"ctrl+v", "paste-image", "Paste media"},
      {"alt+enter", "newline", "New line"},
      {"ctrl+b", "terminal", "Send running commands to the background"},
      {"ctrl+k", "terminal", "Approve the pending subagent action"},
      {"alt+m", "terminal", "Send now instead of queueing"},
      {"ctrl+g", "terminal", "Edit the prompt in an editor"},
      {"ctrl+l", "terminal", "Clear the screen"},
      {"ctrl+d", "terminal", "Exit (empty prompt, twice)"},
      {"!", "bash", "Shell mode"},
      {"/", "command", "Commands"},
      {"@", "mention", "Mention a file or subagent"},
      {"?", "help", "Help"},
  };
  return *list;
}

const std::vector<PendingPatterns>& pendingPatterns() {
  static const std::vector<PendingPatterns>* table = new std::vector<PendingPatterns>{
      {.AgentVersion = "1.3.4", .AllOf = {"Requesting permission for:", "Run this command?"}},
  };
  return *table;
}

agents::Capabilities Adapter::Capabilities() const {
  return {
      .PendingFromHooks = false,
      .PendingFromPTY = true,
      .PreassignSessionID = false,
      .ResumeByID = true,
      .ContinueLast = true,
      .Usage = std::string(kUsageExact),
      .RateLimits = true,
      .HookTrustRequired = false,
      .ReliableSessionEnd = false,
  };
}

ControlFacts Adapter::Controls() const {
  return {
      .Efforts = {"low", "medium", "high", "xhigh"},
      .Modes = {"default", "acceptEdits", "auto", "plan", "bypassPermissions"},
      .LiveModes = {"default", "acceptEdits", "auto", "plan"},
      .LiveChange = true,
      .LiveModel = true,
      .LiveEfforts = {"low", "medium", "high", "xhigh"},
      .LiveSetsDefault = true,
      .ResumeRunsDefault = true,
  };
}

std::string Adapter::DataRoot() const {
  if (!Root.empty()) return Root;
  return defaultRoot(HookOptions.Getenv);
}

Result<std::string> Adapter::LocateBinary(const EnvList& env) const { return agents::LocateBinary(env, agySearch()); }

Result<Command> Adapter::command(std::vector<std::string> lead, const LaunchParams& p) const {
  if (!p.PreassignID.empty()) return Fail(Errorf("agy: pre-assigned session id: %w", ErrUnsupported));
  if (Error err = p.Validate()) return Fail(err);
  Result<std::string> exe = ResolveBinary([this](const EnvList& env) { return LocateBinary(env); }, Bin, p);
  if (!exe) return Fail(exe.error());
  Command cmd{.Path = std::move(*exe), .Args = std::move(lead)};
  std::vector<std::string> controls = controlArgs(p.Model, p.Effort, p.PermissionMode);
  cmd.Args.insert(cmd.Args.end(), controls.begin(), controls.end());
  cmd.Env = SessionEnv(kID, p.TileID);
  return cmd;
}

Result<Command> Adapter::NewSession(const LaunchParams& p) const { return command({}, p); }

Result<Command> Adapter::Resume(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("agy: resume: %w", err));
  return command({"--conversation", std::string(native_id)}, p);
}

Result<Command> Adapter::Continue(const LaunchParams& p) const { return command({"-c"}, p); }

Result<Command> Adapter::WithPrompt(const Command& cmd, std::string_view prompt) const {
  return AppendPrompt(cmd, "-i", prompt);
}

std::vector<std::string> Adapter::AddDirArgs(std::string_view folder) const { return {AddDirFlag(folder)}; }

std::unique_ptr<agents::PendingDetector> Adapter::PendingDetector() const {
  return std::make_unique<PatternDetector>(NewPatternDetector(pendingPatterns(), ""));
}

Result<std::vector<std::string>> Adapter::HeadlessArgs(const HeadlessSpec&) const {
  return Fail(ErrProfileNotEnforceable);
}

Result<HeadlessResult> Adapter::ParseHeadless(std::string_view, const HeadlessSpec&) const {
  return Fail(ErrProfileNotEnforceable);
}

Result<std::vector<std::string>> Adapter::OneShotArgs(const OneShotSpec& spec) const {
  if (spec.ReadProject) {
    return Fail(Errorf("agy one-shot: reading a project is not supported (Find with AI runs on Claude Code only)"));
  }
  if (spec.Prompt.empty()) return Fail(Errorf("agy one-shot: no prompt"));
  if (spec.Prompt.size() > kOneShotMaxPrompt) {
    return Fail(Errorf("agy one-shot: the prompt is %d bytes, more than the %d an argument carries",
                       static_cast<int64_t>(spec.Prompt.size()), static_cast<int64_t>(kOneShotMaxPrompt)));
  }
  if (!spec.Model.empty()) {
    if (Error err = ValidateModelID(spec.Model)) return Fail(err);
  }
  if (!spec.Effort.empty() && !agyLaunchEffort(spec.Effort)) {
    return Fail(Errorf("agy one-shot: effort %q", spec.Effort));
  }
  std::vector<std::string> args = {"--output-format", "text", "--disable-slash-commands"};
  std::vector<std::string> controls = controlArgs(spec.Model, spec.Effort, "");
  args.insert(args.end(), controls.begin(), controls.end());
  args.push_back("-p=" + spec.Prompt);
  return args;
}

std::shared_ptr<HookInstaller> Adapter::Hooks() const { return Installer(HookOptions); }

std::shared_ptr<HookInstaller> Adapter::Statusline() const { return agy::Statusline(HookOptions); }

Result<ModelList> Adapter::Models(const Context&, const EnvList&) const {
  return Fail(Errorf("agy: models: %w", ErrNotImplemented));
}

Result<UsageReport> Adapter::Usage(const Context&, const KnownSession&) const {
  return Fail(Errorf("agy: usage: %w", ErrNotImplemented));
}

std::shared_ptr<const agents::Adapter> Adapter::WithConfigRoot(std::string root) const {
  auto copy = std::make_shared<Adapter>(*this);
  copy->Root = std::move(root);
  return copy;
}

void Register(Registry& r) { r.Register(std::make_shared<Adapter>()); }

void Register() { agents::Register(std::make_shared<Adapter>()); }

}  // namespace keplo::agents::agy
