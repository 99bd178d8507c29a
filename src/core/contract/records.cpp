// The codecs of the contract's records (one translation unit).
#include "core/contract/context.h"
#include "core/contract/diff.h"
#include "core/contract/events.h"
#include "core/contract/fenrows.h"
#include "core/contract/instructions.h"
#include "core/contract/isolation.h"
#include "core/contract/notifications.h"
#include "core/contract/projects.h"
#include "core/contract/prompts.h"
#include "core/contract/app.h"
#include "core/contract/quit.h"
#include "core/contract/records.h"
#include "core/contract/sessions.h"
#include "core/contract/settings.h"
#include "core/contract/tasks.h"
#include "core/contract/terminals.h"
#include "core/contract/worktrees.h"
#include "json/record_codec.h"

namespace keplo::contract {

KEPLO_RECORD_CODEC(TaskAttachmentView)
KEPLO_RECORD_CODEC(ScheduleAt)
KEPLO_RECORD_CODEC(ScheduleWait)
KEPLO_RECORD_CODEC(ScheduleView)
KEPLO_RECORD_CODEC(TaskView)
KEPLO_RECORD_CODEC(TaskInput)
KEPLO_RECORD_CODEC(TaskRemoved)
KEPLO_RECORD_CODEC(ContextCache)
KEPLO_RECORD_CODEC(SessionContext)
KEPLO_RECORD_CODEC(ContextSample)
KEPLO_RECORD_CODEC(ContextCompaction)
KEPLO_RECORD_CODEC(ContextItem)
KEPLO_RECORD_CODEC(ContextToolShare)
KEPLO_RECORD_CODEC(ContextRead)
KEPLO_RECORD_CODEC(ContextStatic)
KEPLO_RECORD_CODEC(ContextBreakdown)
KEPLO_RECORD_CODEC(ContextAdvice)
KEPLO_RECORD_CODEC(QuitSession)
KEPLO_RECORD_CODEC(UnsavedEditor)
KEPLO_RECORD_CODEC(QuitDbConsole)
KEPLO_RECORD_CODEC(MemoryPressure)
KEPLO_RECORD_CODEC(PaintCheck)
KEPLO_RECORD_CODEC(AppResumed)
KEPLO_RECORD_CODEC(Heartbeat)
KEPLO_RECORD_CODEC(Attachment)
KEPLO_RECORD_CODEC(QuitRequest)
KEPLO_RECORD_CODEC(NotificationView)
KEPLO_RECORD_CODEC(NotificationsChanged)
KEPLO_RECORD_CODEC(NotificationFilter)
KEPLO_RECORD_CODEC(NotificationPage)
KEPLO_RECORD_CODEC(NotificationStatus)
KEPLO_RECORD_CODEC(FocusSession)
KEPLO_RECORD_CODEC(Navigate)
KEPLO_RECORD_CODEC(Usage)
KEPLO_RECORD_CODEC(AgentUsage)
KEPLO_RECORD_CODEC(ProjectUsage)
KEPLO_RECORD_CODEC(Badge)
KEPLO_RECORD_CODEC(SessionLive)
KEPLO_RECORD_CODEC(SessionControls)
KEPLO_RECORD_CODEC(WorktreeRef)
KEPLO_RECORD_CODEC(HookRun)
KEPLO_RECORD_CODEC(IsolatedWorktree)
KEPLO_RECORD_CODEC(SubagentView)
KEPLO_RECORD_CODEC(WorkflowView)
KEPLO_RECORD_CODEC(BackgroundTaskView)
KEPLO_RECORD_CODEC(QuestionOption)
KEPLO_RECORD_CODEC(PendingQuestion)
KEPLO_RECORD_CODEC(PendingChoice)
KEPLO_RECORD_CODEC(PendingRequest)
KEPLO_RECORD_CODEC(PendingAnswer)
KEPLO_RECORD_CODEC(RemoteSession)
KEPLO_RECORD_CODEC(SessionView)
KEPLO_RECORD_CODEC(SessionRemoved)
KEPLO_RECORD_CODEC(SessionActivity)
KEPLO_RECORD_CODEC(TerminalData)
KEPLO_RECORD_CODEC(TerminalExit)
KEPLO_RECORD_CODEC(Scrollback)
KEPLO_RECORD_CODEC(OpenTerminalRequest)
KEPLO_RECORD_CODEC(TerminalCommand)
KEPLO_RECORD_CODEC(TerminalView)

KEPLO_RECORD_CODEC(DiffLine)
KEPLO_RECORD_CODEC(Hunk)
KEPLO_RECORD_CODEC(FileDiff)
KEPLO_RECORD_CODEC(CommitInfo)
KEPLO_RECORD_CODEC(GitInfo)
KEPLO_RECORD_CODEC(RepoDiff)
KEPLO_RECORD_CODEC(SessionDiff)
KEPLO_RECORD_CODEC(CommitDiff)

KEPLO_RECORD_CODEC(ModelsUpdate)

KEPLO_RECORD_CODEC(Layout)
KEPLO_RECORD_CODEC(TemplateFeatured)
KEPLO_RECORD_CODEC(TemplateWhen)
KEPLO_RECORD_CODEC(TemplateRequiresWhen)
KEPLO_RECORD_CODEC(TemplateShowcase)
KEPLO_RECORD_CODEC(TemplateCatalog)

KEPLO_RECORD_CODEC(NotificationSettings)
KEPLO_RECORD_CODEC(ContextSettings)
KEPLO_RECORD_CODEC(EditorSettings)
KEPLO_RECORD_CODEC(AssistantSettings)
KEPLO_RECORD_CODEC(DbEnvPolicy)
KEPLO_RECORD_CODEC(DbSettings)
KEPLO_RECORD_CODEC(RemoteSwitches)
KEPLO_RECORD_CODEC(Settings)

KEPLO_RECORD_CODEC(ItemRef)
KEPLO_RECORD_CODEC(BadgeCounts)
KEPLO_RECORD_CODEC(FenrowView)
KEPLO_RECORD_CODEC(FenrowMCPServer)
KEPLO_RECORD_CODEC(FenrowMCP)
KEPLO_RECORD_CODEC(FenrowMCPApply)
KEPLO_RECORD_CODEC(InstructionsSend)
KEPLO_RECORD_CODEC(InstructionsSessionPlan)
KEPLO_RECORD_CODEC(InstructionsSendPlan)
KEPLO_RECORD_CODEC(FenrowRemoved)

KEPLO_RECORD_CODEC(ProjectDefaults)
KEPLO_RECORD_CODEC(ProjectUpdate)
KEPLO_RECORD_CODEC(ProjectView)
KEPLO_RECORD_CODEC(HeldPrompt)
KEPLO_RECORD_CODEC(SessionPanel)
KEPLO_RECORD_CODEC(SessionPanelUpdate)
KEPLO_RECORD_CODEC(SessionInputSuggestion)
KEPLO_RECORD_CODEC(SlashCommand)

KEPLO_RECORD_CODEC(WorktreeSession)
KEPLO_RECORD_CODEC(WorktreeView)

// SyncSwitches: written as any record; read leniently (see records.h).
void KeploJsonEncode(json::Writer& w, const SyncSwitches& v) { json::detail::EncodeRecord(w, v); }
void KeploJsonDecode(json::Reader& r, SyncSwitches& v) {
  json::Kind k = r.Peek();
  if (k == json::Kind::kTrue || k == json::Kind::kFalse || k == json::Kind::kNull) {
    r.Skip();
    v = SyncSwitches{};
    return;
  }
  v = SyncSwitches{};
  json::detail::DecodeRecord(r, v);
}

bool TemplateCatalog::IsZero() const {
  return category.empty() && subcategory.empty() && stack.empty() && tags.empty() && level.empty() && order == 0 &&
         kind.empty() && platform.empty() && engine.empty() && dimension.empty() && !featured && requires_.empty() &&
         requiresWhen.empty() && os.empty() && outcome.empty() && guideMinutes == 0 && showcase.empty();
}

namespace {

// The files without their hunks; the hunks are never copied.
List<FileDiff> LeanFiles(const List<FileDiff>& files) {
  if (!files.filled()) return files;
  List<FileDiff> out = List<FileDiff>::Empty();
  out.reserve(files.size());
  for (const FileDiff& f : files) {
    out.push_back(FileDiff{.oldPath = f.oldPath,
                           .newPath = f.newPath,
                           .status = f.status,
                           .binary = f.binary,
                           .tooLarge = f.tooLarge,
                           .added = f.added,
                           .removed = f.removed});
  }
  return out;
}

}  // namespace

SessionDiff LeanDiff(const SessionDiff& d) {
  SessionDiff lean{.sessionId = d.sessionId,
                   .scope = d.scope,
                   .available = d.available,
                   .reason = d.reason,
                   .baseTree = d.baseTree,
                   .base = d.base,
                   .baseAt = d.baseAt,
                   .computedAt = d.computedAt,
                   .files = LeanFiles(d.files),
                   .truncated = d.truncated,
                   .git = d.git,
                   .outsideFiles = d.outsideFiles};
  if (d.repos.filled()) {
    lean.repos = List<RepoDiff>::Empty();
    for (const RepoDiff& r : d.repos) {
      RepoDiff copy{.root = r.root,
                    .label = r.label,
                    .primary = r.primary,
                    .available = r.available,
                    .reason = r.reason,
                    .base = r.base,
                    .baseAt = r.baseAt,
                    .baseCommit = r.baseCommit,
                    .fallback = r.fallback,
                    .git = r.git,
                    .files = LeanFiles(r.files),
                    .truncated = r.truncated,
                    .commits = r.commits,
                    .commitsTruncated = r.commitsTruncated,
                    .lastTouchedAt = r.lastTouchedAt,
                    .agentWorktree = r.agentWorktree,
                    .computedAt = r.computedAt};
      lean.repos.push_back(std::move(copy));
    }
  } else {
    lean.repos = d.repos;
  }
  return lean;
}

}  // namespace keplo::contract
