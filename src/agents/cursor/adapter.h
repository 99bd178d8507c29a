// The Cursor agent CLI adapter: drives `cursor-agent` (also installed as
// `agent`, a name other tools share). This header holds the adapter value,
// its identity and constant facts, its folders, the finding and recognising
// of the executable, the command lines of new, resumed and continued chats,
// the model listing (`cursor-agent models`), the sign-in check (`status
// --format json`) and the fixed tables the hub shows. The hooks file it
// installs is in install.h.
//
// Recognising an `agent` executable may run it once with "--version" (its
// own process group, no standard input, bounded output, no shell, 3 s at
// most); the answer is kept for the life of the process per file identity
// (real path, modification time in nanoseconds, size), so a replaced or
// touched file is checked again.
//
// The hook payloads it normalises are read in hook.cpp; its screen (the
// command, plan, trust and input-box dialogs, the mode footer) in
// screen.cpp.
//
// The chat stores (discovery, usage) are not part of this build: those
// operations answer ErrNotImplemented.
//
// Thread-safety: every operation is const and may be called from any thread
// at once; the build-id cache takes its own lock, never while a program runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/capabilities.h"
#include "agents/cursor/install.h"
#include "agents/hook.h"
#include "agents/hookinstall/installer.h"
#include "agents/keys.h"
#include "agents/models.h"
#include "agents/preview.h"
#include "agents/screen.h"
#include "base/env.h"
#include "base/time.h"

