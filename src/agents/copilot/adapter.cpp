#include "agents/copilot/adapter.h"

#include <re2/re2.h>

#include "agents/launch.h"
#include "agents/listing.h"
#include "agents/locate.h"
#include "agents/reap.h"
#include "agents/screen.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::agents::copilot {

namespace {

const BinarySpec& copilotSearch() {
  static const BinarySpec* spec = new BinarySpec{
      .Names = {"copilot"},
      .Unix = {"/opt/homebrew/bin/copilot", "/usr/local/bin/copilot", "~/.local/bin/copilot"},
      .Windows = {"%APPDATA%\\npm\\copilot", "%LOCALAPPDATA%\\Microsoft\\WinGet\\Links\\copilot"},
  };
  return *spec;
}

std::vector<std::string> copilotModeArgs(std::string_view mode) {
  if (mode == "plan") return {"--mode", "plan"};
  if (mode == "autopilot") return {"--mode", "autopilot"};
  if (mode == "bypassPermissions") return {"--allow-all"};
  return {};
}

// A control character (C0, DEL, C1 as UTF-8) anywhere in the text.
bool copilotHasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// The text split at "\n" (the pieces keep any "\r").
std::vector<std::string_view> copilotLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string defaultRoot(const GetenvFunc& getenv) {
  if (std::string dir = GetenvWith(getenv, kHomeVar); !dir.empty()) return path::Clean(dir);
  return homeRootJoin(getenv, {".copilot"});
}

std::vector<ModelOption> ParseModels(std::string_view output) {
  ModelSet set;
  bool begun = false;
  for (std::string_view raw : copilotLines(output)) {
    const std::string line = CleanListingLine(raw);
    if (!begun) {
      if (line.starts_with("`model`:")) {
        begun = true;
        set.Add("auto", "Auto", false);
      }
      continue;
    }
    if (!line.starts_with("- ")) break;
    std::string_view id = TrimSpace(std::string_view(line).substr(2));
    while (!id.empty() && (id.front() == '"' || id.front() == '\'' || id.front() == '`')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '"' || id.back() == '\'' || id.back() == '`')) id.remove_suffix(1);
    set.Add(id, id, false);
  }
  if (set.Models.size() < 2) return {};
  return std::move(set.Models);
}

std::vector<SlashCommand> ParseHelpCommands(std::string_view output) {
  static const re2::RE2* re = new re2::RE2(R"(^\s+(/[a-z0-9][a-z0-9-]*)\s{2,}(\S.*)$)");
  std::vector<SlashCommand> out;
  for (std::string_view raw : copilotLines(output)) {
    std::string line = StripANSI(raw);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name, text;
    if (!re2::RE2::FullMatch(line, *re, &name, &text)) continue;
    out.push_back({.name = name, .description = ShortDescription(text)});
  }
  return out;
}

