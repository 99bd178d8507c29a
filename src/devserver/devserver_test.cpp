#include "devserver/devserver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Reads what a descriptor gets until a line end (or its end).
std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    out.push_back(c);
  }
  return out;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
  ~Pipe() {
    CloseWrite();
    close(r);
  }
};

// A devserver run on a thread, until Stop.
class Running {
 public:
  Running(std::vector<std::string> args, std::string home, std::string tmpdir = "",
          std::vector<std::string> more_env = {}) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    RunOptions o;
    o.Getenv = [home, tmpdir](std::string_view k) -> std::string {
      if (k == "KEPLO_HOME") return home;
      if (k == "TMPDIR") return tmpdir;
      return "";
    };
    o.Environ = {"PATH=/usr/bin:/bin", "HOME=" + (home.empty() ? tmpdir : home)};
    o.Environ.insert(o.Environ.end(), more_env.begin(), more_env.end());
    thread_ = std::thread([this, ctx = ctx, args = std::move(args), o = std::move(o)] {
      err_ = Run(ctx, args, out_.w, errp_.w, o);
      out_.CloseWrite();
      errp_.CloseWrite();
    });
  }
  std::string ListeningLine() { return ReadLine(out_.r); }
  Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  std::string Stderr() {
    if (!drain_.joinable()) return ReadAll(errp_.r);
    Stop();
    drain_.join();
    return log_;
  }
  // Reads the server's log from now on, so that it never waits on a full
  // pipe, and waits until the log holds needle; false when the log ended
  // (or a minute passed, the guard of a broken run) without it.
  bool WaitLog(std::string_view needle) {
    std::unique_lock lock(logMu_);
    if (!drain_.joinable()) {
      drain_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = read(errp_.r, buf, sizeof(buf))) > 0) {
          std::lock_guard l(logMu_);
          log_.append(buf, static_cast<size_t>(n));
          logCv_.notify_all();
        }
        std::lock_guard l(logMu_);
        logEnded_ = true;
        logCv_.notify_all();
      });
    }
    return logCv_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return log_.find(needle) != std::string::npos || logEnded_; }) &&
           log_.find(needle) != std::string::npos;
  }
  ~Running() {
    Stop();
    if (drain_.joinable()) drain_.join();
  }

 private:
  Pipe out_, errp_;
  std::mutex logMu_;  // guards log_, logEnded_
  std::condition_variable logCv_;
  std::string log_;
  bool logEnded_ = false;
  std::thread drain_;  // reads errp_ once WaitLog was called
  CancelFunc cancel_;
  std::thread thread_;
  Error err_;
};

struct Address {
  int port = 0;
  std::string token;
};

Address Parse(const std::string& line) {
  std::smatch m;
  static const std::regex re("^LISTENING http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{32})$");
  if (!std::regex_match(line, m, re)) {
    ADD_FAILURE() << "not a LISTENING line: " << line;
    return {};
  }
  return {std::stoi(m[1]), m[2]};
}

std::string CallOnce(const Address& a, std::string_view request) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(a.port)));
  ws.handshake("127.0.0.1:" + std::to_string(a.port), "/rpc?t=" + a.token);
  ws.write(asio::buffer(request));
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

// A blocking WebSocket client of the devserver's /rpc.
class RpcClient {
 public:
  explicit RpcClient(const Address& a) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(a.port)));
    ws_.handshake("127.0.0.1:" + std::to_string(a.port), "/rpc?t=" + a.token);
  }
  void Send(int id, std::string_view method, std::string_view params) {
    const std::string frame =
        "{\"id\":" + std::to_string(id) + ",\"method\":\"Core." + std::string(method) + "\",\"params\":" +
        std::string(params) + "}";
    ws_.write(asio::buffer(frame));
  }
  // The next frame; empty with the error once the connection ended.
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer buf;
    ws_.read(buf, ec);
    return ec ? std::string() : beast::buffers_to_string(buf.data());
  }
  // Sends a call and reads frames (skipping the events) until its reply.
  std::string Call(int id, std::string_view method, std::string_view params) {
    Send(id, method, params);
    const std::string want = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      beast::error_code ec;
      std::string f = Read(ec);
      if (ec) return "error: " + ec.message();
      if (f.find(want) != std::string::npos && f.find("\"method\":\"event\"") == std::string::npos) return f;
    }
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// The value of a JSON text field in a frame ("" when absent).
std::string FieldOf(const std::string& frame, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = frame.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size(), to = frame.find('"', from);
  return to == std::string::npos ? "" : frame.substr(from, to - from);
}

