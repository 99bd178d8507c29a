// Answers to agents' pending requests: checks, hook decisions, the waits of
// agents' hooks and the answer road.
#include "core/answers.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

constexpr size_t kMaxTextRunes = 10'000;
constexpr Duration kAnswerableWithin = 3 * kSecond;
constexpr Duration kAnswerablePoll = 100 * kMillisecond;
// Only the size of a decision is checked before the real await id is known.
constexpr std::string_view kPlaceholderAwaitID = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kDeclined = "The user declined to answer the questions.";

Error invalid(std::string detail) { return apiError(code::kInvalidArgument, std::move(detail)); }

// Go's unicode.IsControl: the C0 and C1 controls and DEL.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

const contract::PendingChoice* findChoice(const contract::PendingRequest& req, std::string_view key) {
  for (const contract::PendingChoice& c : req.choices) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out += f;
  }
  return out;
}

Error checkText(std::string_view name, std::string_view text) {
  if (TrimSpace(text).empty()) return invalid(Sprintf("%s is empty", name));
  if (!ValidUTF8(text)) return invalid(Sprintf("%s is not UTF-8", name));
  if (RuneCount(text) > kMaxTextRunes) return invalid(Sprintf("%s longer than %d characters", name, kMaxTextRunes));
  for (std::string_view rest = text; !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    rest.remove_prefix(d.width);
    if (isControl(d.rune) && d.rune != '\n' && d.rune != '\t' && d.rune != '\r') {
      return invalid(Sprintf("%s contains control characters", name));
    }
  }
  return {};
}

std::vector<std::vector<int>> optionLists(const contract::PendingAnswer& a) {
  std::vector<std::vector<int>> out;
  out.reserve(a.answers.size());
  for (const auto& l : a.answers) out.push_back(l.items());
  return out;
}

Result<std::optional<std::vector<std::string>>> typedAnswers(const contract::PendingRequest& req,
                                                             const contract::PendingAnswer& a) {
  if (!a.other.empty() && !a.others.empty()) return Fail(invalid("other and others together"));
  const bool question = req.kind == "question";
  std::vector<std::string> typed;
  if (!a.other.empty()) {
    if (!question || req.questions.size() != 1) return Fail(invalid("other answers one question; use others"));
    typed.push_back(a.other);
  } else {
    typed = a.others.items();
  }
  if (!question) {
    if (!typed.empty()) return Fail(invalid("typed answers go with a question only"));
    return std::optional<std::vector<std::string>>();
  }
  const size_t n = req.questions.size();
  if (typed.empty()) return std::optional<std::vector<std::string>>(std::vector<std::string>(n));
  if (typed.size() != n) return Fail(invalid(Sprintf("%d typed answers expected", n)));
  for (size_t i = 0; i < n; i++) {
    if (typed[i].empty()) continue;
    if (!req.questions[i].other) {
      return Fail(apiError(code::kUnsupported, Sprintf("question %d takes no typed answer here", i + 1)));
    }
    if (Error err = checkText("answer", typed[i])) return Fail(err);
  }
  return std::optional<std::vector<std::string>>(std::move(typed));
}

Error checkAnswers(const std::vector<contract::PendingQuestion>& questions,
                   const std::vector<std::vector<int>>& answers, const std::optional<std::vector<std::string>>& typed) {
  if (answers.size() != questions.size()) return invalid(Sprintf("%d answers expected", questions.size()));
  for (size_t i = 0; i < questions.size(); i++) {
    const contract::PendingQuestion& q = questions[i];
    std::set<int> seen;
    for (int idx : answers[i]) {
      if (idx < 0 || static_cast<size_t>(idx) >= q.options.size() || !seen.insert(idx).second) {
        return invalid(Sprintf("question %d: option %d", i + 1, idx));
      }
    }
    size_t chosen = answers[i].size();
    if (typed && i < typed->size() && !(*typed)[i].empty()) chosen++;
    if (!q.multiSelect && chosen != 1) return invalid(Sprintf("question %d needs one option or a typed answer", i + 1));
    if (q.multiSelect && chosen < 1) return invalid(Sprintf("question %d needs an option or a typed answer", i + 1));
  }
  return {};
}

