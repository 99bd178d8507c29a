// Answers to an agent's dialog on its tile's screen: the screen is read again
// and must still show what the page answered, then the answer becomes keys
// (single keys, cursor moves confirmed one step at a time, a pasted feedback
// text). Every key of one answer is written under the tile's input lock.
#include <charconv>

#include "agents/launch.h"
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "sessions/request.h"
#include "store/store.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

constexpr Duration kKeyPause = std::chrono::milliseconds(150);
constexpr Duration kPastePause = std::chrono::milliseconds(300);
constexpr Duration kScreenConfirm = std::chrono::seconds(2);

constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kBackTab = "\x1b[Z";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

Error changed(std::string detail) { return apiError(code::kPendingChanged, std::move(detail)); }

// A choice key as an option number: a whole decimal number of 1 or more.
std::optional<int> optionNumber(std::string_view s) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 1) return std::nullopt;
  return n;
}

// The key before its first ":" (the whole key without one).
std::string_view leadOf(std::string_view key) { return key.substr(0, key.find(':')); }

bool sameChoices(const std::vector<sessions::PendingChoice>& screen, const std::vector<contract::PendingChoice>& req) {
  if (screen.size() != req.size()) return false;
  for (size_t i = 0; i < screen.size(); i++) {
    if (screen[i].key != req[i].key || screen[i].label != req[i].label || screen[i].kind != req[i].kind) return false;
  }
  return true;
}

// The request's questions as the session service's records (the same JSON).
std::vector<sessions::PendingQuestion> serviceQuestions(const contract::PendingRequest& req) {
  std::vector<sessions::PendingQuestion> out;
  for (const contract::PendingQuestion& q : req.questions.items()) {
    Result<sessions::PendingQuestion> s = json::FromJson<sessions::PendingQuestion>(json::ToJson(q));
    out.push_back(s ? std::move(*s) : sessions::PendingQuestion{});
  }
  return out;
}

// The current row of a question form: "submit" on its submit row, else the
// key under the cursor.
std::string formRow(const agents::Dialog& d) { return d.SubmitCursor ? std::string("submit") : d.Cursor; }

}  // namespace