namespace keplo::agents::cursor {

inline constexpr std::string_view kDisplayName = "Cursor CLI";
inline constexpr std::string_view kTestedVersion = "2026.10.14-0f9edde";
inline constexpr std::string_view kMinVersion = "2026.10.14-0f9edde";

// 36 bytes, dashes at 8, 13, 18, 23, "4" at 14, 8/9/a/b (either case) at 19,
// hexadecimal digits elsewhere.
bool isUUIDv4(std::string_view id);
// The base name without its extension, lower case, is "cursor-agent".
bool isCursorName(std::string_view path);
// The path is inside a ".grok" folder or below the GROK_HOME of env.
bool inGrokFolder(std::string_view path, const EnvList& env);
// Exactly a Cursor build id ("2026.10.14-0f9edde").
bool isBuildID(std::string_view text);

// "id - Label" lines; a "(current, default)" ending marks the default.
std::vector<ModelOption> ParseModels(std::string_view output);
// The "isAuthenticated" member of the JSON from the first "{".
std::optional<bool> ParseSignedIn(std::string_view output);

// A payload member as a token count: a JSON integer of 0 or more within 64
// bits; absent for a missing member, another type, a fraction, an exponent
// form or a negative number.
std::optional<int64_t> tokenCount(const Payload& p, std::string_view key);
// The usage of a "stop" payload: none without usable input and output
// counts; the input count less the cached reads and writes, never below 0; a
// model of "default" left empty.
std::optional<EventUsage> stopUsage(const Payload& p);

const std::vector<SlashCommand>& builtinCommands();
const std::vector<KeyBinding>& keymap();
const std::vector<SettingCommand>& settingCommands();
const std::vector<PendingPatterns>& pendingPatterns();

class Adapter : public agents::Adapter,
                public InitialPrompter,
                public DirAdder,
                public Controller,
                public ModelGrouper,
                public SignInChecker,
                public CommandLister,
                public KeymapProvider,
                public PromptKeywordProvider,
                public SettingCommandProvider,
                public LiveAgent,
                public TUIReader {
 public:
  std::string Root;   // an account's folder: replaces the configuration root, the data root and the plans parent
  GetenvFunc Getenv;  // the lookup of the root variables; empty: the process environment
  std::string Bin;    // the executable; empty to locate it
  std::string TmpDir;  // scratch folder for private copies of chat stores
  hookinstall::Options HookOptions;
  // Time limits of the listings and of the build-id run (tests shorten them).
  Duration ListingTimeout = std::chrono::seconds(15);
  Duration BuildIDTimeout = std::chrono::seconds(3);

  agents::ID ID() const override { return std::string(kID); }
  std::string DisplayName() const override { return std::string(kDisplayName); }
  std::string TestedVersion() const override { return std::string(kTestedVersion); }
  std::string MinVersion() const override { return std::string(kMinVersion); }
  agents::Capabilities Capabilities() const override;
  ControlFacts Controls() const override;

  // Root; CURSOR_CONFIG_DIR; XDG_CONFIG_HOME/cursor; ~/.cursor.
  std::string configRoot() const;
  // Root; CURSOR_DATA_DIR; ~/.cursor.
  std::string dataRoot() const;
  // Root/plans; ~/.cursor/plans.
  std::string plansDir() const;

  // "cursor-agent" then "agent" on PATH, then ~/.local/bin/cursor-agent and
  // ~/.local/bin/agent, each candidate passing acceptBinary.
  Result<std::string> LocateBinary(const EnvList& env) const override;
  bool acceptBinary(std::string_view path, const EnvList& env) const;
  LivenessResult Liveness(const Context& ctx, const KnownSession& s) const override;

  // "--new-session-id <id>" for a pre-assigned UUID v4 (another id:
  // "cursor: pre-assigned id is no UUID v4: %w", ErrUnsupported).
  Result<Command> NewSession(const LaunchParams& p) const override;
  // "--resume <id>"; "cursor: resume: %w" for an invalid id.
  Result<Command> Resume(const LaunchParams& p, std::string_view native_id) const override;
  // "--continue".
  Result<Command> Continue(const LaunchParams& p) const override;
  // The prompt as the last argument, with no flag.
  Result<Command> WithPrompt(const Command& cmd, std::string_view prompt) const override;
  std::vector<std::string> AddDirArgs(std::string_view folder) const override;
  std::unique_ptr<agents::PendingDetector> PendingDetector() const override;

  Result<ModelList> Models(const Context& ctx, const EnvList& env) const override;
  std::string ModelGroup(const ModelOption& option) const override { return VendorGroup(option.id); }
  Result<std::optional<bool>> SignedIn(const Context& ctx, const EnvList& env) const override;
  std::vector<SlashCommand> SlashCommands() const override { return builtinCommands(); }
  std::vector<KeyBinding> Keymap() const override { return keymap(); }
  std::vector<PromptKeyword> PromptKeywords() const override { return {}; }
  std::vector<SettingCommand> SettingCommands() const override { return settingCommands(); }

  // No control changes by typing a command.
  std::string ControlCommand(std::string_view, std::string_view) const override { return ""; }
  // Back-tab: rotates Agent, Plan and Ask.
  std::string ModeCycleKey() const override { return "\x1b[Z"; }
  // Questions of this agent are not answered by keys.
  std::vector<std::string> QuestionKeys(const std::vector<QuestionShape>&, const std::vector<std::vector<int>>&,
                                        const std::vector<std::string>&) const override {
    return {};
  }

  // ---- Screen (screen.cpp) ----
  // The command approval (its option row the last non-blank row), the
  // input box waiting for an answer, the plan question or the workspace
  // trust question.
  std::optional<Dialog> ScreenDialog(const ScreenRows& rows) const override;
  // "plan", "ask" or "debug" from the footer's "(shift+tab to cycle)" row,
  // "default" for a footer of two or more rows without it; empty while a
  // dialog or a menu shows or no input row is found.
  std::string ScreenMode(const ScreenRows& rows) const override;

  // ---- Hooks (hook.cpp, install.cpp) ----
  Result<Event> NormalizeHook(std::string_view native_event, std::string_view payload,
                              const EnvMap& hook_env) const override;
  std::shared_ptr<HookInstaller> Hooks() const override { return Installer(HookOptions); }

  // ---- Not in this build ----
  Result<DiscoverResult> Discover(const Context& ctx, Time since) const override;
  Result<UsageReport> Usage(const Context& ctx, const KnownSession& s) const override;

  std::shared_ptr<const agents::Adapter> WithConfigRoot(std::string root) const override;

 private:
  Result<Command> command(std::vector<std::string> lead, const LaunchParams& p) const;
  bool printsCursorBuildID(std::string_view path, std::string_view resolved, const EnvList& env) const;
  Result<std::string> resolve(const EnvList& env) const;
};

void Register(Registry& r);
void Register();

}  // namespace keplo::agents::cursor
