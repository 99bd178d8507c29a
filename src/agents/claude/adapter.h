// The Claude Code adapter: drives the `claude` command-line program. This
// header holds the adapter value, its identity and constant facts, where the
// program keeps its files (the data root), the lookup of a known session's
// transcript, the executable search, liveness, and the command lines of new,
// resumed, continued and forked sessions. The hook payloads it normalises and
// the entries it writes into the program's settings file are in hook.h,
// install.h and statusline_install.h.
//
// Adapter is a plain value: Root, Bin and HookOptions are its whole
// configuration, and the zero value is a working adapter (the default data
// root, the executable searched for each launch). Copies with Root set serve
// other accounts (WithConfigRoot).
//
// Thread-safety: every operation is const and may be called from any thread
// at once; the adapter keeps no state of its own (the transcript lookup uses
// the process-wide file finder of agents/filelookup.h, which locks itself).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/capabilities.h"
#include "agents/claude/screen_caps.h"
#include "agents/hookinstall/installer.h"
#include "agents/keys.h"
#include "agents/models.h"
#include "agents/oneshot.h"
#include "agents/preview.h"
#include "agents/rules.h"
#include "base/env.h"
#include "procscan/match.h"

namespace keplo::agents::claude {

inline constexpr std::string_view kID = "claude";
inline constexpr std::string_view kDisplayName = "Claude Code";
inline constexpr std::string_view kTestedVersion = "2.1.326";
inline constexpr std::string_view kMinVersion = "2.1.172";

// The environment variable that moves the program's data root.
inline constexpr std::string_view kConfigDirVar = "CLAUDE_CONFIG_DIR";

// The default data root: the cleaned CLAUDE_CONFIG_DIR read through getenv
// (the process environment when getenv is empty) when it is set and not
// empty, else ".claude" in the home folder (HomeDir of getenv); "" when no
// home folder is known.
std::string defaultRoot(const GetenvFunc& getenv);

// The folder name under "projects" for a working folder: every byte that is
// not an ASCII letter or digit becomes "-" ("/Users/me/my.app" gives
// "-Users-me-my-app").
std::string projectSlug(std::string_view cwd);

class Adapter : public agents::Adapter,
                public Forker,
                public InitialPrompter,
                public DirAdder,
                public ApprovalsProvider,
                public StatuslineProvider,
                public ScreenReading,
                public DetailSource,
                public TurnStateSource,
                public PlanSource,
                public PlanLister,
                public PlanFiler,
                public TUIReader,
                public LiveAgent,
                public Controller,
                public ControlDriver,
                public procscan::Matcher,
                public procscan::WorkMatcher,
                public ModelGrouper,
                public CommandLister,
                public CommandFetcher,
                public CustomCommandLister,
                public SettingCommandProvider,
                public KeymapProvider,
                public PromptKeywordProvider,
                public MCPAttacher,
                public MCPBridger,
                public MCPDenier,
                public LimitsReader,
                public ContextSource,
                public ContextController,
                public SubagentSource,
                public TurnCutOffSource,
                public Previewer,
                public SubagentPreviewer,
                public PreviewSourcer,
                public PreviewRanger,
                public ActivitySource,
                public BackgroundTaskSource,
                public Warmer,
                public WorkflowSource,
                public AuditSourcer,
                public ArtifactSourcer,
                public CallSourcer,
                public TouchSourcer,
                public AgentTranscriptLister,
                public HeadlessBuilder,
                public OneShot,
                public RuleLister,
                public Instructions,
                public AccountMover,
                public ForkMover,
                public PreviewImager,
                public ContextParserKeeper {
 public:
  std::string Root;  // the data root; empty for the default
  std::string Bin;   // the executable; empty to locate it for each launch
  // Handed to every installer the adapter makes. Its Getenv is also the
  // lookup through which the default data root reads CLAUDE_CONFIG_DIR.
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
  // The JSONL transcript of a known session: the stored path when it names a
  // regular file, else <root>/projects/<slug of Cwd>/<id>.jsonl, else the
  // first of <root>/projects/*/<id>.jsonl in folder-name order; "" when none
  // (always "" apart from the stored path for an id that is no safe path
  // element, or without a data root).
  std::string transcript(const KnownSession& s) const;

  // ---- Transcript readers (adapter_transcripts.cpp) ----
  // Detail and turn state from the transcript's tail, through the shared
  // tail cache; "unknown" when there is no readable transcript.
  agents::Detail Detail(const KnownSession& s) const override;
  Turn TurnState(const KnownSession& s) const override;
  // The latest plan presented in the transcript, with its status.
  std::optional<agents::Plan> Plan(const KnownSession& s) const override;
  // The session's plans from its transcript and the plan folders.
  std::vector<PlanEntry> Plans(const KnownSession& s) const override;
  std::optional<agents::Plan> PlanByID(const KnownSession& s, std::string_view plan_id) const override;
  std::string PlanFile(const KnownSession& s, std::string_view plan_id) const override;

  // ---- The program ----
  // "claude" on the PATH of env, then ~/.claude/local/claude and
  // ~/.local/bin/claude (skipped when KEPLO_AGENTS_PATH_ONLY is "1").
  Result<std::string> LocateBinary(const EnvList& env) const override;
  // By the agent process's pid and start time; the files play no part.
  LivenessResult Liveness(const Context& ctx, const KnownSession& s) const override;

  // ---- Launches ----
  // Each carries exactly KEPLO_TILE_ID, KEPLO_AGENT=claude and
  // CLAUDE_BG_TCC_DISCLAIMED=1 in Env; the working folder is the process's
  // current folder, not an argument. Refusals wrap the errors of the launch
  // checks (ErrInvalidSessionID, ErrInvalidModelID, ErrBinaryNotFound).
  Result<Command> NewSession(const LaunchParams& p) const override;
  // "--resume <id>"; "claude: resume: %w" for an invalid id.
  Result<Command> Resume(const LaunchParams& p, std::string_view native_id) const override;
  // "--continue".
  Result<Command> Continue(const LaunchParams& p) const override;
  // "--resume <id> --fork-session"; the launch's pre-assigned id is dropped.
  Result<Command> Fork(const LaunchParams& p, std::string_view native_id) const override;
  bool ForkTakesID() const override { return false; }
  // The prompt, unchanged, as the last argument; ErrUnsupported (command
  // unchanged) for a blank prompt, one over 8000 bytes, one holding NUL or
  // one starting with "-" after trimming.
  Result<Command> WithPrompt(const Command& cmd, std::string_view prompt) const override;
  // {"--add-dir=<folder>"}.
  std::vector<std::string> AddDirArgs(std::string_view folder) const override;
  // None: approvals arrive through hooks.
  std::unique_ptr<agents::PendingDetector> PendingDetector() const override { return nullptr; }

  // ---- Hooks (hook.cpp, install.cpp, statusline_install.cpp) ----
  Result<Event> NormalizeHook(std::string_view native_event, std::string_view payload,
                              const EnvMap& hook_env) const override;
  // Fresh installers for the settings file, built from HookOptions.
  std::shared_ptr<HookInstaller> Hooks() const override;
  std::shared_ptr<HookInstaller> Approvals() const override;
  // The key installer of the status-line relay ("statusLine", record
  // "claude.statusline").
  std::shared_ptr<HookInstaller> Statusline() const override;

  // ---- Screen and live controls (tui.h, controls.h, questions.h, dialogs.h) ----
  // TUIReader's and LiveAgent's: the dialog and the footer's mode.
  std::optional<Dialog> ScreenDialog(const ScreenRows& rows) const override;
  std::string ScreenMode(const ScreenRows& rows) const override;
  std::string ControlCommand(std::string_view control, std::string_view value) const override;
  std::string ModeCycleKey() const override;
  std::vector<std::string> QuestionKeys(const std::vector<QuestionShape>& shapes,
                                        const std::vector<std::vector<int>>& picks,
                                        const std::vector<std::string>& typed) const override;
  ControlFacts Controls() const override;
  // Drives remote control on the tile; blocks while the tile is driven.
  Result<bool> DriveControl(Tile& tile, std::string_view control, std::string_view value) const override;

  // ---- The process scan (process.h) ----
  bool MatchName(std::string_view name) const override;
  std::optional<procscan::MatchResult> MatchProcess(const procscan::ProcessInfo& p) const override;
  // Reads the process's record and transcripts under DataRoot; ctx is not consulted.
  std::optional<std::string> SessionForProcess(const Context& ctx, const procscan::Query& q) const override;
  bool MatchWork(const procscan::ProcessInfo& p) const override;

  // ---- Asking the program (models.h, commands.h, limits.h) ----
  // The program's own model list (source "cli"), else the fixed four
  // (source "static"); never an error. An empty env means the login-shell
  // environment.
  Result<ModelList> Models(const Context& ctx, const EnvList& env) const override;
  // The first word of the label.
  std::string ModelGroup(const ModelOption& option) const override;
  std::vector<SlashCommand> SlashCommands() const override;
  Result<std::vector<SlashCommand>> CLICommands(const Context& ctx, std::string_view exe,
                                                const EnvList& env) const override;
  std::vector<SlashCommand> CustomCommands(const RuleEnv& env) const override;
  std::vector<SettingCommand> SettingCommands() const override;
  std::vector<KeyBinding> Keymap() const override;
  std::vector<PromptKeyword> PromptKeywords() const override;
  // The "/usage" panel's windows (one print run, at most 20 s, in TMPDIR).
  Result<LimitsReport> ReadLimits(const Context& ctx, const EnvList& env) const override;

  // ---- MCP servers of a launch (mcp.h) ----
  Result<CommandFiles> AttachMCP(const Command& cmd, const MCPServer& server, const EnvList& env) const override;
  Result<CommandFiles> BridgeMCP(const Command& cmd, const std::vector<MCPBridgeEntry>& entries,
                                 std::string_view config_path, const EnvList& env) const override;
  Result<Command> DenyMCP(const Command& cmd, const std::vector<std::string>& denied,
                          const EnvList& env) const override;

  // ---- Discovery and estimated usage (discover.h) ----
  // The sessions of projects/*/*.jsonl under DataRoot.
  Result<DiscoverResult> Discover(const Context& ctx, Time since) const override;
  // The estimate of the session's main, subagent and workflow-agent
  // transcripts; ErrSessionFilesNotFound (wrapped) when there is no
  // transcript. ctx is not consulted.
  Result<UsageReport> Usage(const Context& ctx, const KnownSession& s) const override;

  // ---- Context accounting (context.h) ----
  // The transcript, read incrementally; none without a transcript.
  std::vector<ContextFile> ContextFiles(const KnownSession& s) const override;
  // A fresh contextParser.
  std::unique_ptr<agents::ContextParser> NewContextParser(const KnownSession& s) const override;
  // The state of a contextParser as one JSON record (absent for another
  // adapter's parser), and a parser rebuilt from it; a record of another
  // version gives a fresh parser (context_snapshot.cpp).
  std::optional<std::string> ContextParserState(const agents::ContextParser& parser) const override;
  Result<std::unique_ptr<agents::ContextParser>> RestoreContextParser(const KnownSession& s,
                                                                      std::string_view state) const override;
  // "/compact" with the instructions on one line; "/clear".
  std::string CompactCommand(std::string_view instructions) const override;
  std::string ClearCommand() const override;

  // ---- Subagents and turn cut-off (subagents.h) ----
  // The newest (at most 20) subagents active since the cut-off, and older
  // ones still pending; at most max (0 = no limit).
  std::vector<Subagent> Subagents(const KnownSession& s, Time cutoff, int max) const override;
  // Whether the session's work was under way when it stopped: a turn in
  // progress, a pending subagent, or a pending workflow run.
  bool TurnCutOff(const KnownSession& s) const override;

  // ---- Background tasks (tasks.h) ----
  // The session's background shells and MCP tasks, newest start first.
  std::vector<BackgroundTask> BackgroundTasks(const KnownSession& s) const override;
  // Pre-reads the transcript into the plan scans and the task ledgers.
  void Warm(const KnownSession& s) const override;

  // ---- Workflow runs (workflows.h) ----
  // The session's runs (at most 12), newest activity first; runs idle since
  // before `since` are left out unless pending; at most max (0 = no limit).
  std::vector<Workflow> Workflows(const KnownSession& s, Time since, int max) const override;

  // ---- Conversation preview (preview.h) ----
  // The session's main-chain conversation; empty without a transcript.
  Result<std::vector<PreviewEntry>> Preview(const Context& ctx, const KnownSession& s, int n) const override;
  // A subagent's conversation; ErrSessionFilesNotFound for an unsafe id or a
  // subagent whose transcript is not found.
  Result<std::vector<PreviewEntry>> SubagentPreview(const Context& ctx, const KnownSession& s,
                                                    std::string_view subagent_id, int n) const override;
  PreviewSourceRef PreviewSource(const KnownSession& s) const override;
  std::optional<PreviewSourceRef> SubagentPreviewSource(const KnownSession& s,
                                                        std::string_view subagent_id) const override;
  std::optional<PreviewRangeRef> PreviewRange(const KnownSession& s, std::string_view subagent_id) const override;
  // The transcript, the 20 newest subagent transcripts and the files of the
  // running workflow runs; empty without a transcript.
  std::vector<std::string> ActivityFiles(const KnownSession& s) const override;

  // ---- Scan sources (adapter_sources.cpp, audit.h, callevents.h, touch.h) ----
  // Each gives the session's transcript, then up to 100 agent transcripts
  // (newest first, with their agent ids), and a line parser; nothing without
  // a transcript. The parsers capture the session's folder and the home
  // folder (looked up once, here).
  AuditSourceRef AuditSource(const KnownSession& s) const override;
  ArtifactSourceRef ArtifactSource(const KnownSession& s) const override;
  CallSourceRef CallSource(const KnownSession& s) const override;
  TouchSourceRef TouchSource(const KnownSession& s) const override;
  // The session's subagent and workflow-agent transcripts with their kinds,
  // newest first, at most max (0 or less: all).
  std::vector<AgentTranscript> AgentTranscripts(const KnownSession& s, int max) const override;

  // ---- Runs without a terminal (headless.h) ----
  Result<std::vector<std::string>> HeadlessArgs(const HeadlessSpec& spec) const override;
  std::vector<std::string> HeadlessEnv() const override;
  // The run's HeadlessSpec is not read here; see parseHeadless.
  Result<HeadlessResult> ParseHeadless(std::string_view output, const HeadlessSpec& spec) const override;
  Result<std::vector<std::string>> OneShotArgs(const OneShotSpec& spec) const override;
  std::vector<std::string> OneShotEnv() const override;
  // False: the answer comes on standard output.
  bool OneShotNeedsOutputFile() const override { return false; }

  // ---- Rule files and instructions (rules.h) ----
  std::vector<RuleFile> RuleFiles(const RuleEnv& env) const override;
  // {"--append-system-prompt-file", path}; the command and the text are not
  // used.
  Result<std::vector<std::string>> InstructionArgs(const Command& cmd, std::string_view path,
                                                   std::string_view text) const override;

  // ---- Copies into another account or folder (accountmove.h) ----
  // The session's transcript, session folder, tasks and file history from
  // source_root into target_root, never overwriting a differing file.
  Error CopyToAccount(std::string_view native_id, std::string_view transcript_path, std::string_view cwd,
                      std::string_view source_root, std::string_view target_root) const override;
  // The transcript copied into target_cwd's project folder under DataRoot;
  // "" when it is there already.
  Result<std::string> ForkInto(std::string_view native_id, std::string_view transcript_path,
                               std::string_view target_cwd) const override;

  // ---- Pasted images (previewimage.h) ----
  // The index-th image of the transcript line whose uuid is message_id.
  Result<agents::PreviewImage> PreviewImage(const KnownSession& s, std::string_view message_id, int index,
                                            int64_t size_limit) const override;

  // A copy whose data root is root.
  std::shared_ptr<const agents::Adapter> WithConfigRoot(std::string root) const override;

 private:
  // Checks p, resolves the executable and builds the command with the lead
  // arguments and the launch controls.
  Result<Command> command(std::vector<std::string> lead, const LaunchParams& p) const;
};

// Files one zero-valued Adapter under "claude" in r. Called once from the
// registry set-up; a second call stops the program ("registered twice").
void Register(Registry& r);
// The same into the package registry of agents.h.
void Register();

}  // namespace keplo::agents::claude
