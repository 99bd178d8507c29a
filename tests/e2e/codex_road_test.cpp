// A Codex session through the hub exactly as `keplo devserver` assembles it
// (devserver::HubOptions): a real store file in a temporary data folder, the
// stand-in `codex` (fake_codex) on the agents' PATH started in a real
// pseudo-terminal, Keplo's handlers in its hooks.json (written by
// `keplo hooks install --agent codex`), and the handlers running the keplo
// executable's `hook` mode into the hub's own socket. The test follows the
// session's status through the events the page is told.
//
// The stand-in holds its turn on "go" files the test creates, so no outcome
// depends on timing; the waits below only bound a broken run.
//
// Further tests: discovery imports a session the stand-in wrote before the
// hub started (rollout, title from session_index.jsonl); a launch in Plan
// mode has the hub drive Shift+Tab on the stand-in's screen until its status
// row shows Plan mode; and an approval dialog the stand-in draws is read
// from the tile's screen and answered with AnswerPending.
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

constexpr auto kCodexPatience = std::chrono::seconds(60);  // only an upper bound for a broken test
constexpr std::string_view kCodexSession = "019b2c4e-7a10-7c3d-9e2f-0a1b2c3d4e5f";

// Every "session:update" that leaves the hub, parsed, with a wait on them.
class CodexEvents final : public core::Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload& payload) override {
    if (name != "session:update") return;
    json v = json::parse(payload.Json(), nullptr, false);
    std::lock_guard lock(mu_);
    views_.push_back(std::move(v));
    cv_.notify_all();
  }
  // The newest view of a codex session once it passes the test; null when
  // none did within the patience.
  json Wait(const std::function<bool(const json&)>& test) {
    json found;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kCodexPatience, [&] {
      for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
        if (it->value("agent", "") != "codex") continue;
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

class CodexRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    data_ = dir_.Join("data");
    bin_ = dir_.Join("bin");
    repo_ = dir_.Join("shop");
    for (const std::string& d : {home_, data_, bin_, repo_}) ASSERT_OK(MkdirAll(d, 0700));
    std::filesystem::copy_file(KEPLO_FAKE_CODEX, bin_ + "/codex");
    // Keplo's handlers in the stand-in's hooks file, as a user installs them.
    Command hooks;
    hooks.args = {KEPLO_EXE, "hooks", "install", "--agent", "codex", "--home", home_};
    hooks.env = Env();
    hooks.timeout = std::chrono::seconds(60);
    Result<RunResult> r = RunCommand(Background(), hooks);
    ASSERT_OK(r);
    ASSERT_EQ(r->exit_code, 0) << r->stderr_data;
    ASSERT_TRUE(std::filesystem::exists(home_ + "/.codex/hooks.json"));
  }

  void TearDown() override {
    if (stop_) stop_();
  }

  std::vector<std::string> Env() {
    return {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_, "KEPLO_HOME=" + data_,
            "FAKE_CODEX_SCENARIO=" + dir_.Join("scenario.json"), "FAKE_CODEX_LOG=" + dir_.Join("calls.jsonl")};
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
    for (auto until = std::chrono::steady_clock::now() + kCodexPatience;
         !std::filesystem::exists(ipc::SocketPath(data_)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The records of the stand-in's call log that pass the test, waiting until
  // there is one.
  std::vector<json> CallsWhere(const std::function<bool(const json&)>& test) {
    for (auto until = std::chrono::steady_clock::now() + kCodexPatience; std::chrono::steady_clock::now() < until;) {
      std::vector<json> out;
      for (json& c : Calls()) {
        if (test(c)) out.push_back(std::move(c));
      }
      if (!out.empty()) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  void Scenario(const json& scenario) {
    ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), scenario.dump(), 0644));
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

  ScopedTempDir dir_{"keplo-codexroad-"};
  std::string home_, data_, bin_, repo_;
  std::shared_ptr<CodexEvents> events_ = std::make_shared<CodexEvents>();
  std::shared_ptr<core::Core> hub_;
  std::function<void()> stop_;
  std::mutex mu_;  // guards log_
  std::string log_;
};

bool isOurs(const json& v) { return v.value("id", "").find(kCodexSession) != std::string::npos; }
// A view's title; "" when it has none (null).
std::string titleOf(const json& v) { return v.contains("title") && v["title"].is_string() ? v["title"].get<std::string>() : ""; }

// A session started from the page runs the stand-in in a tile with the
// adapter's command line; its SessionStart, UserPromptSubmit, Stop and
// SessionEnd handlers move the session through complete, working, complete
// and closed.
TEST_F(CodexRoad, HookEventsDriveTheSessionsStatus) {
  json scenario = {{"interactive",
                    {{"session_id", kCodexSession},
                     {"steps", json::array({{{"wait_file", dir_.Join("go-prompt")}},
                                            {{"hook", "UserPromptSubmit"}, {"payload", {{"prompt", "fix it"}}}},
                                            {{"wait_file", dir_.Join("go-stop")}},
                                            {{"hook", "Stop"}, {"payload", {{"stop_hook_active", false}}}},
                                            {{"wait_file", dir_.Join("go-exit")}},
                                            {{"exit", 0}}})}}}};
  ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), scenario.dump(), 0644));
  Start();
  json project = CallJSON("AddProject", {repo_});
  json started = CallJSON("StartSession", json::array({{{"agent", "codex"}, {"projectId", project["id"]}}}));
  ASSERT_FALSE(started.value("tileId", "").empty()) << started.dump() << Log();

  json ready = events_->Wait([](const json& v) { return isOurs(v) && v.value("status", "") == "complete"; });
  ASSERT_FALSE(ready.is_null()) << Log();
  EXPECT_EQ(ready.value("tileId", ""), started.value("tileId", "")) << ready.dump();
  Go("go-prompt");
  ASSERT_FALSE(events_->Wait([](const json& v) { return isOurs(v) && v.value("status", "") == "working"; }).is_null())
      << Log();
  Go("go-stop");
  ASSERT_FALSE(events_->Wait([](const json& v) { return isOurs(v) && v.value("status", "") == "complete"; }).is_null())
      << Log();
  Go("go-exit");
  ASSERT_FALSE(events_->Wait([](const json& v) { return isOurs(v) && v.value("status", "") == "closed"; }).is_null())
      << Log();

  // The stand-in ran with the adapter's command line and environment, and
  // every handler reached the hub. The hub's agent health check asks the
  // stand-in for its version on its own.
  std::vector<json> calls = Calls();
  std::erase_if(calls, [](const json& c) { return c.value("mode", "") == "version"; });
  ASSERT_FALSE(calls.empty());
  const json& run = calls.front();
  ASSERT_EQ(run.value("mode", ""), "interactive") << Log();
  std::vector<std::string> argv = run["argv"];
  ASSERT_GE(argv.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 8),
            (std::vector<std::string>{"--no-daemon", "-c", "check_for_update_on_startup=false", "-c",
                                      R"(tui.status_line=["model-with-reasoning","current-dir","thread-name"])",
                                      "-C", repo_}));
  EXPECT_EQ(run["env"].value("KEPLO_AGENT", ""), "codex");
  EXPECT_EQ(run["env"].value("KEPLO_TILE_ID", ""), started.value("tileId", ""));
  EXPECT_EQ(run.value("cwd", ""), repo_);
  std::vector<std::string> events;
  for (const json& c : calls) {
    if (c.value("mode", "") != "hook") continue;
    events.push_back(c.value("event", ""));
    EXPECT_EQ(c.value("exit", -1), 0) << c.dump();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}));
}