class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(MkdirAll(dir_.Join("dist"), 0700));
    ASSERT_OK(WriteFileAtomic(dir_.Join("dist/index.html"), "<html>", 0600));
    ASSERT_OK(MkdirAll(dir_.Join("tmp"), 0700));
  }
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--static", dir_.Join("dist"), "-inherit-env"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  ScopedTempDir dir_;
};

TEST_F(DevserverTest, ServesTheHubUntilStopped) {
  std::string home = dir_.Join("home");
  Running r(Args(), home);
  Address a = Parse(r.ListeningLine());
  ASSERT_GT(a.port, 0);
  // The real hub answers through the call table.
  EXPECT_EQ(CallOnce(a, R"({"id":1,"method":"Core.GetLayout","params":["f1"]})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"not_found: store: not found"}})");
  // A second server on the same data folder is refused.
  Running second(Args(), home);
  EXPECT_EQ(second.Stop().message(), "devserver: another instance uses " + home);
  EXPECT_EQ(second.ListeningLine(), "");

  ASSERT_OK(r.Stop());
  Result<std::string> log = ReadFile(home + "/logs/keplo.log");
  ASSERT_OK(log);  // the application log was opened in the data folder
  // The locks went with the run: another may start now.
  Running third(Args(), home);
  EXPECT_GT(Parse(third.ListeningLine()).port, 0);
  ASSERT_OK(third.Stop());
}

// A page connection that stops reading while a terminal it shows streams
// output: the server does not buffer for it without end but lets it go once
// its outgoing queue passes the bound; the page's new connection reads the
// terminal's output back from the scrollback and gets the live output again.
TEST_F(DevserverTest, AConnectionThatStopsReadingIsLetGoAndTheNextCatchesUp) {
  Running r(Args(), dir_.Join("home"), "", {"SHELL=/bin/sh"});
  Address a = Parse(r.ListeningLine());
  ASSERT_GT(a.port, 0);
  RpcClient stalled(a);
  const std::string opened = stalled.Call(1, "OpenTerminal", R"([{"projectId":"","fenrowId":"","cols":120,"rows":50}])");
  const std::string id = FieldOf(opened, "id");
  ASSERT_FALSE(id.empty()) << opened;
  EXPECT_EQ(stalled.Call(2, "SetWatchedTerminals", "[[\"" + id + "\"]]"), R"({"jsonrpc":"2.0","id":2,"result":null})");
  // "exec yes\n": the terminal streams until it is closed. From here on the
  // client reads nothing.
  stalled.Send(3, "WriteTerminal", "[\"" + id + "\",\"" + Base64Encode("exec yes\n", Base64::kStd) + "\"]");
  ASSERT_TRUE(r.WaitLog("devserver: a connection stopped reading (")) << r.Stderr();
  // What the network still held reaches the client, then the connection ends.
  size_t got = 0;
  beast::error_code ec;
  while (!ec && got < (size_t{1} << 30)) got += stalled.Read(ec).size();
  EXPECT_TRUE(ec) << got << " bytes read and the connection still open";

  // The page connects again: the terminal's output up to now is in the
  // scrollback, and its live output comes again.
  RpcClient again(a);
  const std::string scroll = again.Call(1, "GetScrollbackAt", "[\"" + id + "\"]");
  Result<std::string> bytes = Base64Decode(FieldOf(scroll, "dataB64"), Base64::kStd);
  ASSERT_OK(bytes) << scroll.substr(0, 200);
  EXPECT_NE(bytes->find("y\r\ny\r\ny\r\n"), std::string::npos) << scroll.substr(0, 200);
  bool live = false;
  for (int frames = 0; frames < 10000 && !live; ++frames) {
    std::string f = again.Read(ec);
    ASSERT_FALSE(ec) << ec.message();
    live = f.find("\"terminal:data\"") != std::string::npos && f.find("\"" + id + "\"") != std::string::npos;
  }
  EXPECT_TRUE(live);
  EXPECT_EQ(again.Call(2, "CloseTile", "[\"" + id + "\"]"), R"({"jsonrpc":"2.0","id":2,"result":null})");
  ASSERT_OK(r.Stop());
}

TEST_F(DevserverTest, WithoutADataFolderATemporaryOneIsUsedAndRemoved) {
  Running r(Args(), "", dir_.Join("tmp"));
  Address a = Parse(r.ListeningLine());
  ASSERT_GT(a.port, 0);
  ASSERT_OK(r.Stop());
  std::string err = r.Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m,
                                std::regex("devserver: warning: KEPLO_HOME is not set; using the temporary data "
                                           "directory (\\S+)\n")))
      << err;
  std::string folder = m[1];
  EXPECT_TRUE(path::Base(folder).starts_with("keplo-devserver-")) << folder;
  EXPECT_FALSE(Stat(folder).has_value());
}

