// The Codex adapter: drives the OpenAI Codex CLI, the `codex` program. This
// header holds the adapter value, its identity and constant facts, where the
// program keeps its files (the data root), the executable search, liveness,
// and the command lines of new, resumed, continued and forked sessions. The
// hook payloads it normalises are read in hook.cpp; the handlers it writes
// into the program's hooks file are in install.h.
//
// Adapter is a plain value: Root, Bin and HookOptions are its whole
// configuration, and the zero value is a working adapter (the default data
// root, the executable searched for each launch). Copies with Root set serve
// other accounts (WithConfigRoot).
//
// Discovery of its rollout files is rollouts.h; the end of a running
// session's rollout (turn state, session detail) is tail.h; the screen
// readers are screens.h and the live controls controls.h; exact usage from
// rollouts is usage.cpp and the transcript preview with its call states
// preview.h. The model listing is not part of this build: it answers
// ErrNotImplemented.
//
// Thread-safety: every operation is const and may be called from any thread
// at once; the adapter keeps no state of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/capabilities.h"
#include "agents/codex/install.h"
#include "agents/hook.h"
#include "agents/keys.h"
#include "agents/preview.h"
#include "agents/records.h"
#include "agents/hookinstall/installer.h"
#include "agents/models.h"
#include "base/env.h"

