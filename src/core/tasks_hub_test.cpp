// The task board through the hub's page calls and the task engine on the
// hub's bus, with the hub's own tasks slice over a real store: a task saved,
// listed, given an image, moved and deleted with its events; the previous
// run's tasks repaired at start without an event; and the views of a
// recovered task's session reaching the engine, also after its id changed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "agents/fake_adapter.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "core/hubtest.h"
#include "store/tasks.h"

namespace keplo::core {
namespace {

using taskJson = nlohmann::json;

class TasksHubTest : public testing::HubFixture {
 protected:
  Options Own() {
    Options o = Base();
    o.services.tasks = nullptr;  // the hub's own engine and board
    o.Registry["claude"] = std::make_shared<agents::testing::FakeAdapter>("claude");
    o.Debug = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return o;
  }
  taskJson CallJson(std::string_view method, const taskJson& params) {
    const std::string r = Call(method, params.dump());
    EXPECT_FALSE(r.starts_with("error")) << method << ": " << r;
    return r.starts_with("error") ? taskJson() : taskJson::parse(r);
  }
  std::vector<taskJson> Events(std::string_view name) {
    std::vector<taskJson> out;
    for (const auto& [n, payload] : em_->Events()) {
      if (n == name) out.push_back(taskJson::parse(payload));
    }
    return out;
  }
  // Waits for the work queue to have logged a line (it runs on its own
  // thread); fails after a generous while.
  bool WaitLogged(std::string_view line) {
    for (int i = 0; i < 3000; ++i) {
      if (Logged(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(TasksHubTest, PageCallsKeepTheBoard) {
  Start(Own());
  ASSERT_OK(MkdirAll(dir_.Join("proj"), 0700));
  taskJson project = CallJson("AddProject", taskJson::array({dir_.Join("proj")}));
  const std::string pid = project["id"];

  EXPECT_EQ(Call("SaveTask", taskJson::array({{{"projectId", pid}, {"title", " "}, {"agent", "claude"}}}).dump()),
            "error: invalid_argument: a task needs a title");
  taskJson saved = CallJson(
      "SaveTask", taskJson::array({{{"projectId", pid}, {"title", "Write  the\tdocs"}, {"agent", "claude"}}}));
  const std::string id = saved["id"];
  EXPECT_EQ(saved["title"], "Write the docs");
  EXPECT_EQ(saved["status"], "ready");
  EXPECT_EQ(saved["isolation"], "worktree");  // the settings' default
  ASSERT_EQ(Events("task:update").size(), 1u);
  EXPECT_EQ(Events("task:update")[0]["id"], id);

  taskJson list = CallJson("ListTasks", taskJson::array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(CallJson("GetTask", taskJson::array({id}))["title"], "Write the docs");

  const std::string png = Base64Encode(std::string("\x89PNG\r\n\x1A\n", 8) + "pixels", Base64::kStd);
  taskJson withImage = CallJson("AddTaskAttachment", taskJson::array({id, "shot.png", "image/png", png}));
  ASSERT_EQ(withImage["attachments"].size(), 1u);
  const std::string file = withImage["attachments"][0]["path"];
  EXPECT_EQ(file.rfind(path::Join(dir_.Join("data"), "tasks", id), 0), 0u) << file;
  EXPECT_TRUE(std::filesystem::exists(file));

  taskJson second = CallJson(
      "SaveTask", taskJson::array({{{"projectId", pid}, {"title", "Second"}, {"agent", "claude"}, {"draft", true}}}));
  taskJson moved = CallJson("MoveTask", taskJson::array({second["id"], "", 0}));
  EXPECT_EQ(moved["position"], 0);
  EXPECT_EQ(CallJson("GetTask", taskJson::array({id}))["position"], 1);

  em_->Clear();
  EXPECT_EQ(Call("DeleteTask", taskJson::array({id}).dump()), "null");
  EXPECT_FALSE(std::filesystem::exists(path::Join(dir_.Join("data"), "tasks", id)));
  ASSERT_EQ(Events("task:remove").size(), 1u);
  EXPECT_EQ(Events("task:remove")[0], taskJson({{"id", id}}));
  EXPECT_EQ(Call("GetTask", taskJson::array({id}).dump()), "error: not_found: task \"" + id + "\"");
}

TEST_F(TasksHubTest, StartRepairsThePreviousRunAndFollowsItsSessions) {
  // The previous run's rows, written to the store file the hub opens.
  ASSERT_OK(MkdirAll(dir_.Join("data"), 0700));
  const std::string starting = "0b5c1a52-6f61-4d38-9a57-1e8a52f1c9a1";
  const std::string running = "1b5c1a52-6f61-4d38-9a57-1e8a52f1c9a1";
  {
    Result<std::unique_ptr<store::Store>> st = store::Open(Context(), dir_.Join("data/keplo.db"));
    ASSERT_OK(st);
    Result<store::Fenrow> d = (*st)->Fenrows.Default(Context());
    ASSERT_OK(d);
    for (const auto& [id, status] : {std::pair{starting, "starting"}, std::pair{running, "running"}}) {
      ASSERT_OK((*st)->Tasks.Put(Context(), store::Task{.ID = id,
                                                         .FenrowID = d->ID,
                                                         .ProjectID = "p1",
                                                         .Kind = "note",
                                                         .Title = status,
                                                         .Agent = "claude",
                                                         .Status = status,
                                                         .SessionIDs = {"claude:tile-" + id},
                                                         .TileID = "tile-" + id}));
    }
    ASSERT_OK((*st)->Close());
  }
  Start(Own());
  Result<store::Task> failed = st().Tasks.Get(ctx(), starting);
  Result<store::Task> review = st().Tasks.Get(ctx(), running);
  ASSERT_OK(failed);
  ASSERT_OK(review);
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(review->Status, "review");
  EXPECT_EQ(review->Reason, "Keplo quit while the agent worked. Check its changes.");
  EXPECT_EQ(review->TileID, "");
  EXPECT_TRUE(Events("task:update").empty());

  // A view of another session queues nothing; the recovered session's
  // provisional id passes to its real id, whose views reach the task.
  contract::SessionView other;
  other.id = "claude:other";
  core_->bus().Emit("session:update", contract::Payload::Of(other));
  core_->bus().Emit("session:remove", contract::Payload::Of(contract::SessionRemoved{
                                          .id = "claude:tile-" + running, .replacedBy = "claude:real"}));
  ASSERT_TRUE(WaitLogged("unbuilt tasks: rekeyTaskSession skipped"));
  EXPECT_FALSE(Logged("unbuilt tasks: applyTaskSession skipped"));
  contract::SessionView real;
  real.id = "claude:real";
  core_->bus().Emit("session:update", contract::Payload::Of(real));
  EXPECT_TRUE(WaitLogged("unbuilt tasks: applyTaskSession skipped"));
}

}  // namespace
}  // namespace keplo::core
