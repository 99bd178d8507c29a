// The hub exactly as `keplo devserver` assembles it (devserver::HubOptions):
// a real store file in a temporary data folder, the real session service,
// agents in real pseudo-terminals, the stand-in `claude` (fake_claude) on the
// agents' PATH, and its hooks running the keplo executable's `hook` mode into
// the hub's own socket. Each test walks one road a user walks and checks what
// the page would be told.
//
// The stand-in holds its turns on "go" files the test creates, so no outcome
// depends on timing; the waits below only bound a broken run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "core/core.h"
#include "devserver/devserver.h"
#include "fakes/transcript_writer.h"
#include "ipc/message.h"
#include "ipc/socket.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo {
namespace {

using nlohmann::json;

constexpr auto kPatience = std::chrono::seconds(60);  // only an upper bound for a broken test

// Runs a command in a folder with the test's hermetic git settings.
void Git(const std::string& dir, std::vector<std::string> args, const std::string& home) {
  Command cmd;
  cmd.args = {"git"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin",        "HOME=" + home,
                                     "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_AUTHOR_NAME=Test",       "GIT_AUTHOR_EMAIL=test@example.com",
                                     "GIT_COMMITTER_NAME=Test",    "GIT_COMMITTER_EMAIL=test@example.com"};
  cmd.timeout = std::chrono::seconds(30);
  Result<RunResult> r = RunCommand(Background(), cmd);
  ASSERT_OK(r);
  ASSERT_EQ(r->exit_code, 0) << r->stderr_data;
}

// Every event that leaves the hub, parsed, with a wait on them.
class Events final : public core::Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload& payload) override {
    json v = json::parse(payload.Json(), nullptr, false);
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(v));
    cv_.notify_all();
  }
  // The newest "session:update" view of the session that passes the test;
  // null when none came within the patience.
  json WaitView(std::string_view id, const std::function<bool(const json&)>& test) {
    json found;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] {
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->first != "session:update" || it->second.value("id", "") != id) continue;
        if (test(it->second)) {
          found = it->second;
          return true;
        }
        return false;  // only the newest view of the session counts
      }
      return false;
    });
    return found;
  }
  // The newest view of a session whose id passes the test.
  json WaitAnyView(const std::function<bool(const json&)>& test) {
    json found;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] {
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->first == "session:update" && test(it->second)) {
          found = it->second;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

class HubRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    data_ = dir_.Join("data");
    bin_ = dir_.Join("bin");
    repo_ = dir_.Join("shop");
    for (const std::string& d : {home_, data_, bin_, repo_}) ASSERT_OK(MkdirAll(d, 0700));
    std::filesystem::copy_file(KEPLO_FAKE_CLAUDE, bin_ + "/claude");
    Git(repo_, {"init", "-q", "-b", "main"}, home_);
    ASSERT_OK(WriteFileAtomic(repo_ + "/README.md", "# shop\n", 0644));
    Git(repo_, {"add", "."}, home_);
    Git(repo_, {"commit", "-q", "-m", "first"}, home_);
    // Keplo's hook entries in the stand-in's settings, as a user installs them.
    Command hooks;
    hooks.args = {KEPLO_EXE, "hooks", "install", "--agent", "claude", "--home", home_};
    hooks.env = Env();
    hooks.timeout = std::chrono::seconds(60);
    Result<RunResult> r = RunCommand(Background(), hooks);
    ASSERT_OK(r);
    ASSERT_EQ(r->exit_code, 0) << r->stderr_data;
  }

  void TearDown() override {
    if (stop_) stop_();
  }

  // The environment of the server's process (and of the agents it starts,
  // with --inherit-env).
  std::vector<std::string> Env() {
    return {"PATH=" + bin_ + ":/usr/bin:/bin",
            "HOME=" + home_,
            "KEPLO_HOME=" + data_,
            "FAKE_CLAUDE_SCENARIO=" + dir_.Join("scenario.json"),
            "FAKE_CLAUDE_LOG=" + dir_.Join("calls.jsonl"),
            "FAKE_CLAUDE_INPUT=" + dir_.Join("input.jsonl"),
            "GIT_CONFIG_GLOBAL=/dev/null",
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_AUTHOR_NAME=Test",
            "GIT_AUTHOR_EMAIL=test@example.com",
            "GIT_COMMITTER_NAME=Test",
            "GIT_COMMITTER_EMAIL=test@example.com"};
  }

  // The stand-in's interactive run: its SessionStart hook, then the steps;
  // more: other members of the scenario (its model listing).
  void Scenario(json steps, json more = json::object()) {
    json all = json::array({{{"hook", "SessionStart"}, {"payload", {{"source", "startup"}}}}});
    for (json& s : steps) all.push_back(std::move(s));
    more["interactive"] = {{"steps", all}};
    ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), more.dump(), 0644));
  }

  // Waits until the hub's own copy of the tile's screen passes the test.
  bool WaitScreen(const std::string& tile, const std::function<bool(const std::vector<std::string>&)>& test) {
    Result<std::shared_ptr<core::tile>> t = hub_->tileByID(tile);
    if (!t) return false;
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      if (test(hub_->screenRows(**t))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts the hub as the development server builds it; edit changes the
  // options first (a test's own notifier).
  void Start(const std::function<void(core::Options&)>& edit = {}) {
    std::map<std::string, std::string> vars = {{"KEPLO_HOME", data_}, {"HOME", home_}};
    core::Options o = devserver::HubOptions(devserver::HubSetup{
        .root = data_,
        .log =
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              log_.emplace_back(line);
              logged_.notify_all();
            },
        .getenv = [vars](std::string_view k) -> std::string {
          auto it = vars.find(std::string(k));
          return it == vars.end() ? "" : it->second;
        },
        .inheritEnv = true,
        .environ = Env(),
    });
    // The entries a hub installs point at the running program: keplo itself.
    o.Executable = [] { return Result<std::string>(std::string(KEPLO_EXE)); };
    if (edit) edit(o);
    Result<core::Started> s = core::Core::New(events_, std::move(o));
    ASSERT_OK(s);
    hub_ = s->core;
    stop_ = s->stop;
    // The socket server listens once the hub has started it.
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !std::filesystem::exists(ipc::SocketPath(data_)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits until the tile's screen shows the program's empty prompt box (as a
  // user waits for it before typing).
  bool WaitEmptyBox(const std::string& tile, std::string_view above = "") {
    return WaitScreen(tile, [&](const std::vector<std::string>& rows) {
      bool said = above.empty(), empty = false;
      for (const std::string& r : rows) {
        std::string_view row = r;
        while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
        said = said || row.starts_with(above);
        empty = empty || row == "\u276f";
      }
      return said && empty;
    });
  }

  // A page call by name; the answer's JSON or "error: ...".
  std::string Call(std::string_view method, const json& params) {
    Result<std::string> r = hub_->Call(method, params.dump());
    return r ? *r : "error: " + r.error().message();
  }
  json CallJSON(std::string_view method, const json& params) {
    std::string out = Call(method, params);
    EXPECT_FALSE(out.starts_with("error: ")) << method << ": " << out;
    return json::parse(out, nullptr, false);
  }

  std::string AddProject() { return CallJSON("AddProject", {repo_})["id"]; }
  // A fenrow that works in its own git worktree.
  std::string WorktreeFenrow() {
    std::string id = CallJSON("CreateFenrow", {"Docs", "neutral"})["id"];
    EXPECT_EQ(Call("SetFenrowWorktree", {id, true}), "null");
    return id;
  }
  json StartSession(json request) { return CallJSON("StartSession", json::array({std::move(request)})); }

  // Waits until the stand-in logged a run resumed by id.
  bool WaitResumed() {
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      if (ReadFile(dir_.Join("calls.jsonl")).value_or("").find("\"--resume\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the hub logged a line that contains text.
  bool WaitLog(std::string_view text) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, kPatience, [&] {
      for (const std::string& l : log_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // The hub's log, then what the stand-in read from its terminal (for a
  // failure's message).
  std::string Log() {
    std::string all;
    {
      std::lock_guard lock(mu_);
      for (const std::string& l : log_) all += l + "\n";
    }
    std::ifstream in(dir_.Join("input.jsonl"));
    std::stringstream input;
    input << in.rdbuf();
    return all + "-- the stand-in read:\n" + input.str();
  }

  // The records of a JSON Lines file the stand-in appends to.
  std::vector<json> Lines(const std::string& file) {
    std::vector<json> out;
    std::ifstream in(dir_.Join(file));
    for (std::string line; std::getline(in, line);) {
      json v = json::parse(line, nullptr, false);
      if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
  }
  // The prompts the stand-in's box submitted, in order.
  std::vector<std::string> Submits() {
    std::vector<std::string> out;
    for (const json& r : Lines("input.jsonl")) {
      if (r.contains("submit")) out.push_back(r["submit"]);
    }
    return out;
  }
  // Polls the stand-in's input log (a file it appends to) until test passes.
  bool WaitSubmits(const std::function<bool(const std::vector<std::string>&)>& test) {
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      if (test(Submits())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Go(const std::string& name) { ASSERT_OK(WriteFileAtomic(dir_.Join(name), "", 0600)); }

  // Runs the stand-in outside the hub's tiles (a session the user started in
  // a terminal of their own) in folder, with its own scenario, to its end.
  Result<RunResult> Outside(const std::string& folder, const std::string& scenario_file) {
    Command cmd;
    cmd.args = {bin_ + "/claude"};
    cmd.env = Env();
    for (std::string& e : *cmd.env) {
      if (e.starts_with("FAKE_CLAUDE_SCENARIO=")) e = "FAKE_CLAUDE_SCENARIO=" + dir_.Join(scenario_file);
      if (e.starts_with("FAKE_CLAUDE_LOG=")) e = "FAKE_CLAUDE_LOG=" + dir_.Join("outside.jsonl");
    }
    cmd.dir = folder;
    cmd.timeout = std::chrono::seconds(120);
    return RunCommand(Background(), cmd);
  }

  ScopedTempDir dir_{"keplo-hubroad-"};
  std::string home_, data_, bin_, repo_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<core::Core> hub_;
  std::function<void()> stop_;
  std::mutex mu_;  // guards log_
  std::condition_variable logged_;
  std::vector<std::string> log_;
};

bool hasWorking(const json& v) { return v.value("status", "") == "working"; }

// Item: a session started in a fenrow's worktree gets the worktree note as a
// typed first prompt, after ultracode was switched on by its typed command;
// the prompt is confirmed by the agent's hook, and ultracode is recorded.
TEST_F(HubRoad, FirstPromptTypedInAWorktreeAfterUltracode) {
  Scenario(json::array({{{"box", json::object()}}}));
  Start();
  const std::string project = AddProject();
  const std::string fenrow = WorktreeFenrow();
  json started = StartSession(
      {{"agent", "claude"}, {"projectId", project}, {"fenrowId", fenrow}, {"controls", {{"ultracode", true}}}});
  const std::string id = started.value("id", "");
  ASSERT_FALSE(id.empty()) << started.dump();

  ASSERT_TRUE(WaitSubmits([](const std::vector<std::string>& s) { return s.size() >= 2; })) << Log();
  std::vector<std::string> submits = Submits();
  EXPECT_EQ(submits[0], "/effort ultracode");
  EXPECT_NE(submits[1].find("worktree"), std::string::npos) << submits[1];
  EXPECT_NE(submits[1].find("kp/"), std::string::npos) << submits[1];

  json v = events_->WaitView(id, [](const json& x) { return x["controls"].value("ultracode", false) && hasWorking(x); });
  ASSERT_FALSE(v.is_null()) << Log();
  EXPECT_EQ(v["worktree"].value("kind", ""), "fenrow");
  EXPECT_EQ(Log().find("first prompt not submitted"), std::string::npos) << Log();
}

// Item: an agent that does not take the typed first prompt (it ignores the
// paste's Enter and both resubmits) gets one more Enter from the launch's
// check once the prompt still sits in its box, and takes it.
TEST_F(HubRoad, FirstPromptStillInTheBoxIsSubmitted) {
  Scenario(json::array({{{"box", {{"ignore_enters", 3}}}}}));
  Start();
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}, {"fenrowId", WorktreeFenrow()}});
  ASSERT_FALSE(started.value("id", "").empty()) << started.dump();
  ASSERT_TRUE(WaitSubmits([](const std::vector<std::string>& s) { return !s.empty(); })) << Log();
  std::vector<std::string> submits = Submits();
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_NE(submits[0].find("worktree"), std::string::npos) << submits[0];
  EXPECT_TRUE(WaitLog("first prompt still in the prompt box: submitted")) << Log();
  EXPECT_EQ(Log().find("first prompt not submitted"), std::string::npos) << Log();
}

// Item: a prompt the user sends while the launch's first prompt is still on
// its way waits for it and goes second. The agent reports the first submit
// (the session works) before it redraws its box: the prompt still waits
// until the first one has left the box, instead of being refused because
// the box holds text.
TEST_F(HubRoad, UserPromptWaitsForTheFirstPrompt) {
  Scenario(json::array({{{"screen", "starting\r\n"}},
                        {{"wait_file", dir_.Join("go-box")}},
                        {{"box", {{"redraw_file", dir_.Join("go-redraw")}}}}}));
  Start();
  const std::string project = AddProject();
  const std::string fenrow = WorktreeFenrow();
  json started = StartSession({{"agent", "claude"}, {"projectId", project}, {"fenrowId", fenrow}});
  const std::string id = started.value("id", "");
  ASSERT_FALSE(id.empty()) << started.dump();

  std::string sent;
  std::thread user([&] { sent = Call("SendPrompt", {id, "and the tests"}); });
  ASSERT_TRUE(WaitLog("the prompt waits for the first prompt")) << Log();
  Go("go-box");
  // The first prompt was taken (its hook reported it) while the box still
  // shows it: the hub keeps the user's prompt waiting until the box redraws.
  ASSERT_TRUE(WaitLog("first prompt taken, still drawn in the prompt box")) << Log();
  Go("go-redraw");
  user.join();
  EXPECT_EQ(sent, "null") << Log();
  ASSERT_TRUE(WaitSubmits([](const std::vector<std::string>& s) { return s.size() >= 2; })) << Log();
  std::vector<std::string> submits = Submits();
  EXPECT_NE(submits[0].find("worktree"), std::string::npos) << submits[0];
  EXPECT_EQ(submits[1], "and the tests");
}

// The turn after the first submit: the user's line in the transcript, then a
// Bash call that asks for permission (hooks and the dialog on the screen).
json askingTurn() {
  const json tool = {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls -la"}}}, {"tool_use_id", "toolu_1"}};
  return json::array({{{"hook", "PreToolUse"}, {"payload", tool}},
                      {{"hook", "PermissionRequest"}, {"payload", tool}},
                      {{"dialog", {{"tool", "Bash command"}, {"command", "ls -la"}, {"description", "List the files"}}}}});
}

// Item: a prompt whose turn at once asks for permission (no blank box to
// prove the submit) is confirmed by the hook's report of the prompt, with no
// false failure.
TEST_F(HubRoad, PromptConfirmedByTheHooksReport) {
  Scenario(json::array({{{"box", {{"turns", json::array({askingTurn()})}}}}}));
  Start();
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}});
  const std::string id = started.value("id", "");
  ASSERT_TRUE(WaitEmptyBox(started["tileId"])) << Log();

  EXPECT_EQ(Call("SendPrompt", {id, "list the files"}), "null") << Log();
  EXPECT_EQ(Submits(), std::vector<std::string>{"list the files"});
  EXPECT_FALSE(events_->WaitView(id, [](const json& v) { return v.value("status", "") == "pending"; }).is_null());
  EXPECT_EQ(Log().find("resubmit"), std::string::npos) << Log();
}

// Item: once the dialog that made the session pending has left the screen
// (answered on the program's screen, before any hook reports it), a prompt
// is taken instead of being refused.
TEST_F(HubRoad, PromptTakenOnceTheDialogHasGone) {
  Scenario(json::array({{{"box", {{"turns", json::array({askingTurn()})}}}}}));
  Start();
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}});
  const std::string id = started.value("id", "");
  const std::string tile = started.value("tileId", "");
  ASSERT_TRUE(WaitEmptyBox(tile)) << Log();
  ASSERT_EQ(Call("SendPrompt", {id, "list the files"}), "null") << Log();
  // The hub follows the dialog on the screen: the request's choices are its options.
  ASSERT_FALSE(events_->WaitView(id, [](const json& x) {
                        if (!x.contains("pending") || !x["pending"].is_object()) return false;
                        for (const json& c : x["pending"]["choices"]) {
                          if (c.value("key", "") == "1") return true;
                        }
                        return false;
                      }).is_null())
      << Log();
  EXPECT_TRUE(Call("SendPrompt", {id, "too early"}).starts_with("error: pending_changed")) << Log();

  // The user answers "1" on the program's own screen; no hook follows.
  ASSERT_EQ(Call("WriteTerminal", {tile, Base64Encode("1", Base64::kStd)}), "null");
  std::string sent;
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    sent = Call("SendPrompt", {id, "and the tests"});
    if (!sent.starts_with("error: pending_changed")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sent, "null") << Log();
  EXPECT_TRUE(WaitSubmits([](const std::vector<std::string>& s) {
    return s == std::vector<std::string>{"list the files", "and the tests"};
  })) << Log();
}

// Item: the user interrupts a working turn from the page; the agent puts the
// prompt back into its box and no hook ends the turn: the session's turn
// ends ("complete", idle) and the restored prompt is cleared.
TEST_F(HubRoad, InterruptEndsTheTurn) {
  json turn = json::array({{{"line",
                             {{"type", "user"}, {"message", {{"role", "user"}, {"content", "list the files"}}}}},
                            {"stamp", true}},
                           {{"wait_file", dir_.Join("go-never")}}});
  Scenario(json::array({{{"box", {{"interruptible", true}, {"turns", json::array({turn})}}}}}));
  Start();
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}});
  const std::string id = started.value("id", "");
  ASSERT_TRUE(WaitEmptyBox(started["tileId"])) << Log();
  ASSERT_EQ(Call("SendPrompt", {id, "list the files"}), "null") << Log();
  ASSERT_FALSE(events_->WaitView(id, hasWorking).is_null()) << Log();
  // The turn runs with an empty box under the submitted prompt.
  ASSERT_TRUE(WaitEmptyBox(started["tileId"], "> list the files")) << Log();

  ASSERT_EQ(Call("SendSessionKey", {id, "interrupt"}), "null") << Log();
  json v = events_->WaitView(id, [](const json& x) { return x.value("status", "") == "complete"; });
  ASSERT_FALSE(v.is_null()) << Log();
  EXPECT_EQ(v["badge"].value("kind", ""), "idle");

  // The next prompt, sent while the restored prompt may still be being
  // cleared, waits for the clean-up and is taken.
  EXPECT_EQ(Call("SendPrompt", {id, "and the tests"}), "null") << Log();
  EXPECT_TRUE(WaitLog("restored prompt cleared")) << Log();
  EXPECT_TRUE(WaitSubmits([](const std::vector<std::string>& s) {
    return s == std::vector<std::string>{"list the files", "and the tests"};
  })) << Log();
}

