// The send of changed fenrow instructions on a real store and real fenrow
// folders, with the terminals, the hub's events and its background tasks
// standing in.
#include "core/instructionsend/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/errors.h"

namespace keplo::core::instructionsend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class InstructionSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    fen_ = std::make_unique<fenrows::Service>(fenrows::Neighbours{
        .store = st_.get(),
        .root = dir_.path(),
        .ctx = ctx_,
        .log = {},
        .language = [] { return std::string("en"); },
        .sessionView = [](const Context&, const store::Session&) -> Result<contract::SessionView> {
          return Fail(Error::New("none"));
        },
        .session = [](const Context&, std::string_view id) -> Result<contract::SessionView> {
          contract::SessionView v;
          v.id = std::string(id);
          return v;
        },
        .capabilities = [](std::string_view) { return agents::Capabilities{}; },
        .emit = [](std::string_view, const contract::Payload&) {},
        .traySetFenrows = [](const std::vector<contract::FenrowView>&) {},
        .syncChanged = [](std::string_view) {},
        .moveFenrowTasks = [](const Context&, std::string_view) {},
        .pageError = [](const Error& err) { return contract::Coded("mapped", err.message()); },
    });
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .fenrows = fen_.get(),
        .ctx = ctx_,
        .log = [this](std::string_view line) { logs_.emplace_back(line); },
        .clock = clock_,
        .live = [this](const store::Session& s) { return live_.contains(s.ID); },
        .paste = [this](const store::Session& s, std::string_view text) -> Error {
          if (auto it = pasteErr_.find(s.ID); it != pasteErr_.end()) return it->second;
          typed_.push_back(s.ID + ": " + std::string(text));
          return {};
        },
        .emitSession = [this](const Context&, std::string_view id) { emitted_.emplace_back(id); },
        .goBG = [](std::string_view, std::function<void()> fn) {
          fn();  // at once, on this thread
          return true;
        },
        .pageError = [](const Error& err) { return contract::Coded("mapped", err.message()); },
    });
    Result<contract::FenrowView> a = fen_->CreateFenrow("A", "neutral");
    ASSERT_OK(a);
    fenrow_ = a->id;
  }
  std::string AddSession(const std::string& native, const std::string& status, const std::string& origin = "managed",
                         const std::string& fenrow = "") {
    std::string id = "claude:" + native;
    EXPECT_OK(st_->Sessions.Upsert(ctx_, store::SessionRecord{
                                             .ID = id, .Agent = "claude", .NativeID = native, .Origin = origin, .Status = status}));
    EXPECT_OK(st_->Items.Assign(ctx_, store::kItemSession, id, fenrow.empty() ? fenrow_ : fenrow));
    return id;
  }
  void Status(const std::string& native, const std::string& status) {
    ASSERT_OK(st_->Sessions.Upsert(ctx_, store::SessionRecord{.ID = "claude:" + native,
                                                              .Agent = "claude",
                                                              .NativeID = native,
                                                              .Origin = "managed",
                                                              .Status = status}));
  }
  void Had(const std::string& id, const std::string& text, const std::string& method = "message") {
    ASSERT_OK(st_->Sessions.SetInstructions(
        ctx_, id, store::Instructions{.Method = method, .Hash = fenrows::hashText(text), .At = clock_->Now()}));
  }
  std::vector<std::string> Send(std::vector<std::string> ids, const std::string& mode = "full") {
    Result<contract::InstructionsSends> r =
        svc_->SendFenrowInstructions(fenrow_, contract::Texts(std::move(ids)), mode);
    EXPECT_OK(r);
    std::vector<std::string> out;
    if (!r) return out;
    for (const contract::InstructionsSend& s : r->items()) {
      out.push_back(s.sessionId + " " + s.result + (s.reason.empty() ? "" : " " + s.reason));
    }
    return out;
  }

  ScopedTempDir dir_{"keplo-instruction-send-"};
  Context ctx_ = Background();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<fenrows::Service> fen_;
  std::unique_ptr<Service> svc_;
  std::string fenrow_;
  std::set<std::string> live_;
  std::map<std::string, Error> pasteErr_;
  std::vector<std::string> typed_, emitted_, logs_;
};

