#include "agents/claude/adapter.h"

#include "agents/claude/controls.h"
#include "agents/claude/dialogs.h"
#include "agents/claude/discover.h"
#include "agents/claude/process.h"
#include "agents/claude/questions.h"
#include "agents/claude/tasks.h"
#include "agents/claude/tui.h"
#include "agents/filelookup.h"
#include "agents/launch.h"
#include "agents/locate.h"
#include "agents/models.h"
#include "agents/reap.h"
#include "agents/times.h"
#include "base/env.h"
#include "base/paths.h"

namespace keplo::agents::claude {

namespace {

const BinarySpec& Search() {
  static const BinarySpec* spec = new BinarySpec{
      .Names = {"claude"},
      .Unix = {"~/.claude/local/claude", "~/.local/bin/claude"},
  };
  return *spec;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string defaultRoot(const GetenvFunc& getenv) {
  std::string dir = GetenvWith(getenv, kConfigDirVar);
  if (!dir.empty()) return path::Clean(dir);
  return homeRootJoin(getenv, {".claude"});
}

std::string projectSlug(std::string_view cwd) {
  std::string out(cwd);
  for (char& c : out) {
    if (!IsAlnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

agents::Capabilities Adapter::Capabilities() const {
  return {
      .PendingFromHooks = true,
      .PendingFromPTY = false,
      .PreassignSessionID = true,
      .ResumeByID = true,
      .ContinueLast = true,
      .Usage = std::string(kUsageEstimate),
      .RateLimits = true,
      .HookTrustRequired = false,
      .ReliableSessionEnd = true,
  };
}

std::string Adapter::DataRoot() const {
  if (!Root.empty()) return Root;
  return defaultRoot(HookOptions.Getenv);
}

std::string Adapter::transcript(const KnownSession& s) const {
  std::vector<std::string> candidates;
  std::string root = DataRoot();
  if (SafeID(s.NativeID) && !root.empty()) {
    // The root is taken literally, not as a pattern of its own.
    std::string projects = path::Join(GlobEscape(root), "projects");
    std::string file = s.NativeID + ".jsonl";
    if (!s.Cwd.empty()) candidates.push_back(path::Join(projects, projectSlug(s.Cwd), file));
    candidates.push_back(path::Join(projects, "*", file));
  }
  return ExistingFile(s.TranscriptPath, candidates);
}

Result<std::string> Adapter::LocateBinary(const EnvList& env) const { return agents::LocateBinary(env, Search()); }

LivenessResult Adapter::Liveness(const Context& ctx, const KnownSession& s) const { return ProcessLiveness(ctx, s); }

Result<Command> Adapter::command(std::vector<std::string> lead, const LaunchParams& p) const {
  if (Error err = p.Validate()) return Fail(err);
  Result<std::string> exe = ResolveBinary([this](const EnvList& env) { return LocateBinary(env); }, Bin, p);
  if (!exe) return Fail(exe.error());
  Command cmd{.Path = std::move(*exe), .Args = std::move(lead)};
  if (!p.Model.empty()) {
    cmd.Args.push_back("--model");
    cmd.Args.push_back(p.Model);
  }
  if (!p.Effort.empty()) {
    cmd.Args.push_back("--effort");
    cmd.Args.push_back(p.Effort);
  }
  if (!p.PermissionMode.empty()) {
    // The program shows its default mode as "manual" and takes that name.
    cmd.Args.push_back("--permission-mode");
    cmd.Args.push_back(p.PermissionMode == "default" ? "manual" : p.PermissionMode);
  }
  cmd.Env = SessionEnv(kID, p.TileID);
  cmd.Env.push_back("CLAUDE_BG_TCC_DISCLAIMED=1");
  return cmd;
}

Result<Command> Adapter::NewSession(const LaunchParams& p) const {
  std::vector<std::string> lead;
  if (!p.PreassignID.empty()) lead = {"--session-id", p.PreassignID};
  return command(std::move(lead), p);
}

Result<Command> Adapter::Resume(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("claude: resume: %w", err));
  return command({"--resume", std::string(native_id)}, p);
}

Result<Command> Adapter::Continue(const LaunchParams& p) const { return command({"--continue"}, p); }

Result<Command> Adapter::Fork(const LaunchParams& p, std::string_view native_id) const {
  if (Error err = ValidateSessionID(native_id)) return Fail(Errorf("claude: fork: %w", err));
  LaunchParams q = p;
  q.PreassignID.clear();
  return command({"--resume", std::string(native_id), "--fork-session"}, q);
}

Result<Command> Adapter::WithPrompt(const Command& cmd, std::string_view prompt) const {
  return AppendPrompt(cmd, "", prompt);
}

std::vector<std::string> Adapter::AddDirArgs(std::string_view folder) const { return {AddDirFlag(folder)}; }

std::optional<Dialog> Adapter::ScreenDialog(const ScreenRows& rows) const { return claude::ScreenDialog(rows); }
std::string Adapter::ScreenMode(const ScreenRows& rows) const { return claude::ScreenMode(rows); }

std::string Adapter::ControlCommand(std::string_view control, std::string_view value) const {
  return claude::ControlCommand(control, value);
}

std::string Adapter::ModeCycleKey() const { return claude::ModeCycleKey(); }

std::vector<std::string> Adapter::QuestionKeys(const std::vector<QuestionShape>& shapes,
                                               const std::vector<std::vector<int>>& picks,
                                               const std::vector<std::string>& typed) const {
  return claude::QuestionKeys(shapes, picks, typed);
}

ControlFacts Adapter::Controls() const { return claude::Controls(); }

Result<bool> Adapter::DriveControl(Tile& tile, std::string_view control, std::string_view value) const {
  return claude::DriveControl(tile, control, value);
}

bool Adapter::MatchName(std::string_view name) const { return claude::MatchName(name); }

std::optional<procscan::MatchResult> Adapter::MatchProcess(const procscan::ProcessInfo& p) const {
  return claude::MatchProcess(p);
}

std::optional<std::string> Adapter::SessionForProcess(const Context&, const procscan::Query& q) const {
  return claude::SessionForProcess(DataRoot(), q);
}

bool Adapter::MatchWork(const procscan::ProcessInfo& p) const { return claude::MatchWork(p); }

std::shared_ptr<const agents::Adapter> Adapter::WithConfigRoot(std::string root) const {
  auto copy = std::make_shared<Adapter>(*this);
  copy->Root = std::move(root);
  return copy;
}

void Register(Registry& r) {
  r.Register(std::make_shared<Adapter>());
}

void Register() {
  agents::Register(std::make_shared<Adapter>());
}

}  // namespace keplo::agents::claude
