#include "ipc/message.h"

#include <chrono>

#include "agents/agents.h"
#include "agents/launch.h"
#include "base/uuid.h"
#include "ipc/socket.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::ipc {

KEPLO_RECORD_CODEC(RateLimitWindow)
KEPLO_RECORD_CODEC(SessionLive)
KEPLO_RECORD_CODEC(RateLimitsMessage)
KEPLO_RECORD_CODEC(AwaitDecisionMessage)
KEPLO_RECORD_CODEC(DecisionMessage)
KEPLO_RECORD_CODEC(DbAttachMessage)
KEPLO_RECORD_CODEC(DbCallMessage)
KEPLO_RECORD_CODEC(DbReplyMessage)
KEPLO_RECORD_CODEC(Message)

// The one member messageType looks at.
struct TypeProbe {
  std::string type;
};
KEPLO_RECORD(TypeProbe, (), (type));
KEPLO_RECORD_CODEC(TypeProbe)

namespace {

constexpr Duration kFutureSlack = 5 * kSecond;
constexpr int64_t kMaxCount = 10'000'000'000'000;  // token counts and milliseconds
constexpr double kMaxUSD = 10'000'000;
constexpr double kMaxPercent = 1000;
constexpr size_t kMaxWindows = 8;
constexpr size_t kMaxSendLine = 65'536;
constexpr size_t kMaxToolName = 256;
constexpr size_t kMaxEventID = 64;

bool IsUUID(std::string_view s) { return s.size() == 36 && Uuid::Valid(s); }

bool InRange(double v, double hi) { return v >= 0 && v <= hi; }  // false for NaN

bool KnownSignal(std::string_view s) {
  return s == agents::kSignalNone || s == agents::kSignalClosed || s == agents::kSignalPending ||
         s == agents::kSignalWorking || s == agents::kSignalComplete;
}

Error validLive(const SessionLive& l) {
  if (*l.costUsd && !InRange(**l.costUsd, kMaxUSD)) return Error::New("ipc: live cost out of range");
  if (*l.contextUsedPct && !InRange(**l.contextUsedPct, kMaxPercent)) {
    return Error::New("ipc: live context percentage out of range");
  }
  for (const auto* n : {&l.contextSize, &l.inputTokens, &l.outputTokens, &l.contextTokens}) {
    if (**n && (***n < 0 || ***n > kMaxCount)) return Error::New("ipc: live token count out of range");
  }
  return {};
}

}  // namespace

std::string messageType(std::string_view line) {
  Result<TypeProbe> probe = json::FromJson<TypeProbe>(line);
  return probe ? std::move(probe->type) : std::string();
}

Result<agents::Event> DecodeEvent(std::string_view line) { return DecodeEvent(line, Now()); }

Result<agents::Event> DecodeEvent(std::string_view line, Time now) {
  // Members missing from the line read as their zero values, not as the
  // defaults of a new event.
  agents::Event e;
  e.schemaVersion = 0;
  e.signal.clear();
  e.unknownKeys.reset();
  if (Error err = json::FromJsonInto(line, e, json::kStrict)) {
    if (Is(err, json::ErrTrailingData)) return Fail(Error::New("ipc: trailing data after event"));
    return Fail(Errorf("ipc: decode event: %w", err));
  }
  if (e.schemaVersion != 1) return Fail(Errorf("ipc: schemaVersion %d", e.schemaVersion));
  if (!agents::KnownAgent(e.agent)) return Fail(Errorf("ipc: unknown agent %q", e.agent));
  if (!KnownSignal(e.signal)) return Fail(Errorf("ipc: unknown signal %q", e.signal));
  if (!IsUUID(e.eventId)) return Fail(Error::New("ipc: eventId is not a UUID"));
  if (e.observedAt.IsZero()) return Fail(Error::New("ipc: event without observedAt"));
  if (e.nativeSessionId.empty() || e.nativeEvent.empty()) {
    return Fail(Error::New("ipc: event without session id or native event"));
  }
  if (agents::ValidateSessionID(e.nativeSessionId)) return Fail(Error::New("ipc: bad session id"));
  if (e.observedAt > now.Add(kFutureSlack)) e.observedAt = now;
  if (!e.unknownKeys.filled()) e.unknownKeys = json::List<std::string>::Empty();
  return e;
}

