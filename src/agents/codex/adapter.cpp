#include "agents/codex/adapter.h"

#include "agents/codex/controls.h"
#include "agents/codex/rollouts.h"
#include "agents/codex/screens.h"
#include "agents/codex/tail.h"
#include "agents/keys.h"
#include "agents/preview.h"

#include "agents/launch.h"
#include "agents/locate.h"
#include "agents/models.h"
#include "agents/reap.h"
#include "agents/rules.h"
#include "agents/times.h"
#include "base/format.h"
#include "base/text.h"

namespace keplo::agents::codex {

namespace {

const BinarySpec& codexSearch() {
  static const BinarySpec* spec = new BinarySpec{
      .Names = {"codex"},
      .Unix = {"~/.local/bin/codex"},
  };
  return *spec;
}

// The approval flags of the reviewer-mediated modes: the user, not a model,
// answers the program's approval requests.
constexpr std::string_view kUserReviewer = R"(approvals_reviewer="user")";

}  // namespace

std::string defaultRoot(const GetenvFunc& getenv) {
  // Taken as the user wrote it: the rollout paths the program writes begin
  // with this text, and cleaning it would make them differ.
  if (std::string dir = GetenvWith(getenv, kHomeVar); !dir.empty()) return dir;
  return homeRootJoin(getenv, {".codex"});
}

std::vector<std::string> controlArgs(std::string_view effort, std::string_view mode) {
  std::vector<std::string> out;
  if (!effort.empty()) {
    out.push_back("-c");
    out.push_back("model_reasoning_effort=" + Quote(effort));
  }
  if (mode == "default") {
    out.insert(out.end(), {"-s", "read-only", "-a", "on-request", "-c", std::string(kUserReviewer)});
  } else if (mode == "acceptEdits") {
    out.insert(out.end(), {"-s", "workspace-write", "-a", "on-request", "-c", std::string(kUserReviewer)});
  } else if (mode == "dontAsk") {
    out.insert(out.end(), {"-s", "workspace-write", "-a", "never", "-c", "sandbox_workspace_write.network_access=false"});
  } else if (mode == "auto") {
    out.push_back("--approve-for-me");
  } else if (mode == "bypassPermissions") {
    out.push_back("--dangerously-bypass-approvals-and-sandbox");
  }
  // "plan" is switched on after the start; other modes add nothing.
  return out;
}

agents::Capabilities Adapter::Capabilities() const {
  return {
      .PendingFromHooks = true,
      .PendingFromPTY = false,
      .PreassignSessionID = false,
      .ResumeByID = true,
      .ContinueLast = true,
      .Usage = std::string(kUsageExact),
      .RateLimits = true,
      .HookTrustRequired = true,
      .ReliableSessionEnd = true,
  };
}

std::string Adapter::DataRoot() const {
  if (!Root.empty()) return Root;
  return defaultRoot(HookOptions.Getenv);
}

Result<std::string> Adapter::LocateBinary(const EnvList& env) const {
  return agents::LocateBinary(env, codexSearch());
}

LivenessResult Adapter::Liveness(const Context& ctx, const KnownSession& s) const { return ProcessLiveness(ctx, s); }

Result<Command> Adapter::command(std::vector<std::string> lead, const LaunchParams& p) const {
  if (!p.PreassignID.empty()) return Fail(Errorf("codex: pre-assigned session id: %w", ErrUnsupported));
  if (Error err = p.Validate()) return Fail(err);
  Result<std::string> exe = ResolveBinary([this](const EnvList& env) { return LocateBinary(env); }, Bin, p);
  if (!exe) return Fail(exe.error());
  Command cmd{.Path = std::move(*exe), .Args = std::move(lead)};
  cmd.Args.insert(cmd.Args.end(), {"--no-daemon", "-c", "check_for_update_on_startup=false", "-c",
                                   std::string(kStatusLineArg)});
  if (!p.Cwd.empty()) {
    cmd.Args.push_back("-C");
    cmd.Args.push_back(p.Cwd);
  }
  Result<std::vector<std::string>> model = ModelArgs("-m", p.Model);
  if (!model) return Fail(model.error());
  cmd.Args.insert(cmd.Args.end(), model->begin(), model->end());
  std::vector<std::string> controls = controlArgs(p.Effort, p.PermissionMode);
  cmd.Args.insert(cmd.Args.end(), controls.begin(), controls.end());
  // The launch's own environment only served the search; the tile adds it.
  cmd.Env = SessionEnv(kID, p.TileID);
  return cmd;
}

Result<Command> Adapter::NewSession(const LaunchParams& p) const { return command({}, p); }

Result<Command> Adapter::Resume(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("codex: resume: %w", err));
  return command({"resume", std::string(native_id)}, p);
}