TEST_F(DevserverTest, RefusalsBeforeAnythingListens) {
  ASSERT_OK(WriteFileAtomic(dir_.Join("file"), "x", 0600));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {Args({"--addr", "0.0.0.0:0"}), "devserver: refusing non-loopback address \"0.0.0.0:0\""},
      {Args({"--addr", "192.168.1.20:0"}), "devserver: refusing non-loopback address \"192.168.1.20:0\""},
      {Args({"--addr", "example.com:0"}), "devserver: refusing non-loopback address \"example.com:0\""},
      {Args({"--addr", "127.0.0.1"}), "devserver: --addr: address 127.0.0.1: missing port in address"},
      // Loopback, but not a host the host check answers: refused rather
      // than printed and then turned away.
      {Args({"--addr", "127.0.0.2:0"}),
       "devserver: refusing address \"127.0.0.2:0\": the server answers only 127.0.0.1, [::1] and localhost"},
      {Args({"--addr", "[::ffff:127.0.0.1]:0"}),
       "devserver: refusing address \"[::ffff:127.0.0.1]:0\": the server answers only 127.0.0.1, [::1] and localhost"},
      {{"--static", dir_.Join("file")}, "devserver: --static \"" + dir_.Join("file") + "\" is not a directory"},
      {{"--static", dir_.Join("nope")}, "devserver: --static \"" + dir_.Join("nope") + "\" is not a directory"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"-inherit-env=maybe"}, "invalid boolean value \"maybe\" for -inherit-env: parse error"},
  };
  for (const Case& c : cases) {
    Running r(c.args, dir_.Join("home-refused"));
    EXPECT_EQ(r.Stop().message(), c.err);
    EXPECT_EQ(r.ListeningLine(), "");
  }
}

TEST_F(DevserverTest, LoopbackAddressesAreAccepted) {
  // The soft limit of open files is raised to the hard one at the start.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max > 256) {
    rlimit low{256, lim.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  for (std::string addr : {"localhost:0", "[::1]:0"}) {
    Running r(Args({"--addr", addr}), "", dir_.Join("tmp"));
    std::string line = r.ListeningLine();
    EXPECT_TRUE(line.starts_with("LISTENING http://")) << addr << ": " << line;
    ASSERT_OK(r.Stop());
  }
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
}

}  // namespace
}  // namespace keplo::devserver