// A session the stand-in wrote before the hub started is imported by
// discovery at start: its id, folder, model and version from the rollout,
// its title from session_index.jsonl.
TEST_F(CodexRoad, DiscoveryImportsASessionTheStandInWrote) {
  Scenario({{"version", "0.166.2"},
            {"interactive", {{"session_id", kCodexSession}, {"thread_name", "tidy the shop"}, {"steps", json::array({{{"exit", 0}}})}}}});
  Command run;
  run.args = {bin_ + "/codex", "-C", repo_, "-m", "gpt-5.4"};
  run.env = Env();
  run.timeout = std::chrono::seconds(60);
  Result<RunResult> r = RunCommand(Background(), run);
  ASSERT_OK(r);
  ASSERT_EQ(r->exit_code, 0) << r->stderr_data;

  Start();
  json found = events_->Wait([](const json& v) { return isOurs(v) && titleOf(v) == "tidy the shop"; });
  ASSERT_FALSE(found.is_null()) << Log();
  json list = CallJSON("ListSessions", json::array());
  bool listed = false;
  for (const json& v : list) {
    if (!isOurs(v)) continue;
    listed = true;
    EXPECT_EQ(titleOf(v), "tidy the shop");
    EXPECT_FALSE(v.value("projectId", "").empty()) << v.dump();
  }
  EXPECT_TRUE(listed) << list.dump();
}

