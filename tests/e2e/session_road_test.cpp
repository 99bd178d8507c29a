// The main road of a session, end to end: the stand-in `claude` runs in a
// folder as if in a tile and runs its hooks, each hook is the keplo
// executable's `hook` mode, the events reach a real socket server in a
// temporary data folder, and the session state service folds them into the
// store and emits the session's views.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/claude/adapter.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "ipc/server.h"
#include "ipc/socket.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo {
namespace {

using nlohmann::json;

constexpr auto kPatience = std::chrono::seconds(60);  // only an upper bound for a broken test

// Records the service's events and lets the test wait for one.
class Views : public sessions::Emitter {
 public:
  void Emit(std::string_view, const sessions::SessionView& v) override {
    note([&] { views_.push_back(v); });
  }
  void Emit(std::string_view, const sessions::SessionRemoved& r) override {
    note([&] { removed_.push_back(r); });
  }
  void Emit(std::string_view, const sessions::SessionActivity&) override {}
  void Emit(std::string_view, const contract::SessionDiff&) override {}

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(views_); });
  }
  std::vector<sessions::SessionRemoved> removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  template <class F>
  void note(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  std::mutex mu_;  // guards the records
  std::condition_variable cv_;
  std::vector<sessions::SessionView> views_;
  std::vector<sessions::SessionRemoved> removed_;
};

TEST(SessionRoadTest, HooksOfAClaudeRunBecomeOneManagedSession) {
  ScopedTempDir dir;
  const std::string home = dir.Join("home");
  const std::string data = dir.Join("keplo");
  const std::string root = dir.Join("claude");
  const std::string bin = dir.Join("bin");
  const std::string work = dir.Join("work");
  for (const std::string& d : {home, data, root, bin, work}) ASSERT_OK(MkdirAll(d, 0700));
  // The stand-in is found as `claude`, so the hook command knows its process.
  std::filesystem::copy_file(KEPLO_FAKE_CLAUDE, bin + "/claude");

  json hooks = json::object();
  for (const char* event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}) {
    hooks[event] = json::array(
        {{{"hooks", json::array({{{"type", "command"},
                                  {"command", std::string(KEPLO_EXE) + " hook --agent claude --event " + event}}})}}});
  }
  ASSERT_OK(WriteFileAtomic(root + "/settings.json", json{{"hooks", hooks}}.dump(), 0644));
  const std::string native = "11111111-2222-4333-8444-555555555555";
  const json scenario = {
      {"interactive",
       {{"session_id", native},
        {"steps", json::array({{{"hook", "SessionStart"}, {"payload", {{"source", "startup"}}}},
                               {{"hook", "UserPromptSubmit"}, {"payload", {{"prompt", "list the files"}}}},
                               {{"hook", "PreToolUse"}, {"payload", {{"tool_name", "Bash"}}}},
                               {{"hook", "PostToolUse"}, {"payload", {{"tool_name", "Bash"}}}},
                               {{"hook", "Stop"}, {"payload", {{"stop_hook_active", false}}}}})},
        {"exit", 0}}}};
  ASSERT_OK(WriteFileAtomic(dir.Join("scenario.json"), scenario.dump(), 0644));

  Result<std::unique_ptr<store::Store>> st = store::Open(Context(), data + "/keplo.db");
  ASSERT_OK(st);
  agents::Registry reg;
  auto claude = std::make_shared<agents::claude::Adapter>();
  claude->Root = root;
  reg.Register(claude);
  auto views = std::make_shared<Views>();
  std::vector<std::string> log;
  std::mutex log_mu;
  sessions::Service svc(st->get(), &reg, views, nullptr,
                        sessions::Options{.Logf =
                                              [&](std::string_view line) {
                                                std::lock_guard lock(log_mu);
                                                log.emplace_back(line);
                                              },
                                          .TurnEndGrace = -kSecond});

  ipc::Server server;
  server.Root = data;
  server.Handle = [&svc](const agents::Event& ev) { svc.Enqueue(ev); };
  auto [ctx, cancel] = WithCancel(Background());
  std::thread serve([&server, ctx] { (void)server.Serve(ctx); });
  std::thread loop([&svc, ctx] { (void)svc.Run(ctx); });
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !std::filesystem::exists(ipc::SocketPath(data)) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The application starts the agent in tile t1.
  Result<sessions::SessionView> started =
      svc.StartManaged(Context(), sessions::ManagedStart{.TileID = "t1", .Agent = "claude", .Cwd = work});
  ASSERT_OK(started);
  EXPECT_EQ(started->id, "claude:tile-t1");

  Command cmd;
  cmd.args = {bin + "/claude"};
  cmd.env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin",
                                     "HOME=" + home,
                                     "KEPLO_HOME=" + data,
                                     "KEPLO_TILE_ID=t1",
                                     "CLAUDE_CONFIG_DIR=" + root,
                                     "FAKE_CLAUDE_SCENARIO=" + dir.Join("scenario.json"),
                                     "FAKE_CLAUDE_LOG=" + dir.Join("calls.jsonl")};
  cmd.dir = work;
  cmd.timeout = std::chrono::seconds(60);
  Result<RunResult> ran = RunCommand(Background(), cmd);
  ASSERT_OK(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;

  const std::string id = "claude:" + native;
  EXPECT_TRUE(views->WaitFor([&](const std::vector<sessions::SessionView>& vs) {
    return !vs.empty() && vs.back().id == id && vs.back().badge.kind == "done";
  })) <<
      [&] {
        std::lock_guard lock(log_mu);
        std::string all;
        for (const std::string& l : log) all += l + "\n";
        return all;
      }();
  cancel();
  loop.join();
  serve.join();

  Result<store::Session> s = (*st)->Sessions.Get(Context(), id);
  ASSERT_OK(s);
  EXPECT_EQ(s->Origin, "managed");
  EXPECT_EQ(s->TileID, "t1");
  EXPECT_EQ(s->Status, "complete");
  EXPECT_TRUE(s->TurnEnded);
  EXPECT_GT(s->AgentPID, 0);
  EXPECT_EQ(s->FenrowID, "ungrouped");
  EXPECT_EQ(svc.TileOf("t1"), id);
  EXPECT_EQ(svc.LastPrompt(id).IsZero(), false);
  EXPECT_FALSE((*st)->Sessions.Get(Context(), "claude:tile-t1").has_value());
  std::vector<sessions::SessionRemoved> removed = views->removed();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, "claude:tile-t1");
  EXPECT_EQ(removed[0].replacedBy, id);
  EXPECT_EQ(*(*st)->Events.Count(Context(), id), 5);
  svc.Close();
  ASSERT_OK((*st)->Close());
}

}  // namespace
}  // namespace keplo