// Item: an agent outside Keplo's tiles asks for permission through its
// waiting hook; the page answers and the hook prints the decision.
TEST_F(HubRoad, OutsidePermissionRequestAnsweredFromThePage) {
  Start();
  ASSERT_OK(hub_->setApprovalsFor("claude", true));
  ASSERT_TRUE(hub_->approvalsInstalledFor("claude"));
  const json tool = {{"tool_name", "Bash"}, {"tool_input", {{"command", "make deploy"}}}, {"tool_use_id", "toolu_9"}};
  const std::string native = "22222222-3333-4444-8555-666666666666";
  ASSERT_OK(WriteFileAtomic(dir_.Join("outside.json"),
                            json{{"interactive",
                                  {{"session_id", native},
                                   {"steps", json::array({{{"hook", "SessionStart"}, {"payload", {{"source", "startup"}}}},
                                                          {{"hook", "PermissionRequest"}, {"payload", tool}}})},
                                   {"exit", 0}}}}
                                .dump(),
                            0644));
  Result<RunResult> ran;
  std::thread outside([&] { ran = Outside(repo_, "outside.json"); });

  const std::string id = "claude:" + native;
  json v = events_->WaitView(id, [](const json& x) {
    return x.contains("pending") && x["pending"].is_object() && x["pending"].value("via", "") == "hook";
  });
  ASSERT_FALSE(v.is_null()) << Log();
  EXPECT_TRUE(v["pending"].value("answerable", false));
  EXPECT_EQ(Call("AnswerPending", {id, {{"pendingId", v["pending"]["id"]}, {"choice", "allow"}}}), "null") << Log();
  outside.join();
  ASSERT_OK(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;
  std::string decision;
  for (const json& r : Lines("outside.jsonl")) {
    if (r.value("event", "") == "PermissionRequest" && !r.value("stdout", "").empty()) decision = r["stdout"];
  }
  std::ifstream in(dir_.Join("outside.jsonl"));
  std::stringstream calls;
  calls << in.rdbuf();
  EXPECT_NE(decision.find("\"behavior\":\"allow\""), std::string::npos) << calls.str() << Log();
}

// The desktop's notifications as the hub hands them over, with a wait.
class RoadNotifier final : public core::Notifier {
 public:
  Error Notify(const core::Notification& n) override {
    std::lock_guard lock(mu_);
    sent_.push_back(n);
    cv_.notify_all();
    return {};
  }
  void Remove(std::string_view) override {}
  std::optional<core::Notification> WaitFor(std::string_view id) {
    std::unique_lock lock(mu_);
    std::optional<core::Notification> got;
    cv_.wait_for(lock, kPatience, [&] {
      for (const core::Notification& n : sent_) {
        if (n.ID == id) got = n;
      }
      return got.has_value();
    });
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Notification> sent_;
};

// Item: a session waiting for an approval while the window is in the
// background raises one desktop notification and a note in the inbox; the
// notification's "Approve" button answers the agent.
TEST_F(HubRoad, WaitingSessionNotifiesAndIsApprovedFromTheNotification) {
  auto notifier = std::make_shared<RoadNotifier>();
  Start([&](core::Options& o) { o.Notifier = notifier; });
  ASSERT_OK(hub_->setApprovalsFor("claude", true));
  EXPECT_EQ(Call("SetWindowFocused", {false}), "null");
  const json tool = {{"tool_name", "Bash"}, {"tool_input", {{"command", "make deploy"}}}, {"tool_use_id", "toolu_7"}};
  const std::string native = "33333333-3333-4444-8555-666666666666";
  ASSERT_OK(WriteFileAtomic(dir_.Join("notify.json"),
                            json{{"interactive",
                                  {{"session_id", native},
                                   {"steps", json::array({{{"hook", "SessionStart"}, {"payload", {{"source", "startup"}}}},
                                                          {{"hook", "PermissionRequest"}, {"payload", tool}}})},
                                   {"exit", 0}}}}
                                .dump(),
                            0644));
  Result<RunResult> ran;
  std::thread outside([&] { ran = Outside(repo_, "notify.json"); });
  // The agent waits for an answer: whatever fails below, answer it so the
  // thread ends.
  const std::string id = "claude:" + native;
  std::string pendingId;
  auto answer = [&] {
    hub_->HandleNotificationResponse(
        core::NotificationResponse{.Action = "approve", .SessionID = id, .PendingID = pendingId, .Kind = "approval"});
  };
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{outside};

  json v = events_->WaitView(id, [](const json& x) {
    return x.contains("pending") && x["pending"].is_object() && x["pending"].value("via", "") == "hook";
  });
  ASSERT_FALSE(v.is_null()) << Log();
  pendingId = v["pending"]["id"];
  std::optional<core::Notification> n = notifier->WaitFor("kp-" + id + "-" + pendingId);
  EXPECT_TRUE(n) << Log();
  if (n) {
    EXPECT_TRUE(n->Body.starts_with("Wants to ")) << n->Body;
    EXPECT_EQ(n->Kind, "approval");
    EXPECT_EQ(n->PendingID, pendingId);
    EXPECT_EQ(n->Title, "Claude Code in shop");
    EXPECT_EQ(n->Subtitle, "Claude Code \u00b7 shop");
  }

  // The inbox: the note of the request is open and unread (the one of the
  // moment before the request was known is resolved).
  json page = CallJSON("ListNotifications", {{{"kinds", {"pending"}}, {"unreadOnly", true}}});
  EXPECT_EQ(page["items"].size(), 1u) << page.dump();
  if (page["items"].size() == 1) {
    EXPECT_EQ(page["items"][0]["title"], "Wants to run a command");
    EXPECT_EQ(page["items"][0]["subject"], "Claude Code in shop");
  }
  EXPECT_EQ(page["unreadPending"], 1);
  EXPECT_EQ(Call("ListNotifications", {{{"limit", 201}}}), "error: invalid_argument: limit must be 0..200");
  EXPECT_EQ(CallJSON("GetNotificationStatus", json::array())["auth"], "unsupported");

  answer();
  outside.join();
  ASSERT_OK(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;
  std::string decision;
  for (const json& r : Lines("outside.jsonl")) {
    if (r.value("event", "") == "PermissionRequest" && !r.value("stdout", "").empty()) decision = r["stdout"];
  }
  // Once answered the note is resolved (the wait only bounds a broken run).
  bool resolved = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience; !resolved && std::chrono::steady_clock::now() < until;) {
    resolved = CallJSON("ListNotifications", {{{"kinds", {"pending"}}, {"unreadOnly", true}}})["items"].empty();
    if (!resolved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(resolved) << Log();
  EXPECT_NE(decision.find("\"behavior\":\"allow\""), std::string::npos) << Log();
}

// Item: a session that starts outside the tiles in a fenrow's own worktree
// joins that fenrow, and the views carry the worktree.
TEST_F(HubRoad, WorktreeSessionJoinsItsFenrow) {
  Scenario(json::array({{{"box", json::object()}}}));
  Start();
  const std::string project = AddProject();
  const std::string fenrow = WorktreeFenrow();
  json started = StartSession({{"agent", "claude"}, {"projectId", project}, {"fenrowId", fenrow}});
  const std::string id = started.value("id", "");
  json mine = events_->WaitView(id, [](const json& v) { return v["worktree"].is_object(); });
  ASSERT_FALSE(mine.is_null()) << Log();
  const std::string worktree = mine["worktree"]["path"];
  EXPECT_EQ(mine["worktree"].value("kind", ""), "fenrow");
  EXPECT_EQ(mine["fenrowId"], fenrow);

  const std::string native = "33333333-4444-4555-8666-777777777777";
  ASSERT_OK(WriteFileAtomic(
      dir_.Join("outside.json"),
      json{{"interactive",
            {{"session_id", native},
             {"steps", json::array({{{"hook", "SessionStart"}, {"payload", {{"source", "startup"}}}},
                                    {{"hook", "UserPromptSubmit"}, {"payload", {{"prompt", "and the docs"}}}}})},
             {"exit", 0}}}}
          .dump(),
      0644));
  Result<RunResult> ran = Outside(worktree, "outside.json");
  ASSERT_OK(ran);
  json other = events_->WaitView("claude:" + native, [&](const json& v) { return v.value("fenrowId", "") == fenrow; });
  ASSERT_FALSE(other.is_null()) << Log();
  EXPECT_EQ(other["worktree"].value("path", ""), worktree);
  EXPECT_EQ(other["worktree"].value("branch", "").substr(0, 3), "kp/");
}

// Item: a status line that reports only the model's label records the model
// id the agent's cached model list gives that label.
TEST_F(HubRoad, ModelLabelBecomesTheModelID) {
  // The program's own model list, as its picker answers the listing.
  const json picker = {{"type", "control_response"},
                       {"response",
                        {{"subtype", "success"},
                         {"request_id", "{{request_id}}"},
                         {"response",
                          {{"models", json::array({{{"value", "default"}, {"displayName", "Default"},
                                                    {"resolvedModel", "claude-sonnet-4-5"}},
                                                   {{"value", "claude-opus-4-1"}, {"displayName", "Opus 4.1"},
                                                    {"resolvedModel", "claude-opus-4-1"}}})}}}}}};
  Scenario(json::array({{{"box", json::object()}}}), {{"stream", {{"responses", json::array({picker})}}}});
  Start();
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}});
  const std::string id = started.value("id", "");
  ASSERT_TRUE(id.starts_with("claude:")) << started.dump();
  const std::string native = id.substr(7);

  // The model list the agent gives, cached by the hub.
  json models = CallJSON("ListModels", {"claude", false});
  ASSERT_EQ(models.value("source", ""), "cli") << models.dump();
  const std::string label = "opus  4.1", want = "claude-opus-4-1";  // the label as a status line words it

  ipc::RateLimitsMessage rl;
  rl.agent = agents::ID("claude");
  rl.nativeSessionId = native;
  rl.observedAt = Now().UTC();
  rl.modelLabel.value = label;
  ipc::Message m;
  m.type = std::string(ipc::kTypeRateLimits);
  m.schemaVersion = 1;
  m.rateLimits.value = rl;
  ASSERT_OK(ipc::Send(Background(), data_, ::keplo::json::ToJson(m), std::chrono::seconds(5), std::chrono::seconds(5)));
  json v = events_->WaitView(id, [&](const json& x) { return x["controls"].value("model", "") == want; });
  EXPECT_FALSE(v.is_null()) << Log();
}

// The user's stdio MCP server is shared into a Claude Code session: the
// pool starts it once, the stand-in gets a private configuration naming the
// bridge, and the share ends with the tile; a server the fenrow turns off
// is denied in the launch's settings and not shared.
TEST_F(HubRoad, UserMCPServerSharedWithTheSession) {
  ASSERT_OK(WriteFileAtomic(home_ + "/.claude.json",
                            json{{"mcpServers", {{"notes", {{"command", KEPLO_MCP_TEST_SERVER}}},
                                                 {"github", {{"command", KEPLO_MCP_TEST_SERVER}}},
                                                 {"playwright", {{"command", KEPLO_MCP_TEST_SERVER}}}}}}
                                .dump(),
                            0600));
  // The stand-in starts, reports its session and ends.
  json once = {{"steps", json::array({{{"hook", "SessionStart"}, {"payload", {{"source", "startup"}}}}})}, {"exit", 0}};
  ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), json{{"interactive", once}}.dump(), 0644));
  Start();
  // The fenrow turns one of the user's servers off for its sessions.
  const std::string fenrow = CallJSON("CreateFenrow", {"Docs", "neutral"})["id"];
  const std::vector<std::string> off = {"github"};
  ASSERT_OK(hub_->st().SyncedFenrows.SetMCPDenied(Background(), fenrow, "claude", off));
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}, {"fenrowId", fenrow}});
  const std::string tile = started.value("tileId", "");
  ASSERT_FALSE(tile.empty()) << started.dump();
  ASSERT_TRUE(WaitLog("mcp: fenrow=" + fenrow + " denied=1")) << Log();
  ASSERT_TRUE(WaitLog("mcpshare: session=" + tile + " shared=1 skipped=2 cwdBound=0")) << Log();
  std::string file, settings;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       file.empty() && std::chrono::steady_clock::now() < until;) {
    for (const json& run : Lines("calls.jsonl")) {
      for (const json& a : run.value("argv", json::array())) {
        std::string arg = a.get<std::string>();
        if (arg.starts_with("--mcp-config=")) file = arg.substr(13);
        if (arg.find("deniedMcpServers") != std::string::npos) settings = arg;
      }
    }
    if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(file.starts_with(data_ + "/mcp/")) << file << "\n" << Log();
  EXPECT_NE(settings.find(R"({"serverName":"github"})"), std::string::npos) << settings;
  // The stand-in ran its scenario and ended: its share is released and the
  // file with the bearer token is gone.
  bool released = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !released && std::chrono::steady_clock::now() < until;) {
    released = hub_->mcpShareService().stats().Clients == 0 && !std::filesystem::exists(file);
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(released) << Log();
  EXPECT_EQ(hub_->mcpShareService().stats().Servers, 1);  // kept for the next session until idle
}

