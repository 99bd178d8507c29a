// The Grok Build adapter: drives the `grok` program. This header holds the
// adapter value, its identity and constant facts, the data root, the
// executable search, the command lines of new, resumed, continued and forked
// sessions, the recognition of the CLI's browser sign-in screen and the fixed
// tables the hub shows. The hooks file it installs is in install.h.
//
// The search takes any `grok` on the PATH: an unrelated program of that name
// would be taken for Grok Build (the health check shows its version).
//
// The hook payloads it normalises are read in hook.cpp; its screen (the
// approval, question and plan cards, the mode in a card's border), the keys
// that answer a question card and the live controls in screen.cpp.
//
// The session folders are read in sessions.cpp (discovery, usage),
// children.cpp (child sessions of subagents), detail.cpp (turn state, detail,
// plans) and process.cpp (liveness, live figures, the process matcher). The
// model listing is not part of this build: it answers ErrNotImplemented.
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
#include "agents/grok/install.h"
#include "agents/hook.h"
#include "agents/hookinstall/installer.h"
#include "agents/keys.h"
#include "agents/models.h"
#include "agents/preview.h"
#include "agents/records.h"
#include "base/env.h"
#include "procscan/match.h"

namespace keplo::agents::grok {

inline constexpr std::string_view kDisplayName = "Grok Build";
inline constexpr std::string_view kTestedVersion = "1.0.88";
inline constexpr std::string_view kMinVersion = "1.0.52";
inline constexpr std::string_view kHomeVar = "GROK_HOME";

// GROK_HOME through getenv (the process environment when it is empty),
// cleaned, when not empty; else ".grok" in the home folder.
std::string defaultRoot(const GetenvFunc& getenv);

// An event name written with underscores in capitalised form
// ("pre_tool_use" gives "PreToolUse"); a capitalised name passes unchanged.
std::string pascal(std::string_view name);

const std::vector<KeyBinding>& keymap();
const std::vector<SettingCommand>& settingCommands();

class Adapter : public agents::Adapter,
                public Forker,
                public InitialPrompter,
                public Instructions,
                public KeymapProvider,
                public PromptKeywordProvider,
                public SettingCommandProvider,
                public FirstRunReader,
                public Controller,
                public LiveAgent,
                public TUIReader,
                public DetailSource,
                public TurnStateSource,
                public PlanSource,
                public PlanLister,
                public LiveFiguresSource,
                public procscan::Matcher,
                public procscan::WorkMatcher {
 public:
  std::string Root;  // the data root; empty for the default
  std::string Bin;   // the executable; empty to locate it
  // Handed to the hook installer; its Getenv also reads GROK_HOME.
  hookinstall::Options HookOptions;
  // The CLI maker's namespace that begins the tool-metadata member of its
  // session updates ("<ns>/tool"); empty for kMetaNamespace.
  std::string MetaNamespace;

  agents::ID ID() const override { return std::string(kID); }
  std::string DisplayName() const override { return std::string(kDisplayName); }
  std::string TestedVersion() const override { return std::string(kTestedVersion); }
  std::string MinVersion() const override { return std::string(kMinVersion); }
  agents::Capabilities Capabilities() const override;
  std::string DataRoot() const;

  // "grok" on PATH, then ~/.grok/bin/grok (which does not follow GROK_HOME).
  Result<std::string> LocateBinary(const EnvList& env) const override;

  // "--cwd <folder>" first, then "-s <id>" for a pre-assigned id.
  Result<Command> NewSession(const LaunchParams& p) const override;
  // "-r <id>"; "grok: resume: %w" for an invalid id, before anything else.
  Result<Command> Resume(const LaunchParams& p, std::string_view native_id) const override;
  // "-c".
  Result<Command> Continue(const LaunchParams& p) const override;
  // "-r <id> --fork-session", then "-s <id>" for a pre-assigned id.
  Result<Command> Fork(const LaunchParams& p, std::string_view native_id) const override;
  bool ForkTakesID() const override { return true; }
  // The prompt as the last, positional argument.
  Result<Command> WithPrompt(const Command& cmd, std::string_view prompt) const override;
  // "--rules=" and the text as one argument; refused (ErrUnsupported) as
  // InstructionsArg refuses the text.
  Result<std::vector<std::string>> InstructionArgs(const Command& cmd, std::string_view path,
                                                   std::string_view text) const override;
  // None: approvals arrive through hooks.
  std::unique_ptr<agents::PendingDetector> PendingDetector() const override { return nullptr; }

  std::vector<KeyBinding> Keymap() const override { return keymap(); }
  std::vector<PromptKeyword> PromptKeywords() const override { return {}; }
  std::vector<SettingCommand> SettingCommands() const override { return settingCommands(); }
  // Both browser sign-in texts on screen and no prompt row.
  bool ScreenFirstRun(const ScreenRows& rows) const override;

  // ---- Live controls and screen (screen.cpp) ----
  ControlFacts Controls() const override;
  // "/model <id>", "/effort <level>" (an empty value opens the picker),
  // "/rename <name>"; empty for other controls and for values unsafe to type
  // (an invalid model id, an effort outside the list, a name with control
  // characters).
  std::string ControlCommand(std::string_view control, std::string_view value) const override;
  // Back-tab: the next permission mode.
  std::string ModeCycleKey() const override { return "\x1b[Z"; }
  // The approval, question or plan card above the footer.
  std::optional<Dialog> ScreenDialog(const ScreenRows& rows) const override;
  // The mode in a card's bottom border: "default", "plan", "auto" or
  // "bypassPermissions"; empty when none is shown or it is unknown.
  std::string ScreenMode(const ScreenRows& rows) const override;
  // One element per press or paste: a digit for the first nine options,
  // Down walks for the others (in ascending order for a multiple choice),
  // "z" and a bracketed paste for a typed answer, CR to submit. Empty for a
  // negative pick.
  std::vector<std::string> QuestionKeys(const std::vector<QuestionShape>& shapes,
                                        const std::vector<std::vector<int>>& picks,
                                        const std::vector<std::string>& typed) const override;

  // ---- Hooks (hook.cpp, install.cpp) ----
  // Events of subagent sessions fail with ErrSubagentEvent, carrying the
  // filled event.
  Result<Event> NormalizeHook(std::string_view native_event, std::string_view payload,
                              const EnvMap& hook_env) const override;
  std::shared_ptr<HookInstaller> Hooks() const override { return Installer(HookOptions); }

  // ---- Session folders (sessions.cpp, detail.cpp, process.cpp) ----
  // Every session under the data root whose summary was written since the
  // time, child sessions left out; latest activity first.
  Result<DiscoverResult> Discover(const Context& ctx, Time since) const override;
  // Exact counts from the session's "usage.json"; kind "none" while the CLI
  // has not written one; ErrSessionFilesNotFound for an unsafe id or a
  // session without a folder.
  Result<UsageReport> Usage(const Context& ctx, const KnownSession& s) const override;
  // The recorded process, else the CLI's list of running sessions.
  LivenessResult Liveness(const Context& ctx, const KnownSession& s) const override;
  std::optional<agents::LiveFigures> LiveFigures(const KnownSession& s) const override;
  agents::Turn TurnState(const KnownSession& s) const override;
  agents::Detail Detail(const KnownSession& s) const override;
  std::optional<agents::Plan> Plan(const KnownSession& s) const override;
  std::vector<PlanEntry> Plans(const KnownSession& s) const override;
  std::optional<agents::Plan> PlanByID(const KnownSession& s, std::string_view plan_id) const override;

  // ---- Process scan (process.cpp) ----
  bool MatchName(std::string_view name) const override;
  std::optional<procscan::MatchResult> MatchProcess(const procscan::ProcessInfo& p) const override;
  std::optional<std::string> SessionForProcess(const Context& ctx, const procscan::Query& q) const override;
  bool MatchWork(const procscan::ProcessInfo& p) const override;

  // ---- Not in this build ----
  Result<ModelList> Models(const Context& ctx, const EnvList& env) const override;

  std::shared_ptr<const agents::Adapter> WithConfigRoot(std::string root) const override;

 private:
  Result<Command> command(std::vector<std::string> own, const LaunchParams& p) const;
};

void Register(Registry& r);
void Register();

}  // namespace keplo::agents::grok