Error validRateLimits(const Message& m) {
  if (!*m.rateLimits) return Error::New("ipc: rate_limits message without payload");
  const RateLimitsMessage& r = **m.rateLimits;
  if (!agents::KnownAgent(r.agent)) return Errorf("ipc: unknown agent %q", r.agent);
  if (r.observedAt.IsZero()) return Error::New("ipc: rate limits without observedAt");
  bool carries_nothing = r.model->empty() && r.modelLabel->empty() && r.effort->empty() &&
                         r.permissionMode->empty() && r.plan->empty() && !*r.session;
  if (r.windows.size() > kMaxWindows || (r.windows.empty() && carries_nothing)) {
    return Errorf("ipc: %d rate limit windows", r.windows.size());
  }
  if (r.model->size() > 128 || r.modelLabel->size() > 128 || r.effort->size() > 32 ||
      r.permissionMode->size() > 32 || r.plan->size() > 64) {
    return Error::New("ipc: model, effort, mode or plan too long");
  }
  if (*r.session && r.nativeSessionId.empty()) return Error::New("ipc: live session figures without a session id");
  if (*r.apiDurationMs && (r.nativeSessionId.empty() || **r.apiDurationMs < 0 || **r.apiDurationMs > kMaxCount)) {
    return Error::New("ipc: bad API duration");
  }
  if (*r.session) {
    if (Error err = validLive(**r.session)) return err;
  }
  for (const RateLimitWindow& w : r.windows) {
    if (w.window.empty() || w.window.size() > 32) return Error::New("ipc: bad rate limit window name");
    if (!InRange(w.usedPercent, kMaxPercent)) return Error::New("ipc: rate limit percentage out of range");
    if ((*w.usedUsd && !InRange(**w.usedUsd, kMaxUSD)) || (*w.limitUsd && !InRange(**w.limitUsd, kMaxUSD))) {
      return Error::New("ipc: rate limit dollar amount out of range");
    }
  }
  return {};
}

Error validAwait(const std::optional<AwaitDecisionMessage>& p) {
  if (!p) return Error::New("ipc: await_decision message without payload");
  if (!IsUUID(p->awaitId)) return Error::New("ipc: awaitId is not a UUID");
  if (!agents::KnownAgent(p->agent)) return Errorf("ipc: unknown agent %q", p->agent);
  if (agents::ValidateSessionID(p->nativeSessionId)) return Error::New("ipc: bad session id");
  if (p->toolName.size() > kMaxToolName || p->eventId.size() > kMaxEventID) return Error::New("ipc: field too long");
  return {};
}

Error validDecision(const std::optional<DecisionMessage>& p) {
  if (!p) return Error::New("ipc: decision message without payload");
  if (!IsUUID(p->awaitId)) return Error::New("ipc: awaitId is not a UUID");
  if (p->behavior != "allow" && p->behavior != "deny") return Errorf("ipc: behavior %q", p->behavior);
  if (!p->message->empty()) {
    if (p->behavior == "allow") return Error::New("ipc: a message goes with deny only");
    if (p->message->size() > kMaxDecisionMessage) return Error::New("ipc: message too long");
  }
  if (!p->answers->empty()) {
    if (p->behavior == "deny") return Error::New("ipc: answers go with allow only");
    if (p->answers->size() > kMaxAnswers) return Error::New("ipc: too many answers");
  }
  size_t total = 0;
  for (const std::string& a : *p->answers) total += a.size();
  if (total > kMaxDecisionMessage) return Error::New("ipc: answers too long");
  return {};
}

