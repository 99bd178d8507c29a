// Page records of the send of a fenrow's changed instructions to its running
// sessions: the result per session and the preview with token estimates.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// One session's outcome of a send: result "sent", "queued" or "skipped";
// reason empty unless skipped.
struct InstructionsSend {
  std::string sessionId;
  std::string result;
  std::string reason;
};
KEPLO_RECORD(InstructionsSend, (), (sessionId, result, reason));

// What a send in the mode "changes" would type into one session: the
// changes-only message (empty when none can be made), its estimate (the
// whole message's when there is none) and the section counts.
struct InstructionsSessionPlan {
  std::string sessionId;
  std::string changes;
  int64_t changesTokens = 0;
  int64_t changed = 0;
  int64_t added = 0;
  int64_t removed = 0;
};
KEPLO_RECORD(InstructionsSessionPlan, (), (sessionId, changes, changesTokens, changed, added, removed));

// The preview of a send: the whole message, its estimate, the estimate of
// the bare instructions, and one row per distinct session (never null).
struct InstructionsSendPlan {
  std::string fenrowId;
  std::string full;
  int64_t fullTokens = 0;
  int64_t instructionsTokens = 0;
  json::List<InstructionsSessionPlan> sessions = json::List<InstructionsSessionPlan>::Empty();
};
KEPLO_RECORD(InstructionsSendPlan, (), (fenrowId, full, fullTokens, instructionsTokens, sessions));

}  // namespace keplo::contract