// A launch in Plan mode: the command line carries no flag for it, so once
// the stand-in shows its prompt the hub presses Shift+Tab until the status
// row reads Plan mode, and records the mode.
TEST_F(CodexRoad, PlanModeIsDrivenOnTheScreenAfterTheStart) {
  Scenario({{"interactive", {{"session_id", kCodexSession}}}});
  Start();
  json project = CallJSON("AddProject", {repo_});
  json started = CallJSON("StartSession", json::array({{{"agent", "codex"},
                                                         {"projectId", project["id"]},
                                                         {"controls", {{"effort", "low"}, {"permissionMode", "plan"}}}}}));
  ASSERT_FALSE(started.value("tileId", "").empty()) << started.dump() << Log();
  std::vector<json> keys = CallsWhere([](const json& c) { return c.value("mode", "") == "key"; });
  ASSERT_FALSE(keys.empty()) << Log();
  EXPECT_EQ(keys.front().value("hex", ""), "1b5b5a");
  EXPECT_TRUE(keys.front().value("plan", false));
  // The effort came with the command line, untouched by the drive.
  EXPECT_EQ(keys.front().value("effort", ""), "low");
  // The drive ended when the status row showed Plan mode.
  bool driven = false;
  for (auto until = std::chrono::steady_clock::now() + kCodexPatience; !driven && std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu_);
      driven = log_.find("drive mode: ok") != std::string::npos;
    }
    if (!driven) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(driven) << Log();
  json planned = events_->Wait([](const json& v) {
    return isOurs(v) && v.contains("controls") && v["controls"].value("permissionMode", "") == "plan";
  });
  ASSERT_FALSE(planned.is_null()) << Log();
  EXPECT_EQ(CallsWhere([](const json& c) { return c.value("mode", "") == "key"; }).size(), 1u);
}

// An approval the stand-in asks on its screen: the PermissionRequest handler
// makes the session pending, the rollout names the call, the tile's screen
// shows the dialog, and AnswerPending types the chosen option's key.
TEST_F(CodexRoad, AnApprovalDialogIsReadAndAnsweredThroughTheTile) {
  Scenario({{"interactive",
             {{"session_id", kCodexSession},
              {"steps", json::array({{{"wait_file", dir_.Join("go-approval")}},
                                     {{"hook", "UserPromptSubmit"}, {"payload", {{"prompt", "run the tests"}}}},
                                     {{"approval", {{"command", "make test"}, {"call_id", "call_7"}}}},
                                     {{"hook", "Stop"}, {"payload", {{"stop_hook_active", false}}}}})}}}});
  Start();
  json project = CallJSON("AddProject", {repo_});
  json started = CallJSON("StartSession", json::array({{{"agent", "codex"}, {"projectId", project["id"]}}}));
  ASSERT_FALSE(started.value("tileId", "").empty()) << started.dump() << Log();
  ASSERT_FALSE(events_->Wait([](const json& v) { return isOurs(v) && v.value("status", "") == "complete"; }).is_null())
      << Log();
  Go("go-approval");
  json pending = events_->Wait([](const json& v) {
    return isOurs(v) && v.value("status", "") == "pending" && v.contains("pending") && v["pending"].is_object() &&
           v["pending"].value("answerable", false);
  });
  ASSERT_FALSE(pending.is_null()) << Log();
  const json& req = pending["pending"];
  EXPECT_EQ(req.value("via", ""), "tui");
  EXPECT_EQ(req.value("kind", ""), "approval");
  EXPECT_EQ(req.value("id", ""), "call_7");
  EXPECT_EQ(req.value("target", ""), "make test");
  std::vector<std::string> keys;
  for (const json& c : req["choices"]) keys.push_back(c.value("key", ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "esc"})) << req.dump();

  json answer = CallJSON("AnswerPending", json::array({pending["id"], {{"pendingId", "call_7"}, {"choice", "1"}}}));
  EXPECT_TRUE(answer.is_null()) << answer.dump();
  std::vector<json> answers = CallsWhere([](const json& c) { return c.value("mode", "") == "answer"; });
  ASSERT_EQ(answers.size(), 1u) << Log();
  EXPECT_EQ(answers[0].value("key", ""), "1");
  EXPECT_EQ(answers[0].value("call_id", ""), "call_7");
  ASSERT_FALSE(events_->Wait([](const json& v) { return isOurs(v) && v.value("status", "") == "complete"; }).is_null())
      << Log();
}

}  // namespace
}  // namespace keplo