TEST_F(InstructionSendTest, CallChecks) {
  std::vector<std::string> many(501, "x");
  struct Case {
    std::string name, fenrow;
    size_t ids;
    std::string mode, err;
  };
  const Case cases[] = {
      {"501 ids", fenrow_, 501, "full", "invalid_argument: more than 500 sessions"},
      {"a bad mode", fenrow_, 1, "all", R"(invalid_argument: send mode "all")"},
      {"an unknown fenrow", "nope", 1, "full", "mapped: store: not found"},
  };
  for (const Case& c : cases) {
    Result<contract::InstructionsSends> r =
        svc_->SendFenrowInstructions(c.fenrow, contract::Texts(std::vector<std::string>(c.ids, "x")), c.mode);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  EXPECT_EQ(svc_->PlanFenrowInstructionsSend(fenrow_, contract::Texts(many)).error().message(),
            "invalid_argument: more than 500 sessions");
  // 500 are taken; duplicates give one result; an empty mode is "full".
  Result<contract::InstructionsSends> ok =
      svc_->SendFenrowInstructions(fenrow_, contract::Texts(std::vector<std::string>(500, "x")), "");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->items().size(), 1u);
  EXPECT_THAT(logs_, ElementsAre(HasSubstr("mode=full result=skipped")));
}

TEST_F(InstructionSendTest, WhoGetsTheMessage) {
  ASSERT_OK(fen_->SetFenrowInstructions(fenrow_, "Be brief.\n"));
  Result<contract::FenrowView> b = fen_->CreateFenrow("B", "neutral");
  ASSERT_OK(b);
  const std::string current = AddSession("current", "complete");
  Had(current, "Be brief.\n");
  const std::string other = AddSession("other", "complete", "managed", b->id);
  const std::string ended = AddSession("ended", "complete");
  const std::string outside = AddSession("outside", "complete", "external");
  const std::string pending = AddSession("pending", "pending");
  const std::string dialog = AddSession("dialog", "complete");
  const std::string broken = AddSession("broken", "complete");
  const std::string idle = AddSession("idle", "complete");
  live_ = {current, other, pending, dialog, broken, idle};
  pasteErr_[dialog] = contract::Coded(contract::code::kPendingChanged, "a dialog");
  pasteErr_[broken] = Error::New("pty closed");
  EXPECT_THAT(Send({"claude:gone", other, current, ended, outside, pending, dialog, broken, idle, idle}),
              ElementsAre("claude:gone skipped not found", other + " skipped no longer in this fenrow",
                          current + " skipped already has the current instructions", ended + " skipped ended",
                          outside + " skipped started outside Keplo \u2014 take over first",
                          pending + " skipped waiting for your answer", dialog + " skipped waiting for your answer",
                          broken + " skipped could not type into its terminal", idle + " sent"));
  EXPECT_THAT(typed_, ElementsAre(idle + ": Fenrow instructions changed. The current instructions:\n\nBe brief."));
  EXPECT_THAT(emitted_, ElementsAre(idle));
  Result<store::Session> rec = st_->Sessions.Get(ctx_, idle);
  EXPECT_EQ(rec->Instructions.Method, "message");
  EXPECT_EQ(rec->Instructions.Hash, fenrows::hashText("Be brief.\n"));
  EXPECT_EQ(rec->Instructions.At, clock_->Now());

  // Cleared: the removal message, recorded with an empty hash; then current.
  ASSERT_OK(fen_->SetFenrowInstructions(fenrow_, ""));
  typed_.clear();
  EXPECT_THAT(Send({idle}), ElementsAre(idle + " sent"));
  EXPECT_THAT(typed_, ElementsAre(idle + ": Fenrow instructions were removed. Ignore the earlier fenrow instructions."));
  EXPECT_EQ(st_->Sessions.Get(ctx_, idle)->Instructions.Hash, "");
  EXPECT_THAT(Send({idle}), ElementsAre(idle + " skipped already has the current instructions"));
  // Never given any, in a fenrow without instructions: nothing to send.
  const std::string fresh = AddSession("fresh", "complete");
  live_.insert(fresh);
  EXPECT_THAT(Send({fresh}), ElementsAre(fresh + " skipped already has the current instructions"));
}

