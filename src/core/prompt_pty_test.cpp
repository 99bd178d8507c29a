// A prompt sent through the hub reaches the stand-in claude in a real
// pseudo-terminal as one bracketed paste and a separate Enter, and a slash
// command is typed key by key; the stand-in logs every read of its terminal.
// (The exact pauses are checked on the virtual clock in prompt_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/claude/adapter.h"
#include "base/testing.h"
#include "core/hubtest.h"
#include "store/store.h"

namespace keplo::core {
namespace {

struct Read {
  int64_t ms;
  std::string bytes;
};

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

class PromptPtyTest : public testing::HubFixture {
 protected:
  // Reads and submits the stand-in logged so far.
  void Log(std::vector<Read>& reads, std::vector<std::string>& submits) {
    std::ifstream in(dir_.Join("input.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json j = nlohmann::json::parse(line);
      if (j.contains("hex")) reads.push_back({j["ms"].get<int64_t>(), unhex(j["hex"].get<std::string>())});
      if (j.contains("submit")) submits.push_back(j["submit"].get<std::string>());
    }
  }
};

TEST_F(PromptPtyTest, APromptReachesTheStandInClaudeAsOnePasteThenEnter) {
  auto claude = std::make_shared<agents::claude::Adapter>();
  Options o = Base();
  o.Registry = {{"claude", claude}};
  Start(std::move(o));
  {
    std::ofstream(dir_.Join("scenario.json")) << R"({"interactive":{"session_record":false,"steps":[{"box":{}}]}})";
  }
  auto t = std::make_shared<tile>();
  t->id = "p1";
  t->kind = tile::kAgent;
  t->agent = "claude";
  t->tui = claude;
  fakes_.sessions->onTileOf = [](std::string_view id) { return id == "p1" ? std::string("claude:n1") : ""; };
  store::SessionRecord r{.Agent = "claude", .NativeID = "n1", .Origin = "managed", .Status = "complete"};
  r.TileID = "p1";
  ASSERT_OK(st().Sessions.Upsert(ctx(), r));
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(),
                                        "CLAUDE_CONFIG_DIR=" + dir_.Join("claude"),
                                        "FAKE_CLAUDE_SCENARIO=" + dir_.Join("scenario.json"),
                                        "FAKE_CLAUDE_INPUT=" + dir_.Join("input.jsonl"), "TERM=xterm-256color"};
  ASSERT_OK(core_->startTile(t, KEPLO_FAKE_CLAUDE, {}, dir_.path(), env, 120, 40));
  // The box is up (a condition, with a generous bound for a loaded machine).
  ASSERT_TRUE(core_->waitScreen(*t, std::chrono::seconds(60), [&](const std::vector<std::string>&) {
    return claude->ScreenInput(core_->screenRows(*t)).has_value();
  }));

  ASSERT_OK(core_->SendPrompt("claude:n1", "hello from keplo\r\nsecond line"));
  ASSERT_OK(core_->SendPrompt("claude:n1", "/model"));

  std::vector<Read> reads;
  std::vector<std::string> submits;
  // The typed command's Enter is not confirmed: wait for its submit line.
  ASSERT_TRUE(core_->waitScreen(*t, std::chrono::seconds(60), [&](const std::vector<std::string>&) {
    reads.clear();
    submits.clear();
    Log(reads, submits);
    return submits.size() == 2;
  }));
  EXPECT_THAT(submits, ::testing::ElementsAre("hello from keplo\nsecond line", "/model"));
  std::string stream;
  for (const Read& rd : reads) stream += rd.bytes;
  EXPECT_EQ(stream, "\x1b[200~hello from keplo\nsecond line\x1b[201~\r/model\r");
}

// The send of changed fenrow instructions types into the session's real
// terminal and records the delivery; a second send finds it current.
TEST_F(PromptPtyTest, FenrowInstructionsReachTheStandInClaude) {
  auto claude = std::make_shared<agents::claude::Adapter>();
  Options o = Base();
  o.Registry = {{"claude", claude}};
  Start(std::move(o));
  {
    std::ofstream(dir_.Join("scenario.json")) << R"({"interactive":{"session_record":false,"steps":[{"box":{}}]}})";
  }
  auto t = std::make_shared<tile>();
  t->id = "p1";
  t->kind = tile::kAgent;
  t->agent = "claude";
  t->tui = claude;
  fakes_.sessions->onTileOf = [](std::string_view id) { return id == "p1" ? std::string("claude:n1") : ""; };
  store::SessionRecord r{.Agent = "claude", .NativeID = "n1", .Origin = "managed", .Status = "complete"};
  r.TileID = "p1";
  ASSERT_OK(st().Sessions.Upsert(ctx(), r));
  Result<contract::FenrowView> f = core_->CreateFenrow("Docs", "neutral");
  ASSERT_OK(f);
  ASSERT_OK(st().Items.Assign(ctx(), store::kItemSession, "claude:n1", f->id));
  ASSERT_OK(core_->SetFenrowInstructions(f->id, "Be brief.\n"));
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(),
                                        "CLAUDE_CONFIG_DIR=" + dir_.Join("claude"),
                                        "FAKE_CLAUDE_SCENARIO=" + dir_.Join("scenario.json"),
                                        "FAKE_CLAUDE_INPUT=" + dir_.Join("input.jsonl"), "TERM=xterm-256color"};
  ASSERT_OK(core_->startTile(t, KEPLO_FAKE_CLAUDE, {}, dir_.path(), env, 120, 40));
  ASSERT_TRUE(core_->waitScreen(*t, std::chrono::seconds(60), [&](const std::vector<std::string>&) {
    return claude->ScreenInput(core_->screenRows(*t)).has_value();
  }));

  auto send = [&] {
    Result<contract::InstructionsSends> got =
        core_->SendFenrowInstructions(f->id, contract::Texts(std::vector<std::string>{"claude:n1"}), "changes");
    EXPECT_OK(got);
    return got && got->items().size() == 1 ? got->items()[0].result + " " + got->items()[0].reason : std::string("?");
  };
  EXPECT_EQ(send(), "sent ");
  std::vector<Read> reads;
  std::vector<std::string> submits;
  ASSERT_TRUE(core_->waitScreen(*t, std::chrono::seconds(60), [&](const std::vector<std::string>&) {
    reads.clear();
    submits.clear();
    Log(reads, submits);
    return submits.size() == 1;
  }));
  EXPECT_EQ(submits[0], "Fenrow instructions changed. The current instructions:\n\nBe brief.");
  Result<store::Session> s = st().Sessions.Get(ctx(), "claude:n1");
  ASSERT_OK(s);
  EXPECT_EQ(s->Instructions.Method, "message");
  EXPECT_EQ(s->Instructions.Hash, fenrows::hashText("Be brief.\n"));
  EXPECT_EQ(send(), "skipped already has the current instructions");
}

}  // namespace
}  // namespace keplo::core
