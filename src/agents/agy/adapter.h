// The Antigravity CLI adapter: drives the `agy` program. This header holds
// the adapter value, its identity and constant facts, the executable search,
// the command lines of new, resumed and continued conversations, the launch
// controls, the refused headless runs, the one-shot print runs and the fixed
// tables the hub shows (slash commands, setting commands, key bindings). The
// screen dialogs and the keys that answer a question are read in dialogs.cpp,
// the screen mode and the live controls in screenmode.cpp. The hook payloads
// it normalises are read in hook.cpp; the hooks file and the status-line relay
// it installs are in install.h.
//
// Adapter is a plain value: its fields are its whole configuration and the
// zero value is a working adapter (the default data root, the executable
// searched for each launch). Copies with Root set serve other accounts.
//
// The conversation store (summary database, presence locks, step logs) is
// read in discover.cpp, process.cpp and steplog.cpp (store.h). Usage and the
// model listing are not part of this build: they answer ErrNotImplemented.
//
// The one-shot prompt travels as an argument ("-p=<prompt>", up to 28 KiB), so
// other local users can read it through /proc/<pid>/cmdline while the run
// lasts; the CLI offers no other way to take it in print mode.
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
#include "agents/agy/install.h"
#include "agents/agy/store.h"
#include "agents/capabilities.h"
#include "agents/hook.h"
#include "agents/hookinstall/installer.h"
#include "agents/keys.h"
#include "agents/models.h"
#include "agents/oneshot.h"
#include "agents/preview.h"
#include "agents/screen.h"
#include "base/env.h"
#include "procscan/lister.h"
#include "procscan/match.h"