Error checkFeedback(bool feedback_choice, std::string_view feedback) {
  if (!feedback_choice) return feedback.empty() ? Error() : invalid("feedback goes with a feedback choice only");
  return checkText("feedback", feedback);
}

std::vector<std::string> answerTexts(const std::vector<contract::PendingQuestion>& questions,
                                     const std::vector<std::vector<int>>& answers,
                                     const std::optional<std::vector<std::string>>& typed) {
  std::vector<std::string> out;
  out.reserve(questions.size());
  for (size_t i = 0; i < questions.size(); i++) {
    std::vector<int> picked = i < answers.size() ? answers[i] : std::vector<int>{};
    std::sort(picked.begin(), picked.end());
    std::vector<std::string> parts;
    for (int idx : picked) {
      if (idx >= 0 && static_cast<size_t>(idx) < questions[i].options.size()) {
        parts.push_back(questions[i].options[idx].label);
      }
    }
    if (typed && i < typed->size() && !(*typed)[i].empty()) parts.push_back(oneLine((*typed)[i]));
    out.push_back(join(parts, ", "));
  }
  return out;
}

ipc::Decision hookDecision(const contract::PendingRequest& req, const contract::PendingChoice* choice,
                           const contract::PendingAnswer& a, const std::optional<std::vector<std::string>>& typed) {
  ipc::Decision d;
  if (req.kind == "question") {
    // The hook offers only a cancel choice for questions.
    if (choice) {
      d.Behavior = "deny";
      d.Message = kDeclined;
    } else {
      d.Behavior = "allow";
      d.Answers = answerTexts(req.questions.items(), optionLists(a), typed);
    }
    return d;
  }
  if (!choice) return d;
  d.Behavior = choice->key.substr(0, choice->key.find(':'));
  if (choice->kind == "feedback") d.Message = a.feedback;
  return d;
}

std::string answerLogLine(std::string_view session_id, const contract::PendingRequest* req,
                          const contract::PendingAnswer& a, const Error& err, std::string_view origin) {
  auto orDash = [](std::string_view v) { return v.empty() ? std::string("-") : std::string(v); };
  std::string choice = a.choice.empty() ? "-" : "?";
  if (req && !a.choice.empty() && findChoice(*req, a.choice)) choice = a.choice;
  std::vector<std::string> counts;
  for (size_t i = 0; i < a.answers.size(); i++) {
    std::string c = Sprintf("%d", a.answers[i].size());
    const bool typed = (i < a.others.size() && !a.others[i].empty()) || (i == 0 && !a.other.empty());
    if (typed) c += "+other";
    counts.push_back(std::move(c));
  }
  std::string result = err ? "failed " + errCode(err) : "ok";
  if (!origin.empty()) result += Sprintf(" via %s", origin);
  return Sprintf("answer: session=%s pending=%s kind=%s via=%s choice=%s answers=[%s] %s", logToken(session_id),
                 req ? orDash(req->id) : "-", req ? orDash(req->kind) : "-", req ? orDash(req->via) : "-", choice,
                 join(counts, " "), result);
}

// ---- waiting hooks

awaiting::awaiting(Options o) : opts_(std::move(o)) {
  if (!opts_.Clock) opts_.Clock = RealClock::Shared();
}

void awaiting::logf(std::string_view line) const {
  if (opts_.Log) opts_.Log(line);
}

bool awaiting::waiting(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return byID_.contains(session_id);
}

