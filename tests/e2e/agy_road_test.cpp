// Antigravity CLI, Copilot CLI, Cursor CLI and Grok Build sessions through
// the hub exactly as `keplo devserver`
// assembles it (devserver::HubOptions): a real store file in a temporary data
// folder, the stand-in `agy` (fake_agent) on the agents' PATH started in a
// real pseudo-terminal, Keplo's entries in ~/.gemini/config/hooks.json
// (written by `keplo hooks install --agent agy`), and the entries running the
// keplo executable's `hook` mode into the hub's own socket. The approval
// dialog is read from the terminal screen, as this CLI has no approval hook.
//
// The other three agents run the same road with `keplo hooks install --all`:
// their hook files' entries drive the status, and the dialogs they draw are
// read from the screen and answered through the hub.
//
// The stand-in holds its turn on "go" files the test creates, so no outcome
// depends on timing; the waits below only bound a broken run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "core/core.h"
#include "devserver/devserver.h"
#include "ipc/socket.h"

namespace keplo {
namespace {

using nlohmann::json;

constexpr auto kAgyPatience = std::chrono::seconds(60);  // only an upper bound for a broken test
constexpr std::string_view kAgySession = "5d0c6a2e-3b1f-4c8d-9a7e-2f4b6c8d0e1a";

// Every "session:update" that leaves the hub, parsed, with a wait on them.
class AgyEvents final : public core::Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload& payload) override {
    if (name != "session:update") return;
    json v = json::parse(payload.Json(), nullptr, false);
    std::lock_guard lock(mu_);
    views_.push_back(std::move(v));
    cv_.notify_all();
  }
  // The newest view of a agy session once it passes the test; null when
  // none did within the patience.
  json Wait(const std::function<bool(const json&)>& test, std::string_view agent = "agy") {
    json found;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kAgyPatience, [&] {
      for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
        if (it->value("agent", "") != agent) continue;
        if (test(*it)) {
          found = *it;
          return true;
        }
        return false;  // only the newest view counts
      }
      return false;
    });
    return found;
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const json& v : views_) out += v.dump() + "\n";
    return out;
  }

 private:
  std::mutex mu_;  // guards views_
  std::condition_variable cv_;
  std::vector<json> views_;
};

class AgyRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    data_ = dir_.Join("data");
    bin_ = dir_.Join("bin");
    repo_ = dir_.Join("shop");
    for (const std::string& d : {home_, data_, bin_, repo_}) ASSERT_OK(MkdirAll(d, 0700));
    std::filesystem::copy_file(KEPLO_FAKE_AGENT, bin_ + "/agy");
    // Keplo's handlers in the stand-in's hooks file, as a user installs them.
    Command hooks;
    hooks.args = {KEPLO_EXE, "hooks", "install", "--agent", "agy", "--home", home_};
    hooks.env = Env();
    hooks.timeout = std::chrono::seconds(60);
    Result<RunResult> r = RunCommand(Background(), hooks);
    ASSERT_OK(r);
    ASSERT_EQ(r->exit_code, 0) << r->stderr_data;
    ASSERT_TRUE(std::filesystem::exists(home_ + "/.gemini/config/hooks.json"));
  }

  void TearDown() override {
    if (stop_) stop_();
  }

  std::vector<std::string> Env() {
    return {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_, "KEPLO_HOME=" + data_,
            "FAKE_AGENT_SCENARIO=" + dir_.Join("scenario.json"), "FAKE_AGENT_LOG=" + dir_.Join("calls.jsonl")};
  }

  void Start() {
    std::map<std::string, std::string> vars = {{"KEPLO_HOME", data_}, {"HOME", home_}};
    core::Options o = devserver::HubOptions(devserver::HubSetup{
        .root = data_,
        .log =
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              log_ += std::string(line) + "\n";
            },
        .getenv = [vars](std::string_view k) -> std::string {
          auto it = vars.find(std::string(k));
          return it == vars.end() ? "" : it->second;
        },
        .inheritEnv = true,
        .environ = Env(),
    });
    o.Executable = [] { return Result<std::string>(std::string(KEPLO_EXE)); };
    Result<core::Started> s = core::Core::New(events_, std::move(o));
    ASSERT_OK(s);
    hub_ = s->core;
    stop_ = s->stop;
    for (auto until = std::chrono::steady_clock::now() + kAgyPatience;
         !std::filesystem::exists(ipc::SocketPath(data_)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  json CallJSON(std::string_view method, const json& params) {
    Result<std::string> r = hub_->Call(method, params.dump());
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r ? json::parse(*r, nullptr, false) : json();
  }
  void Go(const std::string& name) { ASSERT_OK(WriteFileAtomic(dir_.Join(name), "", 0600)); }

  // The records of the stand-in's call log.
  std::vector<json> Calls() {
    std::vector<json> out;
    std::ifstream in(dir_.Join("calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json v = json::parse(line, nullptr, false);
      if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    std::string calls;
    for (const json& c : Calls()) calls += c.dump() + "\n";
    return log_ + "-- views:\n" + events_->Dump() + "-- the stand-in's calls:\n" + calls;
  }

  ScopedTempDir dir_{"keplo-agyroad-"};
  std::string home_, data_, bin_, repo_;
  std::shared_ptr<AgyEvents> events_ = std::make_shared<AgyEvents>();
  std::shared_ptr<core::Core> hub_;
  std::function<void()> stop_;
  std::mutex mu_;  // guards log_
  std::string log_;
};

bool agyOurs(const json& v) { return v.value("id", "").find(kAgySession) != std::string::npos; }

// A conversation started from the page runs the stand-in in a tile with the
// adapter's command line; SessionStart and PreInvocation move it to complete
// and working, the approval dialog drawn on its screen to pending, and the
// Stop entry (fully idle) back to complete.
TEST_F(AgyRoad, HookEventsAndTheScreenDriveTheStatus) {
  const std::string dialog =
      "\r\n Requesting permission for:\r\n   rm -rf build\r\n Run this command?\r\n > Yes   No\r\n";
  json scenario = {{"interactive",
                    {{"session_id", kAgySession},
                     {"steps", json::array({{{"wait_file", dir_.Join("go-prompt")}},
                                            // The screen the session shows before any dialog.
                                            {{"screen", "\r\n Working...\r\n"}},
                                            {{"hook", "PreInvocation"}},
                                            {{"wait_file", dir_.Join("go-ask")}},
                                            {{"screen", dialog}},
                                            {{"wait_file", dir_.Join("go-stop")}},
                                            {{"screen", "\x1b[2J\x1b[H> "}},
                                            {{"hook", "Stop"}, {"payload", {{"fullyIdle", true}}}}})}}}};
  ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), scenario.dump(), 0644));
  Start();
  json project = CallJSON("AddProject", {repo_});
  json started = CallJSON("StartSession", json::array({{{"agent", "agy"}, {"projectId", project["id"]}}}));
  ASSERT_FALSE(started.value("tileId", "").empty()) << started.dump() << Log();

  json ready = events_->Wait([](const json& v) { return agyOurs(v) && v.value("status", "") == "complete"; });
  ASSERT_FALSE(ready.is_null()) << Log();
  EXPECT_EQ(ready.value("tileId", ""), started.value("tileId", "")) << ready.dump();
  Go("go-prompt");
  ASSERT_FALSE(events_->Wait([](const json& v) { return agyOurs(v) && v.value("status", "") == "working"; }).is_null())
      << Log();
  Go("go-ask");
  ASSERT_FALSE(events_->Wait([](const json& v) { return agyOurs(v) && v.value("status", "") == "pending"; }).is_null())
      << Log();
  Go("go-stop");
  ASSERT_FALSE(events_->Wait([](const json& v) { return agyOurs(v) && v.value("status", "") == "complete"; }).is_null())
      << Log();

  // The stand-in ran with the adapter's command line and environment, and
  // every entry reached the hub.
  std::vector<json> calls = Calls();
  // The hub's health check asks the stand-in for its version on its own.
  std::erase_if(calls, [](const json& c) { return c.value("mode", "") == "version"; });
  ASSERT_FALSE(calls.empty());
  const json& run = calls.front();
  ASSERT_EQ(run.value("mode", ""), "interactive") << Log();
  EXPECT_EQ(run["argv"].size(), 1u) << run.dump();  // a new conversation with the defaults: no arguments
  EXPECT_EQ(run["env"].value("KEPLO_AGENT", ""), "agy");
  EXPECT_EQ(run["env"].value("KEPLO_TILE_ID", ""), started.value("tileId", ""));
  EXPECT_EQ(run.value("cwd", ""), repo_);
  std::vector<std::string> events;
  for (const json& c : calls) {
    if (c.value("mode", "") != "hook") continue;
    events.push_back(c.value("event", ""));
    EXPECT_EQ(c.value("exit", -1), 0) << c.dump();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "PreInvocation", "Stop"}));
}

