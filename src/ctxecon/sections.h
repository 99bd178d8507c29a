// Fenrow instructions compared section by section: the text split at
// Markdown headings (outside fenced code), the sections added, changed or
// removed between two versions, and the message that carries only those
// when it is smaller than the whole text.
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keplo::ctxecon {

struct InstructionSection {
  std::string Heading;  // the heading line trimmed, "#" marks included; empty before the first heading
  std::string Body;     // the section's lines joined by "\n", trimmed
  std::string key;      // the heading's words; "<words>#<n>" for the n-th repeat
};

enum class SectionChangeKind { kAdded, kChanged, kRemoved };

// "added", "changed" or "removed".
std::string_view SectionChangeKindName(SectionChangeKind k);

struct SectionChange {
  SectionChangeKind Kind = SectionChangeKind::kAdded;
  std::string Heading;
  std::string Body;  // the new body; empty for a removal
};

// The sections of a text in order; a blank text has none.
std::vector<InstructionSection> SplitSections(std::string_view text);

// Additions and changes in the current text's order, then removals in the
// earlier text's order.
std::vector<SectionChange> DiffSections(std::string_view earlier, std::string_view current);

struct DiffMessage {
  std::string text;
  bool chosen = false;  // the section message is to be sent
};

// The message naming only the changed sections, chosen only when its token
// estimate is strictly below that of the whole-text message. `path`, when not
// empty, is where the whole current text can be read.
DiffMessage InstructionsDiffMessage(std::string_view earlier, std::string_view current, std::string_view path);

// The whole-text message sent when no section message is chosen: the
// removal notice for a blank text.
std::string ChangedInstructionsMessage(std::string_view current);

// ceil(code points / 4); each invalid UTF-8 byte counts as one.
int64_t EstimateTokens(std::string_view text);

}  // namespace keplo::ctxecon
