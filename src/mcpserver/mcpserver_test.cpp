#include "mcpserver/mcpserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"
#include "ipc/server.h"
#include "ipc/socket.h"

namespace keplo::mcpserver {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kGrantName = "fedcba9876543210fedcba9876543210.grant";

// The server on pipes: requests go in one line at a time, answers are read
// line by line.
class Session {
 public:
  Session(std::vector<std::string> args, Options o) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_ = in[1];
    out_ = out[0];
    thread_ = std::thread([this, args = std::move(args), o, r = in[0], w = out[1]] {
      code_ = mcpserver::Run(args, r, w, w, o);
      ::close(r);
      ::close(w);
    });
  }
  ~Session() { End(); }
  void Send(std::string_view line) { ASSERT_OK(WriteAll(in_, std::string(line) + "\n")); }
  // The next answer line; empty at the end of output.
  std::string Next() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Closes the input and waits; the exit code.
  int End() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (thread_.joinable()) thread_.join();
    return code_;
  }

 private:
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::thread thread_;
  int code_ = -1;
};

TEST(Mcp, Usage) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::vector<std::string> bad[] = {{}, {"--grant"}, {"--grant", "/x", "extra"}, {"-h"}, {"--other", "1"}};
  for (const auto& args : bad) EXPECT_EQ(mcpserver::Run(args, -1, -1, p[1]), 2);
  ::close(p[1]);
  char buf[512];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("usage: keplo mcp --grant <path>\n"));
  ::close(p[0]);
}

// The protocol, answered without an application (no grant at all).
TEST(Mcp, Protocol) {
  ScopedTempDir dir;
  SetVersion("");
  Session s({"-grant=" + dir.Join("mcp/none.grant")}, {.GrantWait = Duration::zero()});
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"keplo_db","version":"dev"}}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"keplo_db","version":"dev"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request id"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch requests are not supported"}})"},
      {R"({"jsonrpc":"2.0",)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"("text")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"db_drop"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params"}})"},
  };
  for (const auto& [req, want] : cases) {
    s.Send(req);
    EXPECT_EQ(s.Next(), want) << req;
  }
  // Notifications, responses, null and blank lines get no answer; a line
  // one byte over the limit is refused and the next one is served.
  s.Send(R"({"jsonrpc":"2.0","method":"ping"})");
  s.Send(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  s.Send("null");
  s.Send("   ");
  s.Send(std::string(1'048'577, ' '));
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Request too long"}})");
  s.Send(R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})");
  std::string tools = s.Next();
  EXPECT_TRUE(tools.starts_with(R"({"jsonrpc":"2.0","id":10,"result":{"tools":[{"name":"db_list_connections")"));
  EXPECT_NE(tools.find(R"("required":["connection","statement"],"additionalProperties":false})"), std::string::npos);
  // Tool calls wait for the attach attempt, which found no grant.
  s.Send(R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"db_list_connections"}})");
  EXPECT_EQ(s.Next(),
            R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"Database access is not set up for this session; restart the session in Keplo."}],"isError":true}})");
  // The last line needs no line feed.
  ASSERT_OK(WriteAll(-1, ""));
  EXPECT_EQ(s.End(), 0);
}

class McpAttached : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.Join("data");
    ASSERT_OK(MkdirAll(root_, 0700));
    server_.Root = root_;
    server_.Handle = [](const agents::Event&) {};
    server_.HandleDbAttach = [this](const ipc::DbAttachMessage& m, pid_t) {
      std::lock_guard lock(mu_);
      attachedToken_ = m.token;
      return ipc::DbAttachResult{.reply = {.callId = "", .text = "attached", .isError = false, .code = {}},
                                 .release = [this] {
                                   std::lock_guard l(mu_);
                                   released_ = true;
                                   cv_.notify_all();
                                 },
                                 .attached = true};
    };
    server_.HandleDbCall = [this](const Context& ctx, const ipc::DbCallMessage& m, pid_t) {
      if (*m.statement == "slow") {
        std::unique_lock lock(mu_);
        slowStarted_ = true;
        cv_.notify_all();
        (void)WaitCondition(ctx, cv_, lock, [&] { return slowGo_; });
      }
      return ipc::DbReplyMessage{.callId = "", .text = Sprintf("%s on %s: %s", m.tool, *m.connection, *m.statement),
                                 .isError = false, .code = {}};
    };
    std::tie(sctx_, stop_) = WithCancel(Background());
    serving_ = std::thread([this] { served_ = server_.Serve(sctx_); });
    const std::string sock = ipc::SocketPath(root_);
    for (int i = 0; i < 30000 && ::access(sock.c_str(), F_OK) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_OK(MkdirAll(dir_.Join("mcp"), 0700));
    grant_ = dir_.Join("mcp/" + std::string(kGrantName));
    WriteGrant(Sprintf(R"({"v":1,"token":"%s","ipc":%q,"extra":true})", kToken, sock), 0600);
  }
  void TearDown() override {
    stop_();
    if (serving_.joinable()) serving_.join();
  }
  void WriteGrant(std::string_view text, mode_t mode) {
    ASSERT_OK(WriteFileAtomic(grant_, text, 0600));
    ASSERT_EQ(::chmod(grant_.c_str(), mode), 0);
  }
  static std::string Call(int id, std::string_view tool, std::string_view args) {
    return Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}})", id,
                   tool, args);
  }
  static std::string Text(int id, std::string_view text, bool err) {
    return Sprintf(R"({"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"%s"}],"isError":%t}})",
                   id, text, err);
  }

  ScopedTempDir dir_;
  std::string root_, grant_;
  ipc::Server server_;
  Context sctx_;
  CancelFunc stop_;
  std::thread serving_;
  Error served_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string attachedToken_;
  bool released_ = false, slowStarted_ = false, slowGo_ = false;
};