ipc::Decision awaiting::handle(const Context& ctx, const ipc::AwaitDecisionMessage& m) {
  if (!opts_.ApprovalsInstalled || !opts_.ApprovalsInstalled(m.agent)) return {};
  const std::string sid = Sprintf("%s:%s", m.agent, m.nativeSessionId);
  // Requests of a session in a live tile are answered on its screen.
  if (opts_.InLiveTile && opts_.InLiveTile(ctx, sid)) return {};

  auto e = std::make_shared<entry>();
  e->id = m.awaitId;
  {
    std::lock_guard lock(mu_);
    byID_[sid] = e;  // a newer wait replaces an older one
  }
  if (opts_.SetAwaiting) opts_.SetAwaiting(opts_.Hub, sid, AwaitMark{m.awaitId, m.toolName, opts_.Clock->Now()});

  struct cleanup {
    awaiting* self;
    const std::string& sid;
    const std::shared_ptr<entry>& e;
    ~cleanup() {
      bool mine = false;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->byID_.find(sid);
        if (it != self->byID_.end() && it->second == e) {
          self->byID_.erase(it);
          mine = true;
        }
      }
      // Cleared even while the hub stops.
      if (mine && self->opts_.SetAwaiting) self->opts_.SetAwaiting(WithoutCancel(self->opts_.Hub), sid, std::nullopt);
    }
  } done{this, sid, e};

  if (!answerable(ctx, sid, *e)) {
    logf(Sprintf("answer: session=%s await=%s tool=%s not answerable here; hook let go", logToken(sid),
                 logToken(m.awaitId), logToken(m.toolName)));
    return {};
  }
  std::unique_lock lk(e->mu);
  if (!WaitCondition(ctx, e->cv, lk, [&] { return e->slot.has_value(); })) return {};
  return *e->slot;
}

bool awaiting::answerable(const Context& ctx, std::string_view session_id, entry& e) {
  const Time deadline = opts_.Clock->Now().Add(kAnswerableWithin);
  for (;;) {
    // The page may answer while the request is checked, and the answer itself
    // ends the request: that answer goes to the hook.
    {
      std::lock_guard lk(e.mu);
      if (e.slot) return true;
    }
    if (opts_.Pending) {
      Result<std::optional<contract::PendingRequest>> req = opts_.Pending(opts_.Hub, session_id);
      if (req && *req && (*req)->answerable && (*req)->via == "hook") return true;
    }
    if (opts_.Clock->Now() > deadline) return false;
    if (opts_.Clock->Sleep(ctx, kAnswerablePoll)) return false;
  }
}

Error awaiting::decide(std::string_view session_id, const ipc::Decision& d) {
  if (!ipc::decisionLine(kPlaceholderAwaitID, d.Behavior, d.Message, d.Answers)) {
    const std::string_view what = d.Behavior == "deny" ? "message is" : "answers are";
    return invalid(Sprintf("The %s too long to send to the agent", what));
  }
  std::shared_ptr<entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = byID_.find(session_id);
    if (it == byID_.end()) {
      return apiError(code::kPendingChanged, Sprintf("the hook of session %s no longer waits", session_id));
    }
    e = it->second;
  }
  {
    std::lock_guard lock(e->mu);
    if (e->slot) return apiError(code::kPendingChanged, Sprintf("session %s was already answered", session_id));
    e->slot = d;
  }
  e->cv.notify_all();
  return {};
}

// ---- the answer road

Error answerer::answer(std::string_view session_id, std::string_view origin, const contract::PendingAnswer& a) {
  std::optional<contract::PendingRequest> req;
  Error err;
  if (origin != "run in auto" && opts_.EnterGate) {
    Result<std::function<void()>> leave = opts_.EnterGate(session_id);
    if (!leave) {
      err = leave.error();
    } else {
      err = answerGated(session_id, origin, a, req);
      if (*leave) (*leave)();
    }
  } else {
    err = answerGated(session_id, origin, a, req);
  }
  if (opts_.Log) opts_.Log(answerLogLine(session_id, req ? &*req : nullptr, a, err, origin));
  return err;
}