Result<Command> Adapter::Continue(const LaunchParams& p) const { return command({"resume", "--last"}, p); }

Result<Command> Adapter::Fork(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("codex: fork: %w", err));
  LaunchParams q = p;
  q.PreassignID.clear();
  return command({"fork", std::string(native_id)}, q);
}

Result<Command> Adapter::WithPrompt(const Command& cmd, std::string_view prompt) const {
  return AppendPrompt(cmd, "", prompt);
}

namespace {

// The text as a JSON string that TOML reads as the same basic string:
// invalid UTF-8 replaced, quotes, backslashes and control characters
// (DEL included) escaped, "/" never escaped.
std::string developerInstructionsValue(std::string_view text) {
  const std::string valid = ToValidUTF8(text);
  std::string out = "\"";
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\u%04x", static_cast<int>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::vector<std::string>> Adapter::InstructionArgs(const Command& cmd, std::string_view,
                                                          std::string_view text) const {
  if (Error err = InstructionsArg(cmd, text)) return Fail(err);
  std::string value = developerInstructionsValue(text);
  if (Error err = InstructionsArg(cmd, value)) return Fail(err);
  return std::vector<std::string>{"-c", "developer_instructions=" + value};
}

Result<ModelList> Adapter::Models(const Context&, const EnvList&) const {
  return Fail(Errorf("codex: models: %w", ErrNotImplemented));
}

Result<DiscoverResult> Adapter::Discover(const Context& ctx, Time since) const {
  return discover(ctx, DataRoot(), since);
}

std::string Adapter::rollout(const KnownSession& s) const { return rolloutOf(DataRoot(), s); }

std::vector<std::string> Adapter::rolloutsOf(const Context& ctx, std::string_view id) const {
  return codex::rolloutsOf(ctx, DataRoot(), id);
}

Turn Adapter::TurnState(const KnownSession& s) const { return turnStateOf(rollout(s)); }

bool Adapter::TurnCutOff(const KnownSession& s) const { return TurnState(s).State == kTurnMidTurn; }

agents::Detail Adapter::Detail(const KnownSession& s) const { return detailOf(rollout(s), s.Cwd); }

std::optional<Dialog> Adapter::ScreenDialog(const ScreenRows& rows) const { return screenDialog(rows); }

std::string Adapter::ScreenMode(const ScreenRows& rows) const { return screenMode(rows); }

std::vector<std::string> Adapter::CommandOutput(const ScreenRows& rows, std::string_view command) const {
  return commandOutput(rows, command);
}

bool Adapter::LocalOutputCommand(std::string_view command) const { return localOutputCommand(command); }

std::vector<std::string> Adapter::ScreenPanel(const ScreenRows& rows) const { return screenPanel(rows); }

std::vector<std::string> Adapter::CommandRefusals(const ScreenRows& rows, std::string_view command) const {
  return commandRefusals(rows, command);
}

bool Adapter::ScreenFirstRun(const ScreenRows& rows) const { return screenFirstRun(rows); }

ControlFacts Adapter::Controls() const { return controlFacts(); }

std::vector<LateControl> Adapter::LateControls(const LaunchParams& p) const { return lateControls(p); }

Result<bool> Adapter::DriveControl(Tile& tile, std::string_view control, std::string_view value) const {
  return driveControl(tile, control, value);
}

std::string Adapter::ControlCommand(std::string_view control, std::string_view value) const {
  return controlCommand(control, value);
}

std::string Adapter::ModeCycleKey() const { return modeCycleKey(); }

std::vector<std::string> Adapter::QuestionKeys(const std::vector<QuestionShape>& shapes,
                                               const std::vector<std::vector<int>>& picks,
                                               const std::vector<std::string>&) const {
  return questionKeys(shapes, picks);
}

std::vector<KeyBinding> Adapter::Keymap() const { return keymap(); }

std::vector<SettingCommand> Adapter::SettingCommands() const { return settingCommands(); }

std::vector<PromptKeyword> Adapter::PromptKeywords() const { return {}; }

std::vector<SlashCommand> Adapter::SlashCommands() const { return slashCommands(); }

std::shared_ptr<const agents::Adapter> Adapter::WithConfigRoot(std::string root) const {
  auto copy = std::make_shared<Adapter>(*this);
  copy->Root = std::move(root);
  return copy;
}

void Register(Registry& r) { r.Register(std::make_shared<Adapter>()); }

void Register() { agents::Register(std::make_shared<Adapter>()); }

}  // namespace keplo::agents::codex
