// Api: the page's whole call surface. Every method is declared once, in
// api_methods.inc; this header expands that list into the abstract interface
// the hub implements, and into UnimplementedApi, whose every method answers
// not_implemented (the hub derives from it and overrides a method when its
// subsystem lands). The same list gives the call table (dispatch.h) and the
// page's TypeScript client (ts.h).
//
// Methods take their parameters by value, in the page's order, and answer a
// Result: the value, or an error whose text is "code: message".
//
// Thread-safety: methods are called concurrently from page calls; each
// implementation guards its own state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/contract/diff.h"
#include "core/contract/fenrows.h"
#include "core/contract/instructions.h"
#include "core/contract/files.h"
#include "core/contract/isolation.h"
#include "core/contract/launch.h"
#include "core/contract/notifications.h"
#include "core/contract/projects.h"
#include "core/contract/prompts.h"
#include "core/contract/app.h"
#include "core/contract/quit.h"
#include "core/contract/records.h"
#include "core/contract/sessions.h"
#include "core/contract/search.h"
#include "core/contract/settings.h"
#include "core/contract/templates.h"
#include "core/contract/tasks.h"
#include "core/contract/terminals.h"
#include "core/contract/worktrees.h"
#include "json/record.h"

namespace keplo::contract {

// The parameter and result types of the call surface.
using Text = std::string;
using Flag = bool;
using Int = int64_t;
using Real = double;
using Texts = json::List<std::string>;
using Ints = json::List<int64_t>;
using OptText = std::optional<std::string>;
// Any JSON value: a record whose owner has not declared it in this package.
using Json = json::RawJson;
using Jsons = json::List<json::RawJson>;
// A template's answers: question id → the answer texts.
using TemplateAnswers = json::Map<std::string, json::List<std::string>>;
// The page's UI state: scope → key → value.
using UIStateMap = json::Map<std::string, json::Map<std::string, std::string>>;
// Lists of records.
using FenrowViews = json::List<FenrowView>;
using InstructionsSends = json::List<InstructionsSend>;
using WorktreeViews = json::List<WorktreeView>;
using ProjectViews = json::List<ProjectView>;
using TerminalViews = json::List<TerminalView>;
using TaskViews = json::List<TaskView>;
using FenrowTemplates = json::List<FenrowTemplate>;
using TemplateSummaries = json::List<TemplateSummary>;
using TemplateCategoryViews = json::List<TemplateCategoryView>;
// A record or null.
using OptWorktreeView = std::optional<WorktreeView>;
using FileIndexStatuses = json::List<FileIndexStatus>;
using FileEntries = json::List<FileEntry>;
using UnsavedEditors = json::List<UnsavedEditor>;

class Api {
 public:
  virtual ~Api();

#define KEPLO_API(owner, Name, R, P) virtual Result<R> Name P = 0;
#include "core/contract/api_methods.inc"
#undef KEPLO_API
};

class UnimplementedApi : public Api {
 public:
#define KEPLO_API(owner, Name, R, P) Result<R> Name P override;
#include "core/contract/api_methods.inc"
#undef KEPLO_API
};

}  // namespace keplo::contract