const std::vector<SlashCommand>& builtinCommands() {
  static const std::vector<SlashCommand>* list = [] {
    static const std::vector<std::string> kCommon = {"/help", "/model",  "/clear",     "/new",         "/compact",
                                                     "/context", "/usage", "/resume", "/plan",       "/autopilot",
                                                     "/permissions", "/init", "/agent", "/mcp", "/login"};
    const std::vector<SlashCommand> table = {
        {.name = "/add-dir", .description = "Allow access to a directory"},
        {.name = "/agent", .description = "Select an agent"},
        {.name = "/allow-all", .description = "Allow all tools, paths and URLs"},
        {.name = "/announcements", .description = "Product announcements"},
        {.name = "/app", .description = "Open the desktop app"},
        {.name = "/ask", .description = "Ask a side question"},
        {.name = "/autopilot", .description = "Toggle autopilot"},
        {.name = "/changelog", .description = "Release notes"},
        {.name = "/chronicle", .description = "The session's timeline"},
        {.name = "/clear", .description = "Abandon the session and start fresh"},
        {.name = "/collect-debug-logs", .description = "Collect the debug logs"},
        {.name = "/compact", .description = "Summarize the history"},
        {.name = "/computer", .description = "Computer use"},
        {.name = "/context", .description = "Context window usage"},
        {.name = "/copy", .description = "Copy the last response"},
        {.name = "/cwd", .description = "Change the working directory"},
        {.name = "/delegate", .description = "Send the session to GitHub for a pull request"},
        {.name = "/diagnose", .description = "Diagnose the installation"},
        {.name = "/diff", .description = "Review the changes"},
        {.name = "/env", .description = "The loaded environment"},
        {.name = "/exit", .description = "Exit the CLI"},
        {.name = "/experimental", .description = "Experimental features"},
        {.name = "/feedback", .description = "Send feedback"},
        {.name = "/fleet", .description = "Parallel subagents"},
        {.name = "/footer", .description = "Configure the footer"},
        {.name = "/fork", .description = "Fork the session"},
        {.name = "/help", .description = "Help for the interactive commands"},
        {.name = "/ide", .description = "Connect to an IDE"},
        {.name = "/init", .description = "Copilot instructions for this repository"},
        {.name = "/instructions", .description = "The custom instruction files"},
        {.name = "/keep-alive", .description = "Keep the machine awake"},
        {.name = "/limits", .description = "Usage limits"},
        {.name = "/list-dirs", .description = "The allowed directories"},
        {.name = "/login", .description = "Log in to Copilot"},
        {.name = "/logout", .description = "Log out of Copilot"},
        {.name = "/lsp", .description = "Language servers"},
        {.name = "/mcp", .description = "Manage MCP servers"},
        {.name = "/memory", .description = "Manage the memory"},
        {.name = "/model", .description = "Select the model"},
        {.name = "/move", .description = "Move the session"},
        {.name = "/new", .description = "Start a new conversation"},
        {.name = "/permissions", .description = "Switch the permission mode"},
        {.name = "/plan", .description = "Plan before coding"},
        {.name = "/plugin", .description = "Manage plugins"},
        {.name = "/pr", .description = "Work with pull requests"},
        {.name = "/refine", .description = "Refine the prompt"},
        {.name = "/remote", .description = "Remote sessions"},
        {.name = "/rename", .description = "Rename the session"},
        {.name = "/research", .description = "Deep research"},
        {.name = "/reset-allowed-tools", .description = "Reset the allowed tools"},
        {.name = "/restart", .description = "Restart the CLI"},
        {.name = "/resume", .description = "Switch sessions"},
        {.name = "/review", .description = "Review the code changes"},
        {.name = "/rewind", .description = "Rewind the last turn and its file changes"},
        {.name = "/rubber-duck", .description = "Talk the problem through"},
        {.name = "/sandbox", .description = "Sandbox settings"},
        {.name = "/search", .description = "Search the conversation"},
        {.name = "/security-review", .description = "Review the changes for security issues"},
        {.name = "/session", .description = "Session information"},
        {.name = "/settings", .description = "Settings"},
        {.name = "/share", .description = "Share the session"},
        {.name = "/skills", .description = "Manage skills"},
        {.name = "/statusline", .description = "Configure the status line"},
        {.name = "/subagents", .description = "Subagent settings"},
        {.name = "/tasks", .description = "Subagents and shell commands"},
        {.name = "/terminal-setup", .description = "Set up the terminal"},
        {.name = "/theme", .description = "Change the theme"},
        {.name = "/update", .description = "Update the CLI"},
        {.name = "/usage", .description = "Session usage"},
        {.name = "/user", .description = "Switch the GitHub user"},
        {.name = "/version", .description = "The CLI version"},
        {.name = "/vim", .description = "Toggle vim editing"},
        {.name = "/voice", .description = "Dictate a prompt"},
        {.name = "/worktree", .description = "Continue in a new worktree"},
    };
    return new std::vector<SlashCommand>(BuiltinCommands(kCommon, table));
  }();
  return *list;
}

const std::vector<KeyBinding>& keymap() {
  static const std::vector<KeyBinding>* list = new std::vector<KeyBinding>{
      {"shift+tab", "mode-cycle", "Cycle standard, plan and autopilot"},
      {"esc esc", "interrupt", "Interrupt the turn"},
      {"ctrl+c", "interrupt", "Cancel, or clear the input"},
      {"ctrl+o", "transcript", "Expand the timeline"},
      {"ctrl+r", "search", "Search the prompt history"},
      {"up", "history", "Previous prompt"},
      {"alt+v", "paste-image", "Paste an image"},
      {"ctrl+v", "paste-image", "Paste as an attachment"},
      {"alt+enter", "newline", "New line"},
      {"ctrl+t", "terminal", "Show or hide the reasoning"},
      {"ctrl+g", "terminal", "Edit the prompt in an editor"},
      {"ctrl+l", "terminal", "Clear the screen"},
      {"ctrl+d", "terminal", "Quit"},
      {"!", "bash", "Run a shell command"},
      {"/", "command", "Commands"},
      {"@", "mention", "Mention a file"},
      {"?", "help", "Quick help"},
  };
  return *list;
}