// A fenrow's deny list changes while its session works: the page lists the
// servers with the live session counted, the working session waits for the
// end of its turn, and then, as nothing can be put to sleep in this build,
// is left for the user to restart (logged).
TEST_F(HubRoad, FenrowMCPChangeWaitsForTheTurn) {
  ASSERT_OK(WriteFileAtomic(home_ + "/.claude.json",
                            json{{"mcpServers", {{"notes", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}}},
                                                 {"github", {{"type", "http"}, {"url", "http://127.0.0.1:9/gh"}}}}}}
                                .dump(),
                            0600));
  json steps = json::array({{{"hook", "SessionStart"}, {"payload", {{"source", "startup"}}}},
                            {{"hook", "UserPromptSubmit"}, {"payload", {{"prompt", "tidy the docs"}}}},
                            {{"wait_file", dir_.Join("turn-ends")}},
                            {{"hook", "Stop"}, {"payload", json::object()}},
                            {{"wait_file", dir_.Join("never")}}});
  ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), json{{"interactive", {{"steps", steps}}}}.dump(), 0644));
  Start();
  const std::string fenrow = CallJSON("CreateFenrow", {"Docs", "neutral"})["id"];
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}, {"fenrowId", fenrow}});
  const std::string id = started.value("id", "");
  ASSERT_FALSE(events_->WaitView(id, hasWorking).is_null()) << Log();

  json servers = CallJSON("GetFenrowMCP", {fenrow});
  EXPECT_EQ(servers, json::parse(R"({"agent":"claude","supported":true,"note":"","servers":[
      {"name":"github","scope":"user","denied":false,"running":1},
      {"name":"notes","scope":"user","denied":false,"running":1}]})"))
      << Log();

  json applied = CallJSON("SetFenrowMCP", {fenrow, "claude", json::array({" github", "keplo_db"})});
  EXPECT_EQ(applied, (json{{"restarted", json::array()}, {"afterTurn", {id}}, {"needsRestart", json::array()}}));
  EXPECT_EQ(CallJSON("GetFenrowMCP", {fenrow})["servers"][0],
            json::parse(R"({"name":"github","scope":"user","denied":true,"running":1})"));
  EXPECT_EQ(Call("SetFenrowMCP", {fenrow, "codex", json::array()}),
            "error: invalid_argument: MCP servers can be turned off for claude only: Only for Claude Code for now.");

  ASSERT_OK(WriteFileAtomic(dir_.Join("turn-ends"), "", 0644));
  EXPECT_TRUE(WaitLog("mcp: session " + id + " not restarted after its turn")) << Log();
  EXPECT_FALSE(hub_->fenrowMCP().waitsForTurn(id));
}