namespace keplo::agents::codex {

inline constexpr std::string_view kDisplayName = "OpenAI Codex CLI";
inline constexpr std::string_view kTestedVersion = "0.166.0";
inline constexpr std::string_view kMinVersion = "0.162.1";

// The environment variable that moves the program's data root.
inline constexpr std::string_view kHomeVar = "CODEX_HOME";

// The status line the launches configure: model with reasoning effort, the
// folder and the thread's name, which the screen readers rely on.
inline constexpr std::string_view kStatusLineArg =
    R"(tui.status_line=["model-with-reasoning","current-dir","thread-name"])";

// The default data root: CODEX_HOME read through getenv (the process
// environment when getenv is empty) when it is not empty, taken as it is
// (not cleaned); else ".codex" in the home folder; "" when no home folder is
// known.
std::string defaultRoot(const GetenvFunc& getenv);

// The launch-control arguments of an effort and a permission mode: the
// effort as a "-c" override with the word Go-quoted, then the sandbox and
// approval flags of the mode ("plan", empty and unknown modes add none).
std::vector<std::string> controlArgs(std::string_view effort, std::string_view mode);

class Adapter : public agents::Adapter,
                public Forker,
                public InitialPrompter,
                public Instructions,
                public ApprovalsProvider,
                public TurnStateSource,
                public TurnCutOffSource,
                public DetailSource,
                public LiveAgent,
                public TUIReader,
                public PanelReader,
                public CommandRefusalReader,
                public FirstRunReader,
                public Controller,
                public LaunchFinisher,
                public ControlDriver,
                public KeymapProvider,
                public PromptKeywordProvider,
                public CommandLister,
                public SettingCommandProvider,
                public Previewer,
                public PreviewRanger,
                public ActivitySource {
 public:
  std::string Root;  // the data root; empty for the default
  std::string Bin;   // the executable; empty to locate it for each launch
  // Handed to every installer the adapter makes. Its Getenv is also the
  // lookup through which the default data root reads CODEX_HOME.
  hookinstall::Options HookOptions;

  // ---- Identity and constant facts ----
  agents::ID ID() const override { return std::string(kID); }
  std::string DisplayName() const override { return std::string(kDisplayName); }
  std::string TestedVersion() const override { return std::string(kTestedVersion); }
  std::string MinVersion() const override { return std::string(kMinVersion); }
  agents::Capabilities Capabilities() const override;

  // ---- Files ----
  // Root when set, else defaultRoot with HookOptions.Getenv.
  std::string DataRoot() const;

  // ---- The program ----
  // "codex" on the PATH of env, then ~/.local/bin/codex (skipped when
  // KEPLO_AGENTS_PATH_ONLY begins with "1").
  Result<std::string> LocateBinary(const EnvList& env) const override;
  // By the agent process's pid and start time.
  LivenessResult Liveness(const Context& ctx, const KnownSession& s) const override;

  // ---- Launches ----
  // Each carries exactly KEPLO_TILE_ID and KEPLO_AGENT=codex in Env; the
  // program picks the session id, so a pre-assigned one is refused with
  // ErrUnsupported (wrapped). Other refusals wrap the errors of the launch
  // checks (ErrInvalidSessionID, ErrInvalidModelID, ErrBinaryNotFound).
  Result<Command> NewSession(const LaunchParams& p) const override;
  // "resume <id>"; "codex: resume: %w" for an invalid id.
  Result<Command> Resume(const LaunchParams& p, std::string_view native_id) const override;
  // "resume --last".
  Result<Command> Continue(const LaunchParams& p) const override;
  // "fork <id>"; the launch's pre-assigned id is dropped.
  Result<Command> Fork(const LaunchParams& p, std::string_view native_id) const override;
  bool ForkTakesID() const override { return false; }
  // The prompt, unchanged, as the last argument (AppendPrompt's checks).
  Result<Command> WithPrompt(const Command& cmd, std::string_view prompt) const override;
  // "-c" and "developer_instructions=" with the text as a JSON string that
  // is also a TOML basic string; refused (ErrUnsupported) as InstructionsArg
  // refuses the text or its quoted form.
  Result<std::vector<std::string>> InstructionArgs(const Command& cmd, std::string_view path,
                                                   std::string_view text) const override;
  // None: approvals arrive through hooks.
  std::unique_ptr<agents::PendingDetector> PendingDetector() const override { return nullptr; }

  // ---- Hooks (hook.cpp, install.cpp) ----
  Result<Event> NormalizeHook(std::string_view native_event, std::string_view payload,
                              const EnvMap& hook_env) const override;
  // Fresh installers for the hooks file, built from HookOptions.
  std::shared_ptr<HookInstaller> Hooks() const override;
  std::shared_ptr<HookInstaller> Approvals() const override;

  // ---- Rollouts (rollouts.cpp, tail.cpp) ----
  // The sessions under sessions/ and archived_sessions/ of the data root.
  Result<DiscoverResult> Discover(const Context& ctx, Time since) const override;
  // The session's rollout: its transcript path when that is a regular file,
  // else the first rollout of its id under the data root; "" when none.
  std::string rollout(const KnownSession& s) const;
  // Every rollout of one session id, oldest first.
  std::vector<std::string> rolloutsOf(const Context& ctx, std::string_view id) const;
  Turn TurnState(const KnownSession& s) const override;
  bool TurnCutOff(const KnownSession& s) const override;
  agents::Detail Detail(const KnownSession& s) const override;

  // ---- The screen (screens.cpp) ----
  std::optional<Dialog> ScreenDialog(const ScreenRows& rows) const override;
  std::string ScreenMode(const ScreenRows& rows) const override;
  std::vector<std::string> CommandOutput(const ScreenRows& rows, std::string_view command) const override;
  bool LocalOutputCommand(std::string_view command) const override;
  std::vector<std::string> ScreenPanel(const ScreenRows& rows) const override;
  std::vector<std::string> CommandRefusals(const ScreenRows& rows, std::string_view command) const override;
  bool ScreenFirstRun(const ScreenRows& rows) const override;

  // ---- Live controls (controls.cpp) ----
  ControlFacts Controls() const override;
  std::vector<LateControl> LateControls(const LaunchParams& p) const override;
  Result<bool> DriveControl(Tile& tile, std::string_view control, std::string_view value) const override;
  std::string ControlCommand(std::string_view control, std::string_view value) const override;
  std::string ModeCycleKey() const override;
  std::vector<std::string> QuestionKeys(const std::vector<QuestionShape>& shapes,
                                        const std::vector<std::vector<int>>& picks,
                                        const std::vector<std::string>& typed) const override;
  std::vector<KeyBinding> Keymap() const override;
  std::vector<SettingCommand> SettingCommands() const override;
  std::vector<PromptKeyword> PromptKeywords() const override;
  std::vector<SlashCommand> SlashCommands() const override;

  // ---- The transcript preview (preview.cpp) ----
  // The preview of the session's rollout.
  Result<std::vector<PreviewEntry>> Preview(const Context& ctx, const KnownSession& s, int n) const override;
  // The rollout and a maker of fresh parsers; none for a subagent part.
  std::optional<PreviewRangeRef> PreviewRange(const KnownSession& s, std::string_view subagent_id) const override;
  // The rollout, or nothing when none is found.
  std::vector<std::string> ActivityFiles(const KnownSession& s) const override;

  // ---- Usage (usage.cpp) ----
  // Exact totals, one message per reply (ids stable across reads), the
  // model, the last rate-limit windows and plan, from the transcript path
  // alone when set, else every rollout of the id. No rollout, or one that is
  // gone: "codex <id>: agents: session files not found".
  Result<UsageReport> Usage(const Context& ctx, const KnownSession& s) const override;

  // ---- Not in this build ----
  Result<ModelList> Models(const Context& ctx, const EnvList& env) const override;

  std::shared_ptr<const agents::Adapter> WithConfigRoot(std::string root) const override;

 private:
  // The one builder behind the four launches: the leading arguments, the
  // fixed overrides, folder, model and launch controls.
  Result<Command> command(std::vector<std::string> lead, const LaunchParams& p) const;
};

// Files an empty Adapter in the registry under "codex".
void Register(Registry& r);
// Files it in the package registry.
void Register();

}  // namespace keplo::agents::codex