namespace keplo::agents::agy {

inline constexpr std::string_view kDisplayName = "Antigravity CLI";
inline constexpr std::string_view kTestedVersion = "1.5.9";
inline constexpr std::string_view kMinVersion = "1.3.6";

// The longest one-shot prompt an argument carries.
inline constexpr size_t kOneShotMaxPrompt = 28672;

// The default data root: "antigravity-cli" in ".gemini" of the home folder
// (through getenv; the process environment when it is empty).
std::string defaultRoot(const GetenvFunc& getenv);

// The control arguments of a model, an effort and a permission mode: the
// model without its effort suffix when an effort is given, "--model",
// "--effort", then the mode's flags.
std::vector<std::string> controlArgs(std::string_view model, std::string_view effort, std::string_view mode);

// The tables, built once.
const std::vector<SlashCommand>& builtinCommands();
const std::vector<SettingCommand>& settingCommands();
const std::vector<KeyBinding>& keymap();
const std::vector<PendingPatterns>& pendingPatterns();

class Adapter : public agents::Adapter,
                public InitialPrompter,
                public DirAdder,
                public Controller,
                public HeadlessBuilder,
                public OneShot,
                public OneShotArgvPrompt,
                public CommandLister,
                public SettingCommandProvider,
                public KeymapProvider,
                public PromptKeywordProvider,
                public StatuslineProvider,
                public CursorAnswerer,
                public LiveAgent,
                public TUIReader,
                public CallSourcer,
                public procscan::Matcher {
 public:
  std::string Root;    // the CLI's data folder; empty for the default
  std::string Bin;     // the executable; empty to locate it for each launch
  std::string TmpDir;  // the folder for private database copies; empty for the scratch folder
  // The process table that liveness reads; null for the system's.
  std::shared_ptr<procscan::ProcessLister> Procs;
  // Handed to the hook installer and the status-line installer.
  hookinstall::Options HookOptions;

  // ---- Identity and constant facts ----
  agents::ID ID() const override { return std::string(kID); }
  std::string DisplayName() const override { return std::string(kDisplayName); }
  std::string TestedVersion() const override { return std::string(kTestedVersion); }
  std::string MinVersion() const override { return std::string(kMinVersion); }
  agents::Capabilities Capabilities() const override;
  ControlFacts Controls() const override;

  // ---- Files ----
  std::string DataRoot() const;

  // ---- The program ----
  // "agy" on the PATH of env, then ~/.local/bin/agy (skipped when
  // KEPLO_AGENTS_PATH_ONLY begins with "1").
  Result<std::string> LocateBinary(const EnvList& env) const override;

  // ---- The conversation store (discover.cpp, process.cpp, steplog.cpp) ----
  // Top-level conversations of the summary database, read through a private
  // copy; rows it cannot use become warnings.
  Result<DiscoverResult> Discover(const Context& ctx, Time since) const override;
  // The recorded process, else the presence lock, else the running `agy`
  // processes against the conversation's folder and time.
  LivenessResult Liveness(const Context& ctx, const KnownSession& s) const override;
  // The tool calls of the conversation's step log.
  CallSourceRef CallSource(const KnownSession& s) const override;
  // The summary row of a conversation id, ignoring letter case.
  std::optional<SummaryRow> summaryRowOf(std::string_view id) const;
  // Process scan: "agy" processes that run a conversation, and the
  // conversation each one serves.
  bool MatchName(std::string_view name) const override;
  std::optional<procscan::MatchResult> MatchProcess(const procscan::ProcessInfo& p) const override;
  std::optional<std::string> SessionForProcess(const Context& ctx, const procscan::Query& q) const override;

  // ---- Launches ----
  // The CLI picks the conversation id: a pre-assigned one is refused with
  // "agy: pre-assigned session id: %w" (ErrUnsupported) before anything is
  // located.
  Result<Command> NewSession(const LaunchParams& p) const override;
  // "--conversation <id>"; "agy: resume: %w" for an invalid id.
  Result<Command> Resume(const LaunchParams& p, std::string_view native_id) const override;
  // "-c".
  Result<Command> Continue(const LaunchParams& p) const override;
  // "-i <prompt>" at the end (AppendPrompt's checks).
  Result<Command> WithPrompt(const Command& cmd, std::string_view prompt) const override;
  std::vector<std::string> AddDirArgs(std::string_view folder) const override;
  // Both screen texts of the approval dialog in the last 15 non-blank rows.
  std::unique_ptr<agents::PendingDetector> PendingDetector() const override;

  // ---- Headless (refused) and one-shot runs ----
  Result<std::vector<std::string>> HeadlessArgs(const HeadlessSpec& spec) const override;
  std::vector<std::string> HeadlessEnv() const override { return {}; }
  Result<HeadlessResult> ParseHeadless(std::string_view output, const HeadlessSpec& spec) const override;
  Result<std::vector<std::string>> OneShotArgs(const OneShotSpec& spec) const override;
  std::vector<std::string> OneShotEnv() const override { return {}; }
  bool OneShotNeedsOutputFile() const override { return false; }
  bool OneShotPromptInArgs() const override { return true; }

  // ---- Tables ----
  std::vector<SlashCommand> SlashCommands() const override { return builtinCommands(); }
  std::vector<SettingCommand> SettingCommands() const override { return settingCommands(); }
  std::vector<KeyBinding> Keymap() const override { return keymap(); }
  std::vector<PromptKeyword> PromptKeywords() const override { return {}; }

  // ---- Screen dialogs (dialogs.cpp) ----
  // The question, trust or approval dialog above the "↑/↓ Navigate" row.
  std::optional<Dialog> ScreenDialog(const ScreenRows& rows) const override;
  // Dialogs are answered by moving the marked row and pressing Enter.
  bool AnswerByCursor() const override { return true; }
  // One element per key press: Down to the pick and Enter for a single
  // choice; Down, Space on the picks and Enter for a multiple choice, which
  // must be the last question. Empty for typed answers, picks outside the
  // options and questions keys cannot answer.
  std::vector<std::string> QuestionKeys(const std::vector<QuestionShape>& shapes,
                                        const std::vector<std::vector<int>>& picks,
                                        const std::vector<std::string>& typed) const override;

  // ---- Screen mode and live controls (screenmode.cpp) ----
  // "default", "acceptEdits", "auto" or "plan" from the footer under the
  // prompt box (else the prompt line's mode hint); empty without a prompt
  // box or while a menu or panel is open below it.
  std::string ScreenMode(const ScreenRows& rows) const override;
  // "/model <id>" for a valid id without blanks, "/effort <level>" for low,
  // medium, high or xhigh; empty otherwise.
  std::string ControlCommand(std::string_view control, std::string_view value) const override;
  // Back-tab: the next mode.
  std::string ModeCycleKey() const override { return "\x1b[Z"; }

  // ---- Hooks and status line (hook.cpp, install.cpp) ----
  Result<Event> NormalizeHook(std::string_view native_event, std::string_view payload,
                              const EnvMap& hook_env) const override;
  std::shared_ptr<HookInstaller> Hooks() const override;
  std::shared_ptr<HookInstaller> Statusline() const override;

  // ---- Not in this build ----
  Result<ModelList> Models(const Context& ctx, const EnvList& env) const override;
  Result<UsageReport> Usage(const Context& ctx, const KnownSession& s) const override;

  std::shared_ptr<const agents::Adapter> WithConfigRoot(std::string root) const override;

 private:
  Result<Command> command(std::vector<std::string> lead, const LaunchParams& p) const;
  std::shared_ptr<procscan::ProcessLister> lister() const;
  LivenessResult servedBy(const Context& ctx, const std::string& root, const KnownSession& s) const;
};

// Files an empty Adapter in the registry under "agy".
void Register(Registry& r);
// Files it in the package registry.
void Register();

}  // namespace keplo::agents::agy