// A session whose turn ended, which reported no scheduled crons and runs
// nothing, is restarted at once by a change of its fenrow's MCP servers:
// put to sleep (its agent ends) and resumed by its id in a new tile, whose
// command line carries the new deny list.
TEST_F(HubRoad, FenrowMCPChangeRestartsAnIdleSession) {
  ASSERT_OK(WriteFileAtomic(home_ + "/.claude.json",
                            json{{"mcpServers", {{"github", {{"type", "http"}, {"url", "http://127.0.0.1:9/gh"}}}}}}.dump(),
                            0600));
  Scenario(json::array({{{"hook", "UserPromptSubmit"}, {"payload", {{"prompt", "tidy the docs"}}}},
                        {{"hook", "Stop"}, {"payload", {{"session_crons", json::array()}}}},
                        {{"wait_file", dir_.Join("never")}}}));
  Start();
  const std::string fenrow = CallJSON("CreateFenrow", {"Docs", "neutral"})["id"];
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}, {"fenrowId", fenrow}});
  const std::string id = started.value("id", "");
  const std::string first = started.value("tileId", "");
  ASSERT_TRUE(WaitLog("session: " + id + " working\u2192complete")) << Log();

  json applied = CallJSON("SetFenrowMCP", {fenrow, "claude", json::array({"github"})});
  EXPECT_EQ(applied, (json{{"restarted", json::array({id})}, {"afterTurn", json::array()}, {"needsRestart", json::array()}}))
      << Log();
  EXPECT_TRUE(WaitLog("mcp: session " + id + " restarted denied=1")) << Log();
  json v = events_->WaitView(id, [&](const json& x) {
    return x.value("status", "") != "closed" && x["tileId"].is_string() && x["tileId"] != first;
  });
  ASSERT_FALSE(v.is_null()) << Log();
  EXPECT_TRUE(v["sleptAt"].is_null());
  EXPECT_FALSE(hub_->tileLive(first));
  EXPECT_EQ(CallJSON("GetFenrowMCP", {fenrow})["servers"][0]["running"], 0);
  EXPECT_TRUE(WaitResumed()) << Log();
}