TEST_F(InstructionSendTest, AWorkingSessionGetsItWhenItsTurnEnds) {
  ASSERT_OK(fen_->SetFenrowInstructions(fenrow_, "v1"));
  const std::string s = AddSession("s", "working");
  live_ = {s};
  EXPECT_THAT(Send({s}, "changes"), ElementsAre(s + " queued"));
  EXPECT_TRUE(svc_->has(s));
  contract::SessionView v;
  v.id = s;
  v.status = "pending";  // waiting for an answer: not yet
  svc_->observe(v);
  EXPECT_TRUE(typed_.empty());
  // The text typed is the one current when the turn ends.
  ASSERT_OK(fen_->SetFenrowInstructions(fenrow_, "v2"));
  Status("s", "complete");
  v.status = "complete";
  svc_->observe(v);
  EXPECT_THAT(typed_, ElementsAre(s + ": Fenrow instructions changed. The current instructions:\n\nv2"));
  EXPECT_FALSE(svc_->has(s));
  // A removed session's queued send is dropped.
  Status("s", "working");
  ASSERT_OK(fen_->SetFenrowInstructions(fenrow_, "v3"));
  EXPECT_THAT(Send({s}), ElementsAre(s + " queued"));
  svc_->forget(s);
  svc_->observe(v);
  EXPECT_EQ(typed_.size(), 1u);
}

TEST_F(InstructionSendTest, ChangesOnlyWhenTheAppliedCopyIsTrusted) {
  const std::string big(300, 'w');
  const std::string v1 = "# Style\n" + big + "\n# Tests\nrun make\n";
  const std::string v2 = "# Style\n" + big + "\n# Tests\nrun make check\n";
  ASSERT_OK(fen_->SetFenrowInstructions(fenrow_, v1));
  ASSERT_OK(fen_->instructionsFor(fenrow_));  // v1's applied copy, as a launch writes it
  const std::string good = AddSession("good", "complete");
  const std::string nocopy = AddSession("nocopy", "complete");
  const std::string forged = AddSession("forged", "complete");
  live_ = {good, nocopy, forged};
  Had(good, v1, "flag");
  Had(nocopy, "# Style\nsomething never copied\n");
  Had(forged, "# Style\nforged\n");
  // A file under the forged hash's name whose content does not match it.
  ASSERT_OK(WriteFileAtomic(fen_->appliedPath(fenrow_, fenrows::hashText("# Style\nforged\n")), v1, 0600));
  ASSERT_OK(fen_->SetFenrowInstructions(fenrow_, v2));

  Result<contract::InstructionsSendPlan> plan =
      svc_->PlanFenrowInstructionsSend(fenrow_, contract::Texts(std::vector<std::string>{good, nocopy, "claude:x"}));
  ASSERT_OK(plan);
  EXPECT_EQ(plan->full, "Fenrow instructions changed. The current instructions:\n\n" + v2.substr(0, v2.size() - 1));
  EXPECT_EQ(plan->fullTokens, static_cast<int64_t>((plan->full.size() + 3) / 4));
  EXPECT_EQ(plan->instructionsTokens, static_cast<int64_t>((v2.size() + 3) / 4));
  ASSERT_EQ(plan->sessions.items().size(), 3u);
  const contract::InstructionsSessionPlan& row = plan->sessions.items()[0];
  EXPECT_THAT(row.changes, HasSubstr("\nChanged: # Tests\n\nrun make check\n"));
  EXPECT_LT(row.changesTokens, plan->fullTokens);
  EXPECT_EQ(row.changed, 1);
  EXPECT_EQ(row.added + row.removed, 0);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(plan->sessions.items()[i].changes, "") << i;
    EXPECT_EQ(plan->sessions.items()[i].changesTokens, plan->fullTokens) << i;
  }
  EXPECT_FALSE(Stat(fen_->appliedPath(fenrow_, fenrows::hashText(v2)))) << "a preview writes nothing";

  EXPECT_THAT(Send({good, nocopy, forged}, "changes"),
              ElementsAre(good + " sent", nocopy + " sent", forged + " sent"));
  ASSERT_EQ(typed_.size(), 3u);
  EXPECT_THAT(typed_[0], HasSubstr("Only these sections differ"));
  EXPECT_THAT(typed_[0], HasSubstr(fen_->appliedPath(fenrow_, fenrows::hashText(v2))));
  EXPECT_THAT(typed_[1], HasSubstr("The current instructions:\n\n# Style"));
  EXPECT_THAT(typed_[2], HasSubstr("The current instructions:\n\n# Style"));
  EXPECT_THAT(logs_[0], HasSubstr("result=sent (changes)"));
  EXPECT_THAT(logs_[1], Not(HasSubstr("(changes)")));
  EXPECT_THAT(logs_[2], Not(HasSubstr("(changes)")));
}

}  // namespace
}  // namespace keplo::core::instructionsend
