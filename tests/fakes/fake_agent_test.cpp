// The stand-in agent's dialogs as the adapters read them: each dialog's
// output through the tiles' VT screen model (libvterm) into rows, and the
// rows through the adapter's ScreenDialog, so a test that drives the stand-in
// sees what it would see with the real program.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agy/adapter.h"
#include "agents/copilot/adapter.h"
#include "agents/cursor/adapter.h"
#include "agents/grok/adapter.h"
#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "vtfeed/feeder.h"
#include "vtfeed/screen.h"

namespace keplo {
namespace {

// The rows of the last full screen the stand-in drew before its prompt came
// back: the dialog.
std::vector<std::string> dialogRows(const std::string& agent, const std::string& dialog) {
  ScopedTempDir dir("keplo-fakeagent-");
  const std::string scenario = dir.path() + "/scenario.json";
  EXPECT_OK(WriteFileAtomic(
      scenario, nlohmann::json{{"interactive", {{"steps", {{{"dialog", dialog}}}}}}}.dump(), 0600));
  Command cmd;
  cmd.args = {KEPLO_FAKE_AGENT};
  cmd.env = std::vector<std::string>{"FAKE_AGENT_AS=" + agent, "FAKE_AGENT_SCENARIO=" + scenario,
                                     "HOME=" + dir.path(), "PATH=/usr/bin:/bin"};
  cmd.dir = dir.path();
  cmd.timeout = std::chrono::seconds(30);
  Result<RunResult> r = RunCommand(Background(), cmd);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  // Frames begin with a clear; the dialog is the one before the last.
  const std::string& out = r->stdout_data;
  std::vector<size_t> frames;
  for (size_t at = out.find("\x1b[2J\x1b[H"); at != std::string::npos; at = out.find("\x1b[2J\x1b[H", at + 1)) {
    frames.push_back(at);
  }
  EXPECT_GE(frames.size(), 3u) << out;
  if (frames.size() < 3) return {};
  const size_t begin = frames[frames.size() - 2], end = frames.back();
  std::shared_ptr<vtfeed::Screen> screen = vtfeed::newScreen(100, 30);
  vtfeed::Feeder feed;
  feed.Write(*screen, out.substr(begin, end - begin));
  return screen->Rows();
}

TEST(FakeAgent, DialogsReadAsTheAdaptersReadThem) {
  const agents::agy::Adapter agy;
  const agents::copilot::Adapter copilot;
  const agents::cursor::Adapter cursor;
  const agents::grok::Adapter grok;
  struct Row {
    std::string agent, dialog;
    const agents::TUIReader* reader;
    std::string kind, cursor;
    size_t choices;
  } rows[] = {
      {"agy", "approval", &agy, "approval", "1", 3},
      {"agy", "trust", &agy, "trust", "1", 2},
      {"agy", "question", &agy, "question", "1", 2},
      {"copilot", "approval", &copilot, "approval", "1", 3},
      {"copilot", "trust", &copilot, "trust", "1", 1},
      {"copilot", "plan", &copilot, "plan", "1", 3},
      {"copilot", "question", &copilot, "question", "1", 3},
      {"cursor", "approval", &cursor, "approval", "y", 3},
      {"cursor", "plan", &cursor, "plan", "b", 2},
      {"cursor", "trust", &cursor, "trust", "", 1},
      {"cursor", "waiting", &cursor, "approval", "n", 1},
      {"grok", "approval", &grok, "approval", "1", 3},
      {"grok", "question", &grok, "question", "", 3},
      {"grok", "plan", &grok, "plan", "s", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.agent + " " + r.dialog);
    const std::vector<std::string> screen = dialogRows(r.agent, r.dialog);
    std::optional<agents::Dialog> d = r.reader->ScreenDialog(screen);
    ASSERT_TRUE(d.has_value()) << ::testing::PrintToString(screen);
    EXPECT_EQ(d->Kind, r.kind);
    EXPECT_EQ(d->Cursor, r.cursor);
    EXPECT_EQ(d->Choices.size(), r.choices);
    // Without the dialog the prompt's footer shows the default mode.
    EXPECT_EQ(r.reader->ScreenMode(screen), "");
  }
}

// The stand-in grok writes its session folder as the adapter reads it: the
// session is discovered with its title, usage and a pending call, and once
// the program has ended the running-session list no longer holds it.
TEST(FakeAgent, GrokSessionFolderReadsAsTheAdapterReadsIt) {
  ScopedTempDir dir("keplo-fakegrok-");
  const std::string id = "5e5e5e5e-5e5e-4e5e-8e5e-5e5e5e5e5e5e";
  const std::string scenario = dir.path() + "/scenario.json";
  using nlohmann::json;
  const json steps = json::array({
      {{"grok", {{"title", "Fix the cart"}, {"turn", "start"}}}},
      {{"grok",
        {{"update", {{"sessionUpdate", "tool_call"},
                     {"toolCallId", "call-1"},
                     {"title", "Run ls"},
                     {"_meta", {{"x.ai/tool", {{"name", "bash"}}}}},
                     {"rawInput", {{"command", "ls -la"}}}}}}}},
      {{"grok",
        {{"usage", {{"session", {{"inputTokens", 300}, {"cachedReadTokens", 100}, {"outputTokens", 9}}}}},
         {"signals", {{"contextTokensUsed", 1000}, {"contextWindowTokens", 4000}}}}}},
  });
  ASSERT_OK(WriteFileAtomic(scenario, json{{"interactive", {{"steps", steps}}}}.dump(), 0600));
  const std::string root = dir.path() + "/grok-home";
  Command cmd;
  cmd.args = {KEPLO_FAKE_AGENT, "-s", id};
  cmd.env = std::vector<std::string>{"FAKE_AGENT_AS=grok", "FAKE_AGENT_SCENARIO=" + scenario, "HOME=" + dir.path(),
                                     "GROK_HOME=" + root, "PATH=/usr/bin:/bin"};
  cmd.dir = dir.path();
  cmd.timeout = std::chrono::seconds(30);
  ASSERT_OK(RunCommand(Background(), cmd));

  agents::grok::Adapter grok;
  grok.Root = root;
  Result<agents::DiscoverResult> found = grok.Discover(Background(), Time());
  ASSERT_OK(found);
  ASSERT_EQ(found->Sessions.size(), 1u);
  const agents::DiscoveredSession& s = found->Sessions[0];
  EXPECT_EQ(s.NativeID, id);
  EXPECT_EQ(s.Title, "Fix the cart");
  EXPECT_EQ(s.Cwd, dir.path());
  EXPECT_FALSE(s.TranscriptPath.empty());
  const agents::KnownSession k{.Agent = "grok", .NativeID = id, .Cwd = s.Cwd, .TranscriptPath = s.TranscriptPath};
  Result<agents::UsageReport> u = grok.Usage(Background(), k);
  ASSERT_OK(u);
  EXPECT_EQ(u->InputTokens, 200);
  agents::Detail d = grok.Detail(k);
  EXPECT_EQ(d.Turn.State, "mid_turn");
  ASSERT_TRUE(d.Pending.has_value());
  EXPECT_EQ(d.Pending->Name, "bash");
  EXPECT_EQ(d.Pending->Target, "ls -la");
  EXPECT_EQ(grok.LiveFigures(k)->ContextUsedPct, 25.0);
  agents::LivenessResult live = grok.Liveness(Background(), k);
  EXPECT_EQ(live.State, "dead");
  EXPECT_EQ(live.Source, "active_sessions");
}

}  // namespace
}  // namespace keplo