Error answerer::answerGated(std::string_view sid, std::string_view, const contract::PendingAnswer& a,
                            std::optional<contract::PendingRequest>& out) {
  if (!opts_.Pending) return apiError(code::kNotPending, Sprintf("session %s waits for nothing Keplo can answer", sid));
  Result<std::optional<contract::PendingRequest>> got = opts_.Pending(opts_.Hub, sid);
  if (!got) return mapErr(got.error());
  if (!*got) return apiError(code::kNotPending, Sprintf("session %s waits for nothing Keplo can answer", sid));
  out = std::move(**got);
  const contract::PendingRequest& req = *out;
  if (req.id != a.pendingId) return apiError(code::kPendingChanged, Sprintf("session %s now asks something else", sid));

  const bool question = req.kind == "question";
  bool resume = false;
  if (!req.answerable) {
    if (req.blocked == "external") {
      return apiError(code::kExternalSession, Sprintf("session %s runs outside Keplo; answer in its terminal", sid));
    }
    const bool form = question &&
                      (req.blocked == "unsupported" || req.blockedReason == "mismatch" ||
                       req.blockedReason == "no_dialog") &&
                      !req.questions.empty() && a.choice.empty();
    if (!form) return apiError(code::kUnsupported, "this request cannot be answered from Keplo");
    resume = true;
  }

  Result<Typed> typed = typedAnswers(req, a);
  if (!typed) return typed.error();

  const contract::PendingChoice* choice = nullptr;
  if (question && a.choice.empty()) {
    if (Error err = checkAnswers(req.questions.items(), optionLists(a), *typed)) return err;
  } else {
    choice = findChoice(req, a.choice);
    const bool any_typed = *typed && std::any_of((*typed)->begin(), (*typed)->end(),
                                                 [](const std::string& t) { return !t.empty(); });
    if (!choice || !a.answers.empty() || any_typed) return invalid(Sprintf("choice %q", a.choice));
  }
  const bool feedback = choice && (choice->kind == "feedback" || choice->kind == "feedback-approve");
  if (Error err = checkFeedback(feedback, a.feedback)) return err;

  if (resume) {
    if (!opts_.ResumeQuestionForm) return apiError(code::kUnsupported, "this request cannot be answered from Keplo");
    if (Error err = opts_.ResumeQuestionForm(sid, req, a, *typed)) return err;
    if (opts_.PendingAnswered) opts_.PendingAnswered(sid, req.id);
    return {};
  }
  if (req.via == "tui" && opts_.AnswerTile) {
    if (Error err = opts_.AnswerTile(sid, req, *typed, choice, a)) return err;
    if (req.kind != "trust" && opts_.PendingAnswered) opts_.PendingAnswered(sid, req.id);
    if (req.kind == "plan" && opts_.PlanAnswered) opts_.PlanAnswered(sid, req, choice);
    return {};
  }
  if (req.via == "hook" && opts_.Awaits) {
    if (Error err = opts_.Awaits->decide(sid, hookDecision(req, choice, a, *typed))) return err;
    if (opts_.HookAnswered) opts_.HookAnswered(sid, req.id);
    return {};
  }
  return apiError(code::kUnsupported, "this request cannot be answered from Keplo");
}

// ---- typed socket messages

void handleMessage(const messageSinks& s, const ipc::Message& m) {
  if (s.Usage) s.Usage(m);
  if (m.type != ipc::kTypeRateLimits || !m.rateLimits->has_value()) return;
  const ipc::RateLimitsMessage& rl = **m.rateLimits;
  const std::string& label = *rl.modelLabel;
  const std::string& effort = *rl.effort;
  const std::string& mode = *rl.permissionMode;
  std::string model = *rl.model;
  if (model.empty() && label.empty() && effort.empty() && mode.empty()) return;
  if (model.empty() && !label.empty() && s.ModelIDForLabel) model = s.ModelIDForLabel(rl.agent, label);
  if (s.ObserveStatusline) {
    if (Error err = s.ObserveStatusline(s.Hub, rl.agent, rl.nativeSessionId, model, effort, mode, rl.observedAt)) {
      Logf(s.Log, "core: statusline controls: %v", err);
    }
  }
  if (!mode.empty() && s.ScreenModeOverStatusline) {
    s.ScreenModeOverStatusline(Sprintf("%s:%s", rl.agent, rl.nativeSessionId), mode);
  }
}

}  // namespace keplo::core