// Sleep by hand and Wake: a kept-awake session is refused; an idle one is
// put to sleep (its agent ends, the session shows asleep) and Wake resumes
// it by its id in a new tile without a prompt.
TEST_F(HubRoad, SleepByHandAndWake) {
  Scenario(json::array({{{"hook", "UserPromptSubmit"}, {"payload", {{"prompt", "tidy the docs"}}}},
                        {{"hook", "Stop"}, {"payload", {{"session_crons", json::array()}}}},
                        {{"wait_file", dir_.Join("never")}}}));
  Start();
  json started = StartSession({{"agent", "claude"}, {"projectId", AddProject()}});
  const std::string id = started.value("id", "");
  const std::string first = started.value("tileId", "");
  ASSERT_TRUE(WaitLog("session: " + id + " working\u2192complete")) << Log();

  EXPECT_EQ(Call("SetSessionKeepAwake", {id, true}), "null");
  EXPECT_EQ(Call("SleepSessionNow", {id}), "error: conflict: sleep refused: keep-awake");
  EXPECT_EQ(Call("SetSessionKeepAwake", {id, false}), "null");
  EXPECT_EQ(Call("WakeSession", {id, ""}), "null");  // awake: nothing to do

  ASSERT_EQ(Call("SleepSessionNow", {id}), "null") << Log();
  EXPECT_TRUE(WaitLog("sleep: session " + id + " asleep after 0 min (pressure=false)")) << Log();
  json slept = events_->WaitView(
      id, [](const json& x) { return x.value("status", "") == "closed" && x["sleptAt"].is_string(); });
  ASSERT_FALSE(slept.is_null()) << Log();
  EXPECT_FALSE(hub_->tileLive(first));
  EXPECT_EQ(Call("SleepSessionNow", {id}), "error: conflict: sleep refused: not-managed");

  ASSERT_EQ(Call("WakeSession", {id, ""}), "null") << Log();
  EXPECT_TRUE(WaitLog("wake: session=" + id + " typed=false ended=false")) << Log();
  json woke = events_->WaitView(id, [&](const json& x) {
    return x.value("status", "") != "closed" && x["tileId"].is_string() && x["tileId"] != first;
  });
  ASSERT_FALSE(woke.is_null()) << Log();
  EXPECT_TRUE(woke["sleptAt"].is_null());
  EXPECT_TRUE(WaitResumed()) << Log();
}

