// Page records of the task board: the view of one task (`TaskView`) with its
// attachments and schedule status, the task form (`TaskInput`) and the
// "task:remove" payload (`TaskRemoved`).
//
// Times are RFC 3339 in UTC with three fraction digits and "Z"; optional
// texts are null when unset; lists in views are never null.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

using json::List;

// One image of a task, with the full path of its file in the task folder.
struct TaskAttachmentView {
  std::string id;
  std::string path;
  std::string name;
  std::string mime;
  int64_t bytes = 0;
};
KEPLO_RECORD(TaskAttachmentView, (), (id, path, name, mime, bytes));

// The time of an "atTime" start rule.
struct ScheduleAt {
  std::string time;  // "HH:MM"
  std::optional<std::string> date;
  List<std::string> weekdays = List<std::string>::Empty();
};
KEPLO_RECORD(ScheduleAt, (), (time, date, weekdays));

// One reason a schedule waits.
struct ScheduleWait {
  std::string kind;
  std::string text;
  std::optional<std::string> agent;
  std::optional<std::string> until;
};
KEPLO_RECORD(ScheduleWait, (), (kind, text, agent, until));

// One schedule's status; the default is the manual view of a task without a
// schedule.
struct ScheduleView {
  std::string rule = "manual";
  std::optional<ScheduleAt> at;
  std::string summary = "By hand";
  bool active = false;
  std::optional<std::string> nextStartAt;
  bool due = false;
  std::optional<std::string> missedAt;
  std::optional<std::string> failedAt;
  std::string failedDetail;
  List<ScheduleWait> waiting = List<ScheduleWait>::Empty();
  bool autoStarted = false;
  std::optional<std::string> lastAutoStartAt;
};
KEPLO_RECORD(ScheduleView, (),
             (rule, at, summary, active, nextStartAt, due, missedAt, failedAt, failedDetail, waiting, autoStarted,
              lastAutoStartAt));

// One task as the page shows it. source, ticket and result are the ticket
// features' and the result summary's; null while the task has none.
struct TaskView {
  std::string id;
  std::string fenrowId;
  std::string projectId;
  std::string kind;
  std::string title;
  std::string bodyMd;
  json::RawJson source;
  json::RawJson ticket;
  List<TaskAttachmentView> attachments = List<TaskAttachmentView>::Empty();
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::string isolation;
  std::optional<std::string> baseBranch;
  std::string startRule = "manual";
  ScheduleView schedule;
  int64_t position = 0;
  std::string status;
  std::string reason;
  List<std::string> sessionIds = List<std::string>::Empty();
  std::optional<std::string> sessionId;
  std::optional<std::string> worktreePath;
  std::optional<std::string> branch;
  bool worktreeOpen = false;
  std::optional<std::string> outcome;
  bool promptEdited = false;
  std::optional<std::string> previewedAt;
  std::optional<std::string> startedAt;
  std::optional<std::string> endedAt;
  std::string createdAt;
  std::string updatedAt;
  List<std::string> actions = List<std::string>::Empty();
  bool canStart = false;
  json::RawJson result;
};
KEPLO_RECORD(TaskView, (),
             (id, fenrowId, projectId, kind, title, bodyMd, source, ticket, attachments, agent, model, effort, mode,
              isolation, baseBranch, startRule, schedule, position, status, reason, sessionIds, sessionId,
              worktreePath, branch, worktreeOpen, outcome, promptEdited, previewedAt, startedAt, endedAt, createdAt,
              updatedAt, actions, canStart, result));

// The task form. model, effort, mode and isolation are absent (null) or a
// text (possibly empty); keepAttachments null and [] both keep none.
struct TaskInput {
  std::string id;
  std::string fenrowId;
  std::string projectId;
  std::string title;
  std::string bodyMd;
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> isolation;
  bool draft = false;
  List<std::string> keepAttachments;
};
KEPLO_RECORD(TaskInput, (),
             (id, fenrowId, projectId, title, bodyMd, agent, model, effort, mode, isolation, draft, keepAttachments));

// "task:remove": the deleted task's id.
struct TaskRemoved {
  std::string id;
};
KEPLO_RECORD(TaskRemoved, (), (id));

}  // namespace keplo::contract
