// The hub's window watch, wake handling and heartbeat, through the page calls
// and the power observer's entry points, on a fake watch clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "core/hubtest.h"

namespace keplo::core {
namespace {

class RecordingDesktop final : public core::Desktop {
 public:
  void Quit() override { add("quit"); }
  void Recomposite() override { add("recomposite"); }
  void ReloadWindow() override { add("reload"); }
  void ShowWindow() override { add("show"); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(did_, {});
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    did_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> did_;
};

class WindowHubTest : public testing::HubFixture {
 protected:
  void StartWith(bool desktop) {
    Options o = Base();
    o.watchClock = clock_;
    if (desktop) o.Desktop = desktop_;
    Start(std::move(o));
    // The sleep watch and the heartbeat wait on the watch clock.
    clock_->BlockUntilSleepers(2);
    em_->Clear();
  }
  std::vector<std::pair<std::string, std::string>> Of(std::string_view prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : em_->Events()) {
      if (e.first.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
};

TEST_F(WindowHubTest, PaintProblemsAndAnswersThroughThePage) {
  StartWith(true);
  EXPECT_EQ(Call("ReportPaintProblem", R"(["blank"])"), "error: invalid_argument: what is not a known paint problem");
  EXPECT_EQ(Call("ReportPaintProblem", R"(["no-frame"])"), "null");
  EXPECT_EQ(desktop_->take(), std::vector<std::string>{"recomposite"});
  auto checks = Of("app:paint-check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].second, R"({"token":"paint-1","recomposite":true})");
  EXPECT_EQ(Call("ReportPainted", R"(["paint-1"])"), "null");
  EXPECT_TRUE(Logged("window: painted after re-compositing, not reloading"));
  // Answered: its time-out does nothing.
  clock_->Advance(std::chrono::seconds(3));
  EXPECT_TRUE(desktop_->take().empty());

  // A display change unanswered twice: re-composite, then reload.
  core_->HandleDisplayChange();
  clock_->Advance(std::chrono::seconds(3));
  clock_->Advance(std::chrono::seconds(3));
  EXPECT_EQ(desktop_->take(), (std::vector<std::string>{"recomposite", "reload"}));
  EXPECT_TRUE(Logged("window: paint check after a display or GPU change"));
}

TEST_F(WindowHubTest, WakeRunsOnceForABurstAndTellsThePage) {
  StartWith(true);
  core_->HandleWake("didWake");
  core_->HandleWake("screensWoke");
  auto resumed = Of("app:resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].second, R"({"reason":"didWake","sleptMs":0})");
  EXPECT_EQ(fakes_.log->Count("sessions.ResyncWatch"), 1);
  EXPECT_EQ(fakes_.log->Count("databases.dbOnWake"), 1);
  // Process scanning is off in these hubs: no scan is asked for.
  EXPECT_EQ(fakes_.log->Count("procs.Trigger"), 0);
  EXPECT_EQ(Of("app:paint-check").size(), 1u);
  EXPECT_TRUE(Logged("wake: reason=didWake slept=0s events="));

  // The machine slept an hour without a signal: the sleep watch notices the
  // jump of the wall clock within one tick.
  clock_->Set(clock_->Now().Add(std::chrono::hours(1)));
  clock_->Advance(std::chrono::seconds(5));
  for (int i = 0; i < 1000 && Of("app:resumed").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  resumed = Of("app:resumed");
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[1].second, R"({"reason":"clock","sleptMs":3600000})");
}

TEST_F(WindowHubTest, HeartbeatAndNoWindowChecksWithoutADesktop) {
  StartWith(false);
  clock_->Advance(std::chrono::seconds(15));
  for (int i = 0; i < 500 && Of("app:heartbeat").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto beats = Of("app:heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].second, R"({"at":")" + clock_->Now().FormatRFC3339() + R"("})");

  // Without a window a known problem is accepted and nothing is checked.
  EXPECT_EQ(Call("ReportPaintProblem", R"(["hit-test"])"), "null");
  core_->HandleWake("resume");
  EXPECT_TRUE(Of("app:paint-check").empty());
  EXPECT_EQ(Of("app:resumed").size(), 1u);

  // The window's geometry round trip through the store.
  const windowwatch::WindowState s{.width = 1024, .height = 700, .placed = true};
  ASSERT_OK(core_->SaveWindowState(s));
  EXPECT_EQ(core_->LoadWindowState(), std::make_pair(s, true));
}


TEST_F(WindowHubTest, AttachmentsAndTheClipboard) {
  Options o = Base();
  o.watchClock = clock_;
  o.ClipboardFiles = [] { return std::vector<std::string>{"/tmp"}; };
  Start(std::move(o));
  const std::string png = Base64Encode(std::string("\x89PNG\r\n\x1a\nbody", 12), Base64::kStd);
  EXPECT_EQ(Call("SaveAttachment", R"(["  ", "a.png", "image/png", ")" + png + R"("])"),
            "error: invalid_argument: id is empty");
  EXPECT_EQ(Call("SaveAttachment", R"(["claude:nobody", "a.png", "image/png", ")" + png + R"("])"),
            R"(error: not_found: no session or tile "claude:nobody")");
  ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "claude:abc-1", .Agent = "claude",
                                                              .NativeID = "abc-1", .Origin = "managed", .Status = "closed",
                                                              .Cwd = dir_.path()}));
  std::string got = Call("SaveAttachment", R"(["claude:abc-1", "C:\\shots\\my shot.png", "IMAGE/PNG", ")" + png +
                                               R"("])");
  nlohmann::json j = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(j.is_object()) << got;
  EXPECT_EQ(j["name"], "my shot.png");
  EXPECT_EQ(j["mime"], "image/png");
  EXPECT_EQ(j["bytes"], 12);
  const std::string path = j["path"];
  EXPECT_TRUE(path.starts_with(dir_.Join("data") + "/attachments/claude_abc-1/")) << path;
  Result<std::string> back = ReadFile(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->size(), 12u);

  EXPECT_EQ(Call("ClipboardFiles"), R"(["/tmp"])");
}

}  // namespace
}  // namespace keplo::core