Error Core::answerTile(std::string_view sid, const contract::PendingRequest& req,
                       const std::optional<std::vector<std::string>>& typed, const contract::PendingChoice* choice,
                       const contract::PendingAnswer& a) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, sid);
  if (!s) return mapErr(s.error());
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t || !t->tui) return apiError(code::kSessionClosed, Sprintf("session %s has no tile", sid));
  agents::AdapterPtr adapter;
  if (auto it = reg_.find(s->Agent); it != reg_.end()) adapter = it->second;
  const auto* live = dynamic_cast<const agents::LiveAgent*>(adapter.get());
  if (live == nullptr) return apiError(code::kUnsupported, Sprintf("%s cannot be answered from its tile", s->Agent));
  if (Error err = unscroll(*t)) return err;

  if (req.toolName == "review_plan") {
    const auto* reviewer = dynamic_cast<const agents::PlanReviewer*>(adapter.get());
    if (reviewer == nullptr) {
      return apiError(code::kUnsupported, Sprintf("%s cannot review a plan from Keplo", s->Agent));
    }
    std::unique_ptr<agents::Tile> io = tileIO(t);
    if (Error err = reviewer->ReviewPlan(*io, choice != nullptr && choice->key == "approve")) {
      return apiError(code::kUnsupported, err.message(), err);
    }
    return {};
  }

  std::optional<agents::Dialog> d = t->tui->ScreenDialog(screenRows(*t));
  if (!d || d->Kind != req.kind) return changed("the tile no longer shows the dialog");
  if ((!d->Tool.empty() && d->Tool != req.toolName) || (!d->Target.empty() && d->Target != req.target)) {
    return changed("the tile shows another command now");
  }

  if (req.kind == "question") {
    if (!sessions::QuestionsMatch(*d, serviceQuestions(req)).match) {
      return changed("the tile shows another question now");
    }
    if (choice == nullptr) {
      if ((!d->Cursor.empty() && d->Cursor != "1") || d->SubmitCursor) {
        return changed("the question's cursor is not on its first option");
      }
      std::vector<agents::QuestionShape> shapes;
      for (const contract::PendingQuestion& q : req.questions.items()) {
        shapes.push_back({.Options = static_cast<int>(q.options.items().size()), .MultiSelect = q.multiSelect});
      }
      std::vector<std::string> texts = typed ? *typed : std::vector<std::string>(shapes.size());
      std::vector<std::string> keys = live->QuestionKeys(shapes, optionLists(a), texts);
      if (keys.empty()) {
        return apiError(code::kUnsupported,
                        Sprintf("%s cannot take this answer from Keplo; answer it in the terminal", s->Agent));
      }
      return typeQuestionForm(*t, keys);
    }
    std::vector<sessions::PendingChoice> expected;
    for (const agents::DialogChoice& c : d->Choices) {
      if (c.Chat) expected.push_back({.key = c.Key, .label = c.Label, .kind = "chat"});
    }
    if (!d->NoEsc) expected.push_back({.key = "esc", .label = "Cancel", .kind = "reject"});
    if (!sameChoices(expected, req.choices.items())) return changed("the tile shows other choices now");
  } else if (!sameChoices(sessions::TileChoices(*d), req.choices.items())) {
    return changed("the tile shows other choices now");
  }
  if (choice == nullptr) return changed("the tile shows other choices now");

  const std::string& key = choice->key;
  const auto* cursor = dynamic_cast<const agents::CursorAnswerer*>(t->tui.get());
  if (cursor != nullptr && cursor->AnswerByCursor() && key != "esc") {
    return answerByCursor(*t, d->Kind, d->Cursor, key);
  }
  const std::string n(leadOf(key));
  if (key == "esc") return sendKeys(*t, kEsc);
  if (key == "trust") return typeKeys(*t, std::vector<std::string>{std::string(kDown), "\r"});
  if (key == "enter") return sendKeys(*t, "\r");
  if (key.ends_with(":enter")) return typeKeys(*t, std::vector<std::string>{n, "\r"});
  if (key.ends_with(":amend")) return typeAmend(*t, n, a.feedback);
  if (key.ends_with(":approve")) return typeFeedback(*t, *d, n, a.feedback, kBackTab);
  if (choice->kind == "feedback") return typeFeedback(*t, *d, n, a.feedback, "\r");
  if (choice->kind == "chat") return chatByCursor(*t, *d, key);
  return sendKeys(*t, key);
}

Error Core::typeQuestionForm(tile& t, const std::vector<std::string>& keys) {
  // The whole form's keys in one paced sequence. Forms that need a screen
  // check per question, or that were begun in the terminal, are typed by the
  // question-form routines once they exist; until then this is their road.
  return typeKeys(t, keys);
}

Error Core::typeKeys(tile& t, const std::vector<std::string>& keys) {
  std::lock_guard lock(t.inputMu);
  for (const std::string& k : keys) {
    if (Error err = writeKeysLocked(t, k)) return err;
    sleepPlain(k.starts_with(kPasteStart) ? kPastePause : kKeyPause);
  }
  return {};
}

Error Core::answerByCursor(tile& t, std::string_view kind, std::string_view cursor, std::string_view key) {
  const std::optional<int> target = optionNumber(key);
  if (!target) return apiError(code::kInvalidArgument, Sprintf("choice %q", key));
  std::optional<int> pos = optionNumber(cursor);
  if (!pos) return changed("the tile shows no cursor in the dialog");
  std::lock_guard lock(t.inputMu);
  while (*pos != *target) {
    const bool up = *target < *pos;
    if (Error err = writeKeysLocked(t, up ? kUp : kDown)) return err;
    *pos += up ? -1 : 1;
    const std::string want = std::to_string(*pos);
    const bool moved = waitScreen(t, kScreenConfirm, [&](const std::vector<std::string>& rows) {
      std::optional<agents::Dialog> d = t.tui->ScreenDialog(rows);
      return d && d->Kind == kind && d->Cursor == want;
    });
    if (!moved) return changed(Sprintf("the dialog's cursor did not move to option %s", want));
    sleepPlain(kKeyPause);
  }
  return writeKeysLocked(t, "\r");
}

