// The typed messages of the local socket and the checks of every request
// line: a bare hook event (agents::Event) or a `Message` envelope whose
// `type` names one payload.
//
// Records here are named by their JSON keys and written in declaration order
// (json/record.h); payloads absent from an envelope are left out.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/record.h"

namespace keplo::ipc {

// The `type` of a typed message.
using MessageType = std::string;
inline constexpr std::string_view kTypeRateLimits = "rate_limits";
inline constexpr std::string_view kTypeAwaitDecision = "await_decision";
inline constexpr std::string_view kTypeDecision = "decision";
inline constexpr std::string_view kTypeDbAttach = "db_attach";
inline constexpr std::string_view kTypeDbCall = "db_call";
inline constexpr std::string_view kTypeDbReply = "db_reply";

// One rate-limit window of an agent's account.
struct RateLimitWindow {
  std::string window;
  double usedPercent = 0;
  std::optional<Time> resetsAt;                     // null when absent
  json::OmitEmpty<std::optional<double>> usedUsd;   // left out when absent
  json::OmitEmpty<std::optional<double>> limitUsd;  // left out when absent
};
KEPLO_RECORD(RateLimitWindow, (), (window, usedPercent, resetsAt, usedUsd, limitUsd));

// Live figures of one session; every member left out when absent.
struct SessionLive {
  json::OmitEmpty<std::optional<double>> costUsd;
  json::OmitEmpty<std::optional<double>> contextUsedPct;
  json::OmitEmpty<std::optional<int64_t>> contextSize;
  json::OmitEmpty<std::optional<int64_t>> inputTokens;
  json::OmitEmpty<std::optional<int64_t>> outputTokens;
  json::OmitEmpty<std::optional<int64_t>> contextTokens;
};
KEPLO_RECORD(SessionLive, (), (costUsd, contextUsedPct, contextSize, inputTokens, outputTokens, contextTokens));

// The status line's report: rate-limit windows, controls and live figures.
struct RateLimitsMessage {
  agents::ID agent;
  std::string nativeSessionId;
  std::string account;
  Time observedAt;
  json::List<RateLimitWindow> windows;
  json::OmitEmpty<std::string> model;
  json::OmitEmpty<std::string> effort;
  json::OmitEmpty<std::string> modelLabel;
  json::OmitEmpty<std::string> permissionMode;
  json::OmitEmpty<std::optional<SessionLive>> session;
  json::OmitEmpty<std::string> plan;
  json::OmitEmpty<std::optional<int64_t>> apiDurationMs;
};
KEPLO_RECORD(RateLimitsMessage, (),
             (agent, nativeSessionId, account, observedAt, windows, model, effort, modelLabel, permissionMode,
              session, plan, apiDurationMs));

// A hook's request to wait for the user's answer to a permission request.
struct AwaitDecisionMessage {
  std::string awaitId;  // random v4 UUID of this one wait
  std::string eventId;  // the hook event the wait belongs to; any form, at most 64 bytes
  agents::ID agent;
  std::string nativeSessionId;
  std::string toolName;  // at most 256 bytes; empty when the event names none
};
KEPLO_RECORD(AwaitDecisionMessage, (), (awaitId, eventId, agent, nativeSessionId, toolName));

// The application's answer to one wait.
struct DecisionMessage {
  std::string awaitId;
  std::string behavior;                              // "allow" or "deny"
  json::OmitEmpty<std::string> message;              // with "deny" only
  json::OmitEmpty<json::List<std::string>> answers;  // with "allow" only
};
KEPLO_RECORD(DecisionMessage, (), (awaitId, behavior, message, answers));

// The database relay's messages. Their field checks belong to the relay.
struct DbAttachMessage {
  int version = 0;
  std::string token;
};
KEPLO_RECORD(DbAttachMessage, (), (version, token));

struct DbCallMessage {
  int version = 0;
  std::string callId;
  std::string token;
  std::string tool;
  json::OmitEmpty<std::string> connection;
  json::OmitEmpty<std::string> table;
  json::OmitEmpty<std::string> statement;
};
KEPLO_RECORD(DbCallMessage, (), (version, callId, token, tool, connection, table, statement));

struct DbReplyMessage {
  std::string callId;
  std::string text;
  bool isError = false;
  json::OmitEmpty<std::string> code;
};
KEPLO_RECORD(DbReplyMessage, (), (callId, text, isError, code));

// The typed envelope: a type, the schema version and the one payload of
// that type.
struct Message {
  MessageType type;
  int schemaVersion = 0;
  json::OmitEmpty<std::optional<RateLimitsMessage>> rateLimits;
  json::OmitEmpty<std::optional<AwaitDecisionMessage>> awaitDecision;
  json::OmitEmpty<std::optional<DecisionMessage>> decision;
  json::OmitEmpty<std::optional<DbAttachMessage>> dbAttach;
  json::OmitEmpty<std::optional<DbCallMessage>> dbCall;
  json::OmitEmpty<std::optional<DbReplyMessage>> dbReply;
};
KEPLO_RECORD(Message, (), (type, schemaVersion, rateLimits, awaitDecision, decision, dbAttach, dbCall, dbReply));

// What the application answers to a wait: "allow" or "deny" with a message
// or answers; any other behavior (in practice empty) means no answer.
struct Decision {
  std::string Behavior;
  std::string Message;
  std::vector<std::string> Answers;
};

// Limits of the decision exchange.
inline constexpr size_t kMaxDecisionMessage = 49'152;
inline constexpr size_t kMaxAnswers = 8;

// The `type` member of a line when it is a non-empty string, else "".
std::string messageType(std::string_view line);

// Decodes and checks a bare hook event line. On error the event is empty.
// An observedAt more than 5 s after now is replaced by now.
Result<agents::Event> DecodeEvent(std::string_view line, Time now);
Result<agents::Event> DecodeEvent(std::string_view line);

// Decodes a typed message and checks its payload. The message is returned
// even when the check fails (its error is then set).
struct DecodedMessage {
  Message message;
  Error err;
};
DecodedMessage DecodeMessage(std::string_view line);

// The payload checks.
Error validRateLimits(const Message& m);
Error validAwait(const std::optional<AwaitDecisionMessage>& p);
Error validDecision(const std::optional<DecisionMessage>& p);
Error validDbAttach(const std::optional<DbAttachMessage>& p);
Error validDbCall(const std::optional<DbCallMessage>& p);
Error validDbReply(const std::optional<DbReplyMessage>& p);

// The codes a db_reply may carry (empty: success).
inline constexpr std::string_view kDbReplyCodes[] = {"restart", "unavailable", "refused", "not_ready",
                                                     "busy",    "not_open",    "error"};
bool knownDbCode(std::string_view code);
// Longest db_reply line; a larger reply is replaced by "The result is too
// large." with the same call id.
inline constexpr size_t kMaxDbReplyLine = 524'288;
// The encoded db_reply line (no line feed): an unknown code goes out as
// "error"; never fails.
std::string dbReplyLine(std::string_view call_id, std::string_view text, bool is_error, std::string_view code);

// The envelope as one compact JSON object (no line end).
std::string encodeMessage(const Message& m);

// Encodes a Message (schemaVersion 0 becomes 1) and delivers it with Send.
Error SendMessage(const Context& ctx, std::string_view root, Duration dial_timeout, Duration exchange_timeout,
                  Message m);

// The `decision` reply line for a wait (no line end): the message is kept only
// with "deny", the answers only otherwise. Fails with validDecision's errors
// or "ipc: decision too long" beyond 65,536 bytes.
Result<std::string> decisionLine(std::string_view await_id, std::string_view behavior, std::string_view message,
                                 const std::vector<std::string>& answers);

// The user's answer as the hook receives it.
struct AwaitReply {
  std::string behavior;
  std::string message;
  std::vector<std::string> answers;
};

// Asks the application to wait for the user's decision on one permission
// request and returns it. ctx's deadline bounds the whole wait; the socket is
// dialled within dial_timeout. Errors: dial errors, "ipc: no
// acknowledgement", line and decoding errors, "ipc: unexpected reply".
Result<AwaitReply> AwaitDecision(const Context& ctx, std::string_view root, Duration dial_timeout,
                                 std::string_view await_id, std::string_view event_id, std::string_view agent,
                                 std::string_view native_session_id, std::string_view tool_name);

}  // namespace keplo::ipc