// A conversation run outside Keplo, without hooks: the hub finds it through
// the CLI's own store (the summary row, the presence lock) and the process
// scan, shows it open while the process runs, and closed once it is gone.
TEST_F(AgyRoad, OutsideConversationIsFoundThroughTheCLIsStore) {
  std::filesystem::remove(home_ + "/.gemini/config/hooks.json");
  constexpr std::string_view kOutside = "7c1e9a44-2b6d-4f80-a3c5-9d8e7f6a5b4c";
  ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"),
                            json{{"interactive", {{"session_id", kOutside}}}}.dump(), 0644));
  Start();
  json project = CallJSON("AddProject", {repo_});
  ASSERT_TRUE(project.contains("id")) << project.dump();
  // The user's own terminal: the stand-in waits at its prompt on an open pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = 0;
  {
    std::vector<std::string> env = Env();
    std::vector<char*> ev;
    for (std::string& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string prog = bin_ + "/agy";
    char* av[] = {prog.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, repo_.c_str());
    ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), &fa, nullptr, av, ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
  }
  const std::string id = "agy:" + std::string(kOutside);
  json open = events_->Wait([&](const json& v) {
    return v.value("id", "") == id && v.value("origin", "") == "external" && v.value("status", "") != "closed";
  });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[1]);
  ASSERT_FALSE(open.is_null()) << Log();
  EXPECT_EQ(open.value("projectId", ""), project.value("id", "")) << open.dump();
  json closed = events_->Wait([&](const json& v) { return v.value("id", "") == id && v.value("status", "") == "closed"; });
  ASSERT_FALSE(closed.is_null()) << Log();
}

// An agent that takes its session id up front: the hub starts the stand-in
// `grok` in a tile with the id it chose ("-s") after the folder ("--cwd").
TEST_F(AgyRoad, GrokStartsUnderTheHubsSessionID) {
  std::filesystem::copy_file(KEPLO_FAKE_AGENT, bin_ + "/grok");
  Start();
  json project = CallJSON("AddProject", {repo_});
  json started = CallJSON("StartSession", json::array({{{"agent", "grok"}, {"projectId", project["id"]}}}));
  ASSERT_FALSE(started.value("tileId", "").empty()) << started.dump() << Log();
  json run;
  for (auto until = std::chrono::steady_clock::now() + kAgyPatience;
       run.is_null() && std::chrono::steady_clock::now() < until;) {
    for (const json& c : Calls()) {
      if (c.value("mode", "") == "interactive") run = c;
    }
    if (run.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(run.is_null()) << Log();
  EXPECT_EQ(run.value("agent", ""), "grok");
  std::vector<std::string> argv = run["argv"];
  ASSERT_EQ(argv.size(), 5u) << run.dump();
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 4),
            (std::vector<std::string>{"--cwd", repo_, "-s"}));
  EXPECT_NE(started.value("id", "").find(argv[4]), std::string::npos) << started.dump();
  EXPECT_EQ(run.value("session_id", ""), argv[4]);
  EXPECT_EQ(run["env"].value("KEPLO_AGENT", ""), "grok");
  EXPECT_EQ(run["env"].value("KEPLO_TILE_ID", ""), started.value("tileId", ""));
  EXPECT_EQ(run.value("cwd", ""), repo_);
}

// One agent's road: how its stand-in is named and which of its hook events
// and dialog a turn with an approval uses.
struct AgentRoad {
  std::string agent, program;
  std::string prompt, ask, stop;  // hook events
  json askPayload;                // what the ask event carries
  std::string choice;             // the key AnswerPending is given
  std::vector<std::string> keys;  // the request's choice keys
  std::string sent;               // the key the stand-in reads
};

