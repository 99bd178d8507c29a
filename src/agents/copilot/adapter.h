// The GitHub Copilot CLI adapter: drives the `copilot` program. This header
// holds the adapter value, its identity and constant facts, the data root,
// the executable search, the command lines of new, resumed and continued
// sessions, the model listing (`copilot help config`), the slash commands
// (a built-in table and `copilot help commands`), the launch and live
// controls and the fixed tables the hub shows. The hooks file it installs is
// in install.h.
//
// The hook payloads it normalises are read in hook.cpp; its screen (the
// boxed dialogs, the question form, the mode footer) and the keys that answer
// a question form in screen.cpp.
//
// The session-state files (discovery, usage) are not part of this build:
// those operations answer ErrNotImplemented.
//
// Thread-safety: every operation is const and may be called from any thread
// at once; the tables are built once, on first use, and only read after.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/capabilities.h"
#include "agents/copilot/install.h"
#include "agents/hook.h"
#include "agents/hookinstall/installer.h"
#include "agents/keys.h"
#include "agents/models.h"
#include "agents/preview.h"
#include "agents/records.h"
#include "base/env.h"
#include "base/time.h"

namespace keplo::agents::copilot {

inline constexpr std::string_view kDisplayName = "GitHub Copilot CLI";
inline constexpr std::string_view kTestedVersion = "1.0.97";
inline constexpr std::string_view kMinVersion = "1.0.97";
inline constexpr std::string_view kHomeVar = "COPILOT_HOME";

// COPILOT_HOME through getenv (the process environment when it is empty),
// cleaned, when not empty; else ".copilot" in the home folder.
std::string defaultRoot(const GetenvFunc& getenv);

// The models of `copilot help config`: "auto" and the values listed under
// the "`model`:" entry; none when fewer than two.
std::vector<ModelOption> ParseModels(std::string_view output);
// The commands of `copilot help commands`: indented "/name", two or more
// blanks, a description (its first sentence kept), in output order.
std::vector<SlashCommand> ParseHelpCommands(std::string_view output);

const std::vector<SlashCommand>& builtinCommands();
const std::vector<KeyBinding>& keymap();
const std::vector<SettingCommand>& settingCommands();

class Adapter : public agents::Adapter,
                public InitialPrompter,
                public DirAdder,
                public CommandLister,
                public CommandFetcher,
                public Controller,
                public ModelGrouper,
                public KeymapProvider,
                public PromptKeywordProvider,
                public SettingCommandProvider,
                public ApprovalsProvider,
                public LiveAgent,
                public TUIReader {
 public:
  std::string Root;  // the data root; empty for the default
  std::string Bin;   // the executable; empty to locate it for each launch
  // Handed to the hook installer; its Getenv also reads COPILOT_HOME.
  hookinstall::Options HookOptions;
  // The time limit of the listings (tests shorten it).
  Duration ListingTimeout = std::chrono::seconds(15);

  agents::ID ID() const override { return std::string(kID); }
  std::string DisplayName() const override { return std::string(kDisplayName); }
  std::string TestedVersion() const override { return std::string(kTestedVersion); }
  std::string MinVersion() const override { return std::string(kMinVersion); }
  agents::Capabilities Capabilities() const override;
  ControlFacts Controls() const override;
  std::string DataRoot() const;

  // "copilot" on PATH, then /opt/homebrew/bin, /usr/local/bin, ~/.local/bin.
  Result<std::string> LocateBinary(const EnvList& env) const override;
  LivenessResult Liveness(const Context& ctx, const KnownSession& s) const override;

  // "--resume=<id>" for a pre-assigned id (the CLI starts a new session
  // under it).
  Result<Command> NewSession(const LaunchParams& p) const override;
  // "--resume=<id>"; "copilot: resume: %w" for an invalid id.
  Result<Command> Resume(const LaunchParams& p, std::string_view native_id) const override;
  // "--continue".
  Result<Command> Continue(const LaunchParams& p) const override;
  Result<Command> WithPrompt(const Command& cmd, std::string_view prompt) const override;
  std::vector<std::string> AddDirArgs(std::string_view folder) const override;
  // None: approvals arrive through hooks.
  std::unique_ptr<agents::PendingDetector> PendingDetector() const override { return nullptr; }

  // `copilot help config`; ErrBinaryNotFound when there is no executable.
  Result<ModelList> Models(const Context& ctx, const EnvList& env) const override;
  std::string ModelGroup(const ModelOption& option) const override { return VendorGroup(option.id); }
  std::vector<SlashCommand> SlashCommands() const override { return builtinCommands(); }
  // `copilot help commands`: a non-empty parse wins over the run's error.
  Result<std::vector<SlashCommand>> CLICommands(const Context& ctx, std::string_view exe,
                                                const EnvList& env) const override;
  std::vector<KeyBinding> Keymap() const override { return keymap(); }
  std::vector<PromptKeyword> PromptKeywords() const override { return {}; }
  std::vector<SettingCommand> SettingCommands() const override { return settingCommands(); }

  // The text typed to change a control of a running session: "/model
  // --session <model>" (an empty model opens the picker), "/rename <name>";
  // empty for other controls and for values that are unsafe to type (a model
  // id that fails ValidateModelID, a name with control characters).
  std::string ControlCommand(std::string_view control, std::string_view value) const override;
  // Back-tab: cycles standard, plan and autopilot.
  std::string ModeCycleKey() const override { return "\x1b[Z"; }

  // ---- Screen (screen.cpp) ----
  // The boxed dialog above the navigation footer (trust, plan, approval), else
  // the question form above the form footer.
  std::optional<Dialog> ScreenDialog(const ScreenRows& rows) const override;
  // The mode of the footer among the last four non-blank rows: "default",
  // "plan", "autopilot" or "bypassPermissions"; empty when none shows.
  std::string ScreenMode(const ScreenRows& rows) const override;
  // One key sequence per question: Down to the pick (or to the free-text row
  // for a typed answer), Space on each pick of a multiple choice, the typed
  // answer as a bracketed paste, CR. Empty when a pick is outside the options.
  std::vector<std::string> QuestionKeys(const std::vector<QuestionShape>& shapes,
                                        const std::vector<std::vector<int>>& picks,
                                        const std::vector<std::string>& typed) const override;

  // ---- Hooks (hook.cpp, install.cpp) ----
  Result<Event> NormalizeHook(std::string_view native_event, std::string_view payload,
                              const EnvMap& hook_env) const override;
  std::shared_ptr<HookInstaller> Hooks() const override { return Installer(HookOptions); }
  std::shared_ptr<HookInstaller> Approvals() const override { return hookinstall::New(approvalsSpec(), HookOptions); }

  // ---- Not in this build ----
  Result<DiscoverResult> Discover(const Context& ctx, Time since) const override;
  Result<UsageReport> Usage(const Context& ctx, const KnownSession& s) const override;

  std::shared_ptr<const agents::Adapter> WithConfigRoot(std::string root) const override;

 private:
  Result<Command> command(std::vector<std::string> lead, const LaunchParams& p) const;
};

void Register(Registry& r);
void Register();

}  // namespace keplo::agents::copilot