namespace {

bool dbToken(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool dbCallID(std::string_view id) { return id.size() == 36 && Uuid::Valid(id); }

}  // namespace

bool knownDbCode(std::string_view code) {
  for (std::string_view c : kDbReplyCodes) {
    if (c == code) return true;
  }
  return false;
}

Error validDbAttach(const std::optional<DbAttachMessage>& p) {
  if (!p) return Error::New("ipc: db_attach message without payload");
  if (p->version < 1) return Error::New("ipc: db_attach version");
  if (!dbToken(p->token)) return Error::New("ipc: db_attach token");
  return {};
}

Error validDbCall(const std::optional<DbCallMessage>& p) {
  if (!p) return Error::New("ipc: db_call message without payload");
  if (p->version < 1) return Error::New("ipc: db_call version");
  if (!dbCallID(p->callId)) return Error::New("ipc: callId is not a UUID");
  if (!dbToken(p->token)) return Error::New("ipc: db_call token");
  if (p->connection->size() > 64) return Error::New("ipc: connection too long");
  if (p->table->size() > 256) return Error::New("ipc: table too long");
  if (p->tool.size() > 64) return Error::New("ipc: tool too long");
  if (p->statement->size() > 32'768) return Error::New("ipc: statement too long");
  if (p->version == 1 && p->tool != "db_list_connections" && p->tool != "db_describe" && p->tool != "db_query") {
    return Error::New("ipc: unknown db tool");
  }
  return {};
}

Error validDbReply(const std::optional<DbReplyMessage>& p) {
  if (!p) return Error::New("ipc: db_reply message without payload");
  if (!p->callId.empty() && !dbCallID(p->callId)) return Error::New("ipc: callId is not a UUID");
  if (!p->code->empty() && !knownDbCode(*p->code)) return Error::New("ipc: unknown db_reply code");
  return {};
}

std::string dbReplyLine(std::string_view call_id, std::string_view text, bool is_error, std::string_view code) {
  auto line = [&](std::string_view t, bool e, std::string_view c) {
    Message m;
    m.type = std::string(kTypeDbReply);
    m.schemaVersion = 1;
    m.dbReply = DbReplyMessage{std::string(call_id), std::string(t), e, std::string(c)};
    return encodeMessage(m);
  };
  std::string out = line(text, is_error, code.empty() || knownDbCode(code) ? code : "error");
  if (out.size() > kMaxDbReplyLine) out = line("The result is too large.", true, "error");
  return out;
}

DecodedMessage DecodeMessage(std::string_view line) {
  DecodedMessage out;
  Message& m = out.message;
  if (Error err = json::FromJsonInto(line, m, json::DecodeOptions{.first_value = true})) {
    out.err = Is(err, json::ErrTrailingData) ? Error::New("ipc: trailing data after message")
                                             : Errorf("ipc: decode message: %w", err);
    return out;
  }
  if (m.schemaVersion != 1) {
    out.err = Errorf("ipc: message schemaVersion %d", m.schemaVersion);
  } else if (m.type == kTypeRateLimits) {
    out.err = validRateLimits(m);
  } else if (m.type == kTypeAwaitDecision) {
    out.err = validAwait(*m.awaitDecision);
  } else if (m.type == kTypeDecision) {
    out.err = validDecision(*m.decision);
  } else if (m.type == kTypeDbAttach) {
    out.err = validDbAttach(*m.dbAttach);
  } else if (m.type == kTypeDbCall) {
    out.err = validDbCall(*m.dbCall);
  } else if (m.type == kTypeDbReply) {
    out.err = validDbReply(*m.dbReply);
  } else {
    out.err = Errorf("ipc: unknown message type %q", m.type);
  }
  return out;
}

std::string encodeMessage(const Message& m) { return json::ToJson(m, {.escape = json::Escape::kGo}); }

Error SendMessage(const Context& ctx, std::string_view root, Duration dial_timeout, Duration exchange_timeout,
                  Message m) {
  if (m.schemaVersion == 0) m.schemaVersion = 1;
  std::string line = encodeMessage(m);
  if (line.size() > kMaxSendLine) return Error::New("ipc: message too long");
  return Send(ctx, root, line, dial_timeout, exchange_timeout);
}

Result<std::string> decisionLine(std::string_view await_id, std::string_view behavior, std::string_view message,
                                 const std::vector<std::string>& answers) {
  DecisionMessage d;
  d.awaitId = std::string(await_id);
  d.behavior = std::string(behavior);
  if (behavior == "deny") {
    d.message = std::string(message);
  } else if (!answers.empty()) {
    d.answers = json::List<std::string>(answers);
  }
  std::optional<DecisionMessage> payload(std::move(d));
  if (Error err = validDecision(payload)) return Fail(err);
  Message m;
  m.type = std::string(kTypeDecision);
  m.schemaVersion = 1;
  m.decision = std::move(payload);
  std::string line = encodeMessage(m);
  if (line.size() > kMaxLine) return Fail(Error::New("ipc: decision too long"));
  return line;
}

Result<AwaitReply> AwaitDecision(const Context& ctx, std::string_view root, Duration dial_timeout,
                                 std::string_view await_id, std::string_view event_id, std::string_view agent,
                                 std::string_view native_session_id, std::string_view tool_name) {
  Message m;
  m.type = std::string(kTypeAwaitDecision);
  m.schemaVersion = 1;
  m.awaitDecision = AwaitDecisionMessage{std::string(await_id), std::string(event_id), std::string(agent),
                                         std::string(native_session_id), std::string(tool_name)};
  std::string line = encodeMessage(m);
  line.push_back('\n');

  Result<Conn> conn = [&] {
    auto [dial_ctx, cancel] = WithTimeout(ctx, dial_timeout);
    auto c = Dial(dial_ctx, root);
    cancel();
    return c;
  }();
  if (!conn) return Fail(conn.error());
  conn->SetDeadline(ctx.Deadline());
  // Ending the context wakes the read below at once.
  CancelRegistration wake = ctx.OnCancel([c = &*conn] { c->Shutdown(); });

  if (Error err = conn->Write(line)) return Fail(err);
  if (Error err = readAck(*conn)) return Fail(err);
  Result<std::string> reply = readLineMax(*conn, kMaxLine);
  if (!reply) return Fail(reply.error());
  DecodedMessage d = DecodeMessage(*reply);
  if (d.err) return Fail(d.err);
  if (d.message.type != kTypeDecision || (*d.message.decision)->awaitId != await_id) {
    return Fail(Error::New("ipc: unexpected reply"));
  }
  const DecisionMessage& dec = **d.message.decision;
  return AwaitReply{dec.behavior, *dec.message, dec.answers->items()};
}

}  // namespace keplo::ipc