// A turn of each agent: its prompt event makes the session working, its
// approval (a hook event, or for Cursor the screen alone) pending with the
// choices of the dialog drawn on the tile's screen, AnswerPending types the
// choice, and the stop event brings it back to complete.
TEST_F(AgyRoad, HookFilesAndDialogsOfTheOtherAgents) {
  // Every agent's hook file, as `keplo hooks install --all` writes them.
  Command hooks;
  hooks.args = {KEPLO_EXE, "hooks", "install", "--all", "--home", home_};
  hooks.env = Env();
  hooks.timeout = std::chrono::seconds(60);
  Result<RunResult> installed = RunCommand(Background(), hooks);
  ASSERT_OK(installed);
  ASSERT_EQ(installed->exit_code, 0) << installed->stderr_data;
  for (const char* file : {"/.copilot/hooks/keplo.json", "/.cursor/hooks.json", "/.grok/hooks/keplo.json"}) {
    EXPECT_TRUE(std::filesystem::exists(home_ + file)) << file << "\n" << installed->stdout_data;
  }

  const AgentRoad roads[] = {
      // Answered by moving the cursor to the second option and pressing Enter.
      {"agy", "agy", "PreInvocation", "", "Stop", json::object(), "2", {"1", "2", "3"}, "\r"},
      {"copilot", "copilot", "userPromptSubmitted", "permissionRequest", "agentStop",
       {{"toolName", "bash"}, {"toolArgs", {{"command", "npm test"}}}}, "1", {"1", "2", "3"}, "1"},
      {"cursor", "cursor-agent", "beforeSubmitPrompt", "", "stop", json::object(), "y", {"y", "n:enter", "n"}, "y"},
      {"grok", "grok", "UserPromptSubmit", "Notification", "Stop", {{"notification_type", "permission_prompt"}}, "1",
       {"1", "2", "3"}, "1"},
  };
  for (const AgentRoad& road : roads) {
    if (road.agent != "agy") std::filesystem::copy_file(KEPLO_FAKE_AGENT, bin_ + "/" + road.program);
  }
  Start();
  json project = CallJSON("AddProject", {repo_});
  for (const AgentRoad& road : roads) {
    SCOPED_TRACE(road.agent);
    const std::string go = dir_.Join("go-" + road.agent);
    json steps = json::array({{{"wait_file", go + "-prompt"}},
                              {{"hook", road.prompt}},
                              {{"wait_file", go + "-ask"}}});
    if (!road.ask.empty()) steps.push_back({{"hook", road.ask}, {"payload", road.askPayload}});
    steps.push_back({{"dialog", "approval"}, {"command", "npm test"}});
    steps.push_back({{"hook", road.stop}, {"payload", {{"status", "completed"}}}});
    ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), json{{"interactive", {{"steps", steps}}}}.dump(), 0644));
    json started = CallJSON("StartSession", json::array({{{"agent", road.agent}, {"projectId", project["id"]}}}));
    ASSERT_FALSE(started.value("tileId", "").empty()) << started.dump() << Log();
    // Followed by its tile: an agent that picks its own id is known by it
    // only once its first event arrives.
    const std::string tile = started.value("tileId", "");
    auto ours = [&](const json& v) { return v.value("tileId", "") == tile; };
    // The scenario is read when the stand-in starts: wait for its run.
    for (auto until = std::chrono::steady_clock::now() + kAgyPatience; std::chrono::steady_clock::now() < until;) {
      bool ran = false;
      for (const json& c : Calls()) ran = ran || (c.value("mode", "") == "interactive" && c.value("agent", "") == road.agent);
      if (ran) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Go("go-" + road.agent + "-prompt");
    ASSERT_FALSE(events_->Wait([&](const json& v) { return ours(v) && v.value("status", "") == "working"; },
                               road.agent)
                     .is_null())
        << Log();
    Go("go-" + road.agent + "-ask");
    json pending = events_->Wait(
        [&](const json& v) {
          return ours(v) && v.value("status", "") == "pending" && v.contains("pending") &&
                 v["pending"].is_object() && v["pending"].value("answerable", false);
        },
        road.agent);
    ASSERT_FALSE(pending.is_null()) << Log();
    const json& req = pending["pending"];
    EXPECT_EQ(req.value("via", ""), "tui") << req.dump();
    EXPECT_EQ(req.value("kind", ""), "approval") << req.dump();
    std::vector<std::string> keys;
    for (const json& c : req["choices"]) {
      if (c.value("key", "") != "esc") keys.push_back(c.value("key", ""));
    }
    EXPECT_EQ(keys, road.keys) << req.dump();
    json answer = CallJSON(
        "AnswerPending", json::array({pending["id"], {{"pendingId", req.value("id", "")}, {"choice", road.choice}}}));
    EXPECT_TRUE(answer.is_null()) << answer.dump() << Log();
    ASSERT_FALSE(events_->Wait([&](const json& v) { return ours(v) && v.value("status", "") == "complete"; },
                               road.agent)
                     .is_null())
        << Log();
    std::vector<json> answers;
    std::vector<std::string> events;
    for (const json& c : Calls()) {
      if (c.value("agent", "") != road.agent) continue;
      if (c.value("mode", "") == "answer") answers.push_back(c);
      if (c.value("mode", "") == "hook") {
        events.push_back(c.value("event", ""));
        EXPECT_EQ(c.value("exit", -1), 0) << c.dump();
      }
    }
    ASSERT_EQ(answers.size(), 1u) << Log();
    EXPECT_EQ(answers[0].value("key", ""), road.sent) << answers[0].dump();
    if (road.agent == "agy") {
      EXPECT_EQ(answers[0].value("cursor", -1), 1) << answers[0].dump();
    }
    std::vector<std::string> want = {road.agent == "copilot" || road.agent == "cursor" ? "sessionStart" : "SessionStart",
                                     road.prompt};
    if (!road.ask.empty()) want.push_back(road.ask);
    want.push_back(road.stop);
    EXPECT_EQ(events, want);
  }
}

}  // namespace
}  // namespace keplo