Error Core::chatByCursor(tile& t, const agents::Dialog& d, std::string_view key) {
  std::vector<std::string> rows;
  for (const agents::DialogChoice& c : d.Choices) {
    rows.push_back(c.Key);
    if (d.MultiSelect && c.Typed) rows.emplace_back("submit");
  }
  auto index = [&](std::string_view k) -> int {
    for (size_t i = 0; i < rows.size(); i++) {
      if (rows[i] == k) return static_cast<int>(i);
    }
    return -1;
  };
  const int target = index(key);
  if (target < 0) return apiError(code::kInvalidArgument, Sprintf("choice %q", key));
  int at = index(formRow(d));
  if (at < 0) return changed("the tile shows no cursor in the dialog");
  std::lock_guard lock(t.inputMu);
  while (at != target) {
    const bool up = target < at;
    if (Error err = writeKeysLocked(t, up ? kUp : kDown)) return err;
    at += up ? -1 : 1;
    const std::string& want = rows[static_cast<size_t>(at)];
    const bool moved = waitScreen(t, kScreenConfirm, [&](const std::vector<std::string>& screen) {
      std::optional<agents::Dialog> now = t.tui->ScreenDialog(screen);
      return now && now->Kind == agents::kDialogQuestion && formRow(*now) == want;
    });
    if (!moved) return changed(Sprintf("the question's cursor did not move to %s", want));
    sleepPlain(kKeyPause);
  }
  return writeKeysLocked(t, "\r");
}

Error Core::typeFeedback(tile& t, const agents::Dialog& d, std::string_view n, std::string_view text,
                         std::string_view submit) {
  const std::string kind = d.Kind;
  const std::string want(n);
  const rowsTest input = [&](const std::vector<std::string>& rows) {
    std::optional<agents::Dialog> now = t.tui->ScreenDialog(rows);
    return now && now->Kind == kind && now->Cursor == want;
  };
  std::lock_guard lock(t.inputMu);
  if (d.Cursor != want) {
    if (Error err = writeKeysLocked(t, want)) return err;
  }
  if (!waitScreen(t, kScreenConfirm, input)) return changed("the tile shows no input for the feedback");
  return pasteSubmitLocked(t, text, submit, input);
}

Error Core::typeAmend(tile& t, std::string_view n, std::string_view text) {
  const std::optional<int> num = optionNumber(n);
  if (!num) return apiError(code::kInvalidArgument, Sprintf("choice %q", n));
  const std::string want(n);
  const rowsTest input = [&](const std::vector<std::string>& rows) {
    std::optional<agents::Dialog> now = t.tui->ScreenDialog(rows);
    return now && now->Kind == agents::kDialogApproval && now->Cursor == want && !now->Amend;
  };
  std::lock_guard lock(t.inputMu);
  for (int i = 1; i < *num; i++) {
    if (Error err = writeKeysLocked(t, kDown)) return err;
    sleepPlain(kKeyPause);
  }
  if (Error err = writeKeysLocked(t, "\t")) return err;
  if (!waitScreen(t, kScreenConfirm, input)) return changed("the tile shows no input for the message");
  return pasteSubmitLocked(t, text, "\r", input);
}

Error Core::pasteSubmitLocked(tile& t, std::string_view text, std::string_view submit, const rowsTest& test) {
  std::string paste(kPasteStart);
  paste += agents::PasteSafe(oneLine(text));
  paste += kPasteEnd;
  if (Error err = writeKeysLocked(t, paste)) return err;
  sleepPlain(kPastePause);
  if (Error err = writeKeysLocked(t, submit)) return err;
  const bool gone = waitScreen(t, kScreenConfirm, [&](const std::vector<std::string>& rows) { return !test(rows); });
  if (!gone) return changed("the tile still shows the input");
  return {};
}

bool Core::waitScreenSteady(tile& t, Duration limit, Duration steady, const rowsTest& test) {
  const SteadyTime deadline = tclock_->Steady() + limit;
  std::optional<SteadyTime> since;
  for (;;) {
    const SteadyTime now = tclock_->Steady();
    if (test(screenRows(t))) {
      if (!since) {
        since = now;
      } else if (now - *since >= steady) {
        return true;
      }
    } else {
      since.reset();
    }
    if ((now > deadline && !since) || !t.alive.load()) return false;
    if (!sleepCtx(kScreenPoll)) return false;
  }
}

}  // namespace keplo::core