const std::vector<SettingCommand>& settingCommands() {
  static const std::vector<SettingCommand>* list = new std::vector<SettingCommand>{
      {.Name = "/model", .Code = "model_changed"},
      {.Name = "/plan", .Code = "mode_changed", .Label = "Plan mode"},
      {.Name = "/autopilot", .Code = "mode_changed", .Label = "Autopilot", .Toggle = true},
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

ControlFacts Adapter::Controls() const {
  return {
      .Efforts = {"low", "medium", "high", "xhigh", "max"},
      .Modes = {"default", "plan", "autopilot", "bypassPermissions"},
      .LiveModes = {"default", "plan", "autopilot"},
      .LiveChange = true,
      .LiveModel = true,
  };
}

std::string Adapter::DataRoot() const {
  if (!Root.empty()) return Root;
  return defaultRoot(HookOptions.Getenv);
}

Result<std::string> Adapter::LocateBinary(const EnvList& env) const {
  return agents::LocateBinary(env, copilotSearch());
}

LivenessResult Adapter::Liveness(const Context& ctx, const KnownSession& s) const { return ProcessLiveness(ctx, s); }

Result<Command> Adapter::command(std::vector<std::string> lead, const LaunchParams& p) const {
  if (Error err = p.Validate()) return Fail(err);
  Result<std::string> exe = ResolveBinary([this](const EnvList& env) { return LocateBinary(env); }, Bin, p);
  if (!exe) return Fail(exe.error());
  Result<std::vector<std::string>> model = ModelArgs("--model", p.Model);
  if (!model) return Fail(model.error());
  Command cmd{.Path = std::move(*exe), .Args = std::move(lead)};
  cmd.Args.insert(cmd.Args.end(), model->begin(), model->end());
  if (!p.Effort.empty()) cmd.Args.insert(cmd.Args.end(), {"--reasoning-effort", p.Effort});
  std::vector<std::string> mode = copilotModeArgs(p.PermissionMode);
  cmd.Args.insert(cmd.Args.end(), mode.begin(), mode.end());
  // An npm ".cmd" wrapper is replaced by the Node program it starts (never
  // the case on this platform's paths).
  const EnvList env = p.Env.has_value() ? *p.Env : Environ();
  if (std::optional<NpmShim> shim = ResolveNpmShim(cmd.Path, env)) {
    cmd.Path = shim->Program;
    cmd.Args.insert(cmd.Args.begin(), shim->Args.begin(), shim->Args.end());
  }
  cmd.Env = SessionEnv(kID, p.TileID);
  return cmd;
}

Result<Command> Adapter::NewSession(const LaunchParams& p) const {
  if (!p.PreassignID.empty()) return command({"--resume=" + p.PreassignID}, p);
  return command({}, p);
}

Result<Command> Adapter::Resume(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("copilot: resume: %w", err));
  return command({"--resume=" + std::string(native_id)}, p);
}

Result<Command> Adapter::Continue(const LaunchParams& p) const { return command({"--continue"}, p); }

Result<Command> Adapter::WithPrompt(const Command& cmd, std::string_view prompt) const {
  return AppendPrompt(cmd, "-i", prompt);
}

std::vector<std::string> Adapter::AddDirArgs(std::string_view folder) const { return {AddDirFlag(folder)}; }

Result<ModelList> Adapter::Models(const Context& ctx, const EnvList& env) const {
  std::optional<EnvList> given;
  if (!env.empty()) given = env;
  Result<std::string> exe =
      ResolveBinary([this](const EnvList& e) { return LocateBinary(e); }, Bin, LaunchParams{.Env = given});
  if (!exe) return Fail(exe.error());
  ListingOutput out = runListing(ctx, ListingTimeout, *exe, {"help", "config"}, given);
  std::vector<ModelOption> models = ParseModels(out.out);
  if (models.empty()) {
    if (out.err) return Fail(out.err);
    return Fail(Errorf("agents: %s: listing returned no models", kID));
  }
  return ModelList{.agent = std::string(kID),
                   .models = json::List<ModelOption>(std::move(models)),
                   .source = std::string(kModelSourceCLI),
                   .fetchedAt = keplo::Now().UTC()};
}

Result<std::vector<SlashCommand>> Adapter::CLICommands(const Context& ctx, std::string_view exe,
                                                       const EnvList& env) const {
  ListingOutput out = runListing(ctx, ListingTimeout, exe, {"help", "commands"}, env);
  std::vector<SlashCommand> cmds = ParseHelpCommands(out.out);
  if (cmds.empty() && out.err) return Fail(out.err);
  return cmds;
}

std::string Adapter::ControlCommand(std::string_view control, std::string_view value) const {
  if (control == "model") {
    // The text is typed into the agent's terminal: only a valid model id may
    // follow, never further input.
    if (!value.empty() && ValidateModelID(value)) return "";
    return "/model --session " + std::string(value);
  }
  if (control == "rename" && !value.empty()) {
    if (copilotHasControl(value)) return "";
    return "/rename " + std::string(value);
  }
  return "";
}

Result<DiscoverResult> Adapter::Discover(const Context&, Time) const {
  return Fail(Errorf("copilot: discover: %w", ErrNotImplemented));
}

Result<UsageReport> Adapter::Usage(const Context&, const KnownSession&) const {
  return Fail(Errorf("copilot: usage: %w", ErrNotImplemented));
}

std::shared_ptr<const agents::Adapter> Adapter::WithConfigRoot(std::string root) const {
  auto copy = std::make_shared<Adapter>(*this);
  copy->Root = std::move(root);
  return copy;
}

void Register(Registry& r) { r.Register(std::make_shared<Adapter>()); }

void Register() { agents::Register(std::make_shared<Adapter>()); }

}  // namespace keplo::agents::copilot