TEST_F(McpAttached, ToolCallsAreRelayed) {
  Session s({"--grant", grant_}, {});
  s.Send(Call(1, "db_query", R"({"connection":"main","statement":"select 1"})"));
  EXPECT_EQ(s.Next(), Text(1, "db_query on main: select 1", false));
  EXPECT_FALSE(std::filesystem::exists(grant_)) << "the grant is used once";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(attachedToken_, kToken);
  }
  const std::pair<std::string, std::string> refused[] = {
      {Call(2, "db_describe", "null"), "The connection argument is required."},
      {Call(3, "db_query", R"({"connection":"main","statement":"   "})"),
       "The connection and statement arguments are required."},
      {Call(4, "db_query", Sprintf(R"({"connection":"main","statement":"%s"})", std::string(32'769, 'x'))),
       "The statement is longer than 32 KB; send a shorter one."},
      {Call(5, "db_describe", R"({"connection":7})"), "The arguments are not valid for this tool."},
  };
  int id = 2;
  for (const auto& [req, text] : refused) {
    s.Send(req);
    EXPECT_EQ(s.Next(), Text(id++, text, true)) << req;
  }

  // A running call's id cannot be reused; a cancelled call never answers.
  s.Send(Call(6, "db_query", R"({"connection":"main","statement":"slow"})"));
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slowStarted_; });
  }
  s.Send(Call(6, "db_list_connections", "{}"));
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"duplicate request id"}})");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6}})");
  s.Send(Call(7, "db_list_connections", "{}"));
  EXPECT_EQ(s.Next(), Text(7, "db_list_connections on : ", false));
  {
    std::lock_guard lock(mu_);
    slowGo_ = true;
  }
  cv_.notify_all();
  EXPECT_EQ(s.End(), 0);
  // The attachment was closed with the input, and the application let go.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_; });
}

TEST_F(McpAttached, UnusableGrantsAreLeftAlone) {
  WriteGrant(Sprintf(R"({"v":1,"token":"%s","ipc":"x"})", kToken), 0644);
  {
    Session s({"--grant", grant_}, {});
    s.Send(Call(1, "db_list_connections", "{}"));
    EXPECT_EQ(s.Next(),
              Text(1, "Database access is not set up for this session; restart the session in Keplo.", true));
  }
  EXPECT_TRUE(std::filesystem::exists(grant_));
  // A link to a good grant is not a grant.
  ASSERT_EQ(::chmod(grant_.c_str(), 0600), 0);
  const std::string link = dir_.Join("mcp/00000000000000000000000000000000.grant");
  ASSERT_EQ(::symlink(grant_.c_str(), link.c_str()), 0);
  {
    Session s({"--grant", link}, {});
    s.Send(Call(1, "db_list_connections", "{}"));
    EXPECT_EQ(s.Next(),
              Text(1, "Database access is not set up for this session; restart the session in Keplo.", true));
  }
  EXPECT_TRUE(std::filesystem::exists(grant_));
}

TEST_F(McpAttached, NotRunning) {
  stop_();
  serving_.join();
  Session s({"--grant", grant_}, {.AttachWindow = Duration::zero()});
  s.Send(Call(1, "db_list_connections", "{}"));
  EXPECT_EQ(s.Next(), Text(1, "Keplo is not running", true));
}

}  // namespace
}  // namespace keplo::mcpserver
