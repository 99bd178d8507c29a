// The ticket brief: the first prompt of a task made from a tracker ticket.
// The ticket's content stands inside an untrusted-data fence; the brief is
// kept within a character budget by dropping the oldest shown comments, then
// linked issues, then subtasks, and says what it left out.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keplo::ctxecon {

struct TicketLink {
  std::string Key;
  std::string Title;
  std::string Status;
  std::string Type;  // the relation, such as "blocks"
};

struct TicketComment {
  std::string Author;
  std::string Association;  // such as "MEMBER"; empty when the tracker has none
  std::string Date;         // YYYY-MM-DD; empty when unknown
  std::string Body;
};

struct TaskAttachment {
  std::string Path;  // absolute, on this machine
  std::string Name;  // as uploaded or as the tracker gave it; may be empty
};

struct TicketInput {
  std::string TrackerName;
  std::string Key;
  std::string URL;
  std::string Title;
  std::string Type;
  std::string Status;
  std::string Priority;
  std::vector<std::string> Labels;
  std::string Reporter;
  std::string Assignee;
  std::string Sprint;
  std::string Description;
  std::string Acceptance;
  std::optional<TicketLink> Parent;
  std::vector<TicketLink> Links;
  std::vector<TicketLink> Subtasks;
  std::vector<TicketComment> Comments;  // oldest first, excluded ones already left out
  int64_t ExcludedComments = 0;
  std::vector<TaskAttachment> Files;
  std::string Notes;
  std::string Branch;
  std::string Footer;    // empty: the default closing instruction
  int64_t MaxChars = 0;  // 0 or less: no limit
};

struct TicketBriefResult {
  std::string Text;
  int64_t CommentsDropped = 0;
  int64_t LinksDropped = 0;
  int64_t SubtasksDropped = 0;
  bool StillOver = false;
};

TicketBriefResult TicketBrief(const TicketInput& in);

// The closing instruction: "Work on branch `<branch>`. " (when there is one)
// and the footer, or the default one.
std::string TicketFooter(std::string_view branch, std::string_view footer);

// A file's name as the brief shows it: white space as blanks, control and
// format characters removed, on one line, backticks as apostrophes, at most
// 80 code points.
std::string attachmentName(std::string_view name);

}  // namespace keplo::ctxecon
