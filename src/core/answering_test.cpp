// The answer road through the hub: a hook waiting on the real local socket
// gets the decision the page's AnswerPending call gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "core/hubtest.h"
#include "ipc/message.h"
#include "ipc/socket.h"

namespace keplo::core {
namespace {

constexpr std::string_view kAwaitID = "3f2b8c1e-4d5a-4e6f-8a7b-9c0d1e2f3a4b";

contract::PendingRequest pendingApproval() {
  contract::PendingRequest r;
  r.id = "call-2";
  r.kind = "pendingApproval";
  r.toolName = "Bash";
  r.choices = {{.key = "allow", .label = "Yes", .kind = "approve"},
               {.key = "deny", .label = "No", .kind = "reject"},
               {.key = "deny:message", .label = "No, and tell it", .kind = "feedback"}};
  r.answerable = true;
  r.via = "hook";
  return r;
}

class AnsweringTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    fakes_.settings->onapprovalsInstalledFor = [](std::string_view agent) { return agent == "claude"; };
    fakes_.sessions->onGet = [](const Context&, std::string_view id) -> Result<contract::SessionView> {
      contract::SessionView v;
      v.id = std::string(id);
      v.status = "pending";
      v.pending = pendingApproval();
      return v;
    };
    fakes_.sessions->onSetAwaiting = [this](const Context&, std::string_view id, std::optional<ports::AwaitMark> a) {
      std::lock_guard lock(marksMu_);
      marks_.push_back(std::string(id) + (a ? " " + a->id + " " + a->toolName : " cleared"));
      marksCv_.notify_all();
    };
    fakes_.sessions->onHookAnswered = [this](const Context&, std::string_view id, std::string_view request) {
      std::lock_guard lock(marksMu_);
      answered_.push_back(std::string(id) + " " + std::string(request));
    };
    Options o = Base();
    o.NoIPC = false;
    Start(std::move(o));
    home_ = dir_.Join("data");
    const std::string sock = ipc::SocketPath(home_);
    // The socket file is linked into place only once the server listens.
    for (int i = 0; i < 30000 && ::access(sock.c_str(), F_OK) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void waitMarks(size_t n) {
    std::unique_lock lock(marksMu_);
    marksCv_.wait(lock, [&] { return marks_.size() >= n; });
  }

  Result<ipc::AwaitReply> ask() {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Result<ipc::AwaitReply> r =
        ipc::AwaitDecision(ctx, home_, 5 * kSecond, kAwaitID, "ev-1", "claude", "s1", "Bash");
    cancel();
    return r;
  }

  std::string home_;
  std::mutex marksMu_;
  std::condition_variable marksCv_;
  std::vector<std::string> marks_;
  std::vector<std::string> answered_;
};

TEST_F(AnsweringTest, ThePageAnswersAWaitingHook) {
  Result<ipc::AwaitReply> reply = Fail(Error::New("not asked"));
  std::thread hook([&] { reply = ask(); });
  waitMarks(1);
  EXPECT_EQ(Call("AnswerPending", R"(["claude:s1", {"pendingId":"call-2","choice":"deny:message","feedback":"use rg"}])"),
            "null");
  hook.join();
  ASSERT_OK(reply);
  EXPECT_EQ(reply->behavior, "deny");
  EXPECT_EQ(reply->message, "use rg");
  waitMarks(2);
  {
    std::lock_guard lock(marksMu_);
    EXPECT_EQ(marks_, (std::vector<std::string>{"claude:s1 " + std::string(kAwaitID) + " Bash", "claude:s1 cleared"}));
    EXPECT_EQ(answered_, (std::vector<std::string>{"claude:s1 call-2"}));
  }
  EXPECT_TRUE(Logged("answer: session=claude:s1")) << ::testing::PrintToString(Lines());

  // Nobody waits any more; a malformed answer is refused before anything.
  EXPECT_EQ(Call("AnswerPending", R"(["claude:s1", {"pendingId":"call-2","choice":"allow"}])"),
            "error: pending_changed: the hook of session claude:s1 no longer waits");
  EXPECT_EQ(Call("AnswerPending", R"(["claude:s1", {"pendingId":"call-2","choice":"maybe"}])"),
            "error: invalid_argument: choice \"maybe\"");
  EXPECT_TRUE(Call("AnswerPending", R"(["claude:s1", [1]])").starts_with("error: invalid_argument: answer: "));
}

}  // namespace
}  // namespace keplo::core