// The server's secrets go to the Secret Service of its session bus; with no
// bus in its environment (as here) the vaults keep them for the run.
TEST_F(HubRoad, SecretsKeptForTheRunWithoutASecretService) {
  Start();
  const connectors::Vaults& v = hub_->vaults();
  for (const std::shared_ptr<connectors::Vault>& vault : {v.connectors, v.databases, v.databaseSSH}) {
    ASSERT_NE(vault, nullptr);
    EXPECT_TRUE(vault->Persistent());
    EXPECT_FALSE(vault->Set("c1", connectors::Secret{.Kind = "password", .Token = "t"}));
    EXPECT_FALSE(vault->Persistent());
    Result<connectors::Secret> got = vault->Get("c1");
    ASSERT_OK(got);
    EXPECT_EQ(got->Token, "t");
  }
}

// Sessions run outside the application: a transcript already in the agent's
// own store is found by the first scan, and one written while the hub runs
// by the rescan that the store's change asks for (through inotify).
TEST_F(HubRoad, OutsideSessionsAreDiscoveredAtStartAndAfterAChange) {
  auto writeTranscript = [&](const std::string& id) {
    std::string slug = repo_;
    for (char& c : slug) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    const std::string folder = home_ + "/.claude/projects/" + slug;
    ASSERT_OK(MkdirAll(folder, 0700));
    fakes::TranscriptWriter w(id, repo_);
    const std::string now = RealClock::Shared()->Now().FormatRFC3339Fixed(3);
    w.At(now).Prompt("tidy the cart");
    w.At(now).AiTitle("Tidy the cart");
    ASSERT_OK(w.WriteTo(folder + "/" + id + ".jsonl"));
  };
  auto waitOutside = [&](const std::string& native) {
    json v = events_->WaitView("claude:" + native, [&](const json& view) {
      return view.value("origin", "") == "external" && !view.value("projectId", "").empty();
    });
    ASSERT_FALSE(v.is_null()) << native << "\n" << Log();
    EXPECT_EQ(v.value("status", ""), "closed");
    EXPECT_EQ(v.value("title", ""), "Tidy the cart");
  };
  writeTranscript("33333333-3333-4333-8333-333333333333");
  Start();
  waitOutside("33333333-3333-4333-8333-333333333333");
  EXPECT_TRUE(WaitLog("discovery: claude scan=full found=1 new=1"));

  writeTranscript("44444444-4444-4444-8444-444444444444");
  waitOutside("44444444-4444-4444-8444-444444444444");
  EXPECT_TRUE(WaitLog("discovery: claude scan=change found=2 new=1"));
}

}  // namespace
}  // namespace keplo
