#include "devserver/server.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "core/contract/api.h"
#include "core/contract/dispatch.h"

namespace keplo::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

// A page surface: the fenrow list, a terminal that records its input, a
// call that waits until released, and an attachment that reports its size.
class ServerFakeApi final : public contract::UnimplementedApi {
 public:
  Result<contract::Jsons> ListArchivedFenrows() override {
    contract::Jsons out;
    out.push_back(*json::RawJson::Make(R"({"id":"f1"})"));
    return out;
  }
  // The input "stuck" waits until ReleaseWrite, as a write into a terminal
  // whose program does not read.
  Result<void> WriteTerminal(contract::Text id, contract::Text data) override {
    std::unique_lock lock(mu_);
    if (data == "stuck") {
      writeBlocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return writeReleased_; });
    }
    writes_.push_back(id + ":" + data);
    return {};
  }
  void WaitWriteBlocked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return writeBlocked_; });
  }
  void ReleaseWrite() {
    std::lock_guard lock(mu_);
    writeReleased_ = true;
    cv_.notify_all();
  }
  Result<contract::List<contract::SessionView>> ListSessions() override {
    std::unique_lock lock(mu_);
    blocked_ = true;
    inside_++;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    inside_--;
    return contract::List<contract::SessionView>();
  }
  Result<contract::Json> SaveAttachment(contract::Text, contract::Text, contract::Text, contract::Text data) override {
    return *json::RawJson::Make(std::to_string(data.size()));
  }
  void WaitBlocked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return blocked_; });
  }
  // Waits until n ListSessions calls are blocked at once.
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ >= n; });
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  int MostInside() {
    std::lock_guard lock(mu_);
    return most_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false, released_ = false;
  bool writeBlocked_ = false, writeReleased_ = false;
  int inside_ = 0, most_ = 0;
  std::vector<std::string> writes_;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::string set_cookie;
  std::string location;
};

// A WebSocket client with a read time-out, so a missing message fails the
// test instead of hanging it.
class Client {
 public:
  explicit Client(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)) {}
  void Send(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  std::string Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return "error: " + ec.message();
    return beast::buffers_to_string(buf.data());
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(MkdirAll(dir_.Join("dist"), 0700));
    ASSERT_OK(WriteFileAtomic(dir_.Join("dist/index.html"), "<html>", 0600));
    StartServer({});
  }
  // (Re)starts the server; limits left at 0 keep their defaults.
  void StartServer(ServerOptions limits) {
    server_.reset();
    Result<std::unique_ptr<Server>> s = Server::Listen("127.0.0.1:0");
    ASSERT_OK(s);
    server_ = std::move(*s);
    port_ = server_->port();
    hub_ = std::make_shared<Hub>(clock_);
    ServerOptions o{.static_dir = dir_.Join("dist"),
                    .hub = hub_,
                    .call = [this](std::string_view name, std::string_view params) {
                      return contract::Call(api_, name, params);
                    },
                    .log = [this](std::string_view line) {
                      std::lock_guard lock(logMu_);
                      logged_.emplace_back(line);
                    }};
    if (limits.max_conns > 0) o.max_conns = limits.max_conns;
    if (limits.call_threads > 0) o.call_threads = limits.call_threads;
    if (limits.max_queued_bytes > 0) o.max_queued_bytes = limits.max_queued_bytes;
    server_->Start(Guard{.Port = port_, .Token = std::string(kToken)}, std::move(o));
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(logMu_);
    return logged_;
  }
  void TearDown() override {
    api_.Release();
    server_.reset();
  }
  std::string Host() { return "127.0.0.1:" + std::to_string(port_); }

  HttpReply Get(std::string target, std::string host = "", std::vector<std::pair<http::field, std::string>> extra = {}) {
    tcp::socket sock(ioc_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, host.empty() ? Host() : host);
    for (auto& [f, v] : extra) req.set(f, v);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::set_cookie]),
            std::string(res[http::field::location])};
  }

  // Opens /rpc with the given query and headers; the HTTP status of a refusal.
  std::variant<Client, int> Dial(std::string target = std::string("/rpc?t=") + std::string(kToken),
                                 std::string origin = "", std::string cookie = "") {
    tcp::socket sock(ioc_);
    beast::error_code cec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)), cec);
    if (cec) return -1;
    timeval tv{10, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, Host(), target, ec);
    if (ec) return static_cast<int>(res.result_int());
    return Client(std::move(ws));
  }
  Client MustDial() {
    auto c = Dial();
    EXPECT_TRUE(std::holds_alternative<Client>(c)) << std::get<int>(c);
    return std::move(std::get<Client>(c));
  }

  ScopedTempDir dir_;
  asio::io_context ioc_;
  ServerFakeApi api_;
  std::mutex logMu_;
  std::vector<std::string> logged_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, HostOriginAndTokenGuards) {
  std::string t(kToken);
  std::string last = t;
  last.back() = 'e';
  // Host: every request.
  EXPECT_EQ(Get("/", "evil.example:" + std::to_string(port_)).status, 421);
  EXPECT_EQ(Get("/", "127.0.0.1:1").status, 421);
  EXPECT_EQ(Get("/rpc?t=" + t, "localhost:1").status, 421);
  EXPECT_EQ(Get("/", "localhost:" + std::to_string(port_)).status, 200);
  // Static files need no token; the token in the query sets the cookie.
  HttpReply plain = Get("/");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "<html>");
  EXPECT_EQ(plain.set_cookie, "");
  EXPECT_EQ(Get("/?t=" + last).set_cookie, "");
  EXPECT_EQ(Get("/?t=" + t).set_cookie,
            "kp_t_" + std::to_string(port_) + "=" + t + "; Path=/; HttpOnly; SameSite=Strict");
  // /rpc: origin, then token.
  std::string here = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(std::get<int>(Dial("/rpc?t=" + t, "https://127.0.0.1:" + std::to_string(port_))), 403);
  EXPECT_EQ(std::get<int>(Dial("/rpc?t=" + t, "http://evil.example")), 403);
  EXPECT_EQ(std::get<int>(Dial("/rpc?t=" + last, here)), 401);
  EXPECT_EQ(std::get<int>(Dial("/rpc", here)), 401);
  EXPECT_EQ(std::get<int>(Dial("/rpc", "", "kp_t_1=" + t)), 401);
  EXPECT_TRUE(std::holds_alternative<Client>(Dial("/rpc?t=" + t)));  // no Origin: not a browser
  EXPECT_TRUE(std::holds_alternative<Client>(Dial("/rpc", here, "kp_t_" + std::to_string(port_) + "=" + t)));
  EXPECT_EQ(Get("/rpc?t=" + t).status, 400);  // not a WebSocket handshake
}

TEST_F(ServerTest, CallsAndReplies) {
  Client c = MustDial();
  c.Send("{]");
  EXPECT_TRUE(c.Read().starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"));
  c.Send(R"({"method":"Core.ListArchivedFenrows","params":[]})");  // no id: no reply
  c.Send(R"({"jsonrpc":"2.0","id":"x","method":"Core.ListArchivedFenrows","params":[]})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":"x","result":[{"id":"f1"}]})");
  c.Send(R"({"id":2,"method":"Core.ListArchivedFenrows","params":[1,2]})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"want 0 params, got 2"}})");
}

TEST_F(ServerTest, ASlowCallHoldsUpNothingElse) {
  Client c = MustDial();
  c.Send(R"({"id":1,"method":"Core.ListSessions","params":[]})");
  api_.WaitBlocked();
  c.Send(R"({"id":2,"method":"Core.ListArchivedFenrows","params":[]})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":2,"result":[{"id":"f1"}]})");
  api_.Release();
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":1,"result":null})");
}

TEST_F(ServerTest, TerminalWritesKeepTheirOrder) {
  Client c = MustDial();
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    c.Send(R"({"method":"Core.WriteTerminal","params":["t1",")" + std::to_string(i) + R"("]})");
    want.push_back("t1:" + std::to_string(i));
  }
  c.Send(R"({"id":"end","method":"Core.WriteTerminal","params":["t1","end"]})");
  want.push_back("t1:end");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":"end","result":null})");
  EXPECT_EQ(api_.Writes(), want);
}

TEST_F(ServerTest, AStuckTerminalHoldsUpOnlyItsOwnCalls) {
  Client c = MustDial();
  c.Send(R"({"id":1,"method":"Core.WriteTerminal","params":["t1","stuck"]})");
  api_.WaitWriteBlocked();
  c.Send(R"({"id":2,"method":"Core.WriteTerminal","params":["t1","after"]})");
  c.Send(R"({"id":3,"method":"Core.ResizeTerminal","params":["t1",80,24]})");
  c.Send(R"({"id":4,"method":"Core.WriteTerminal","params":["t2","a"]})");
  c.Send(R"({"id":5,"method":"Core.WriteTerminal","params":["t2","b"]})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":4,"result":null})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":5,"result":null})");
  EXPECT_EQ(api_.Writes(), (std::vector<std::string>{"t2:a", "t2:b"}));
  api_.ReleaseWrite();
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":2,"result":null})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"not_implemented: ResizeTerminal is not implemented"}})");
  EXPECT_EQ(api_.Writes(), (std::vector<std::string>{"t2:a", "t2:b", "t1:stuck", "t1:after"}));
}

TEST_F(ServerTest, ALargeFrameIsAccepted) {
  Client c = MustDial();
  std::string data(30 << 20, 'A');
  c.Send(R"({"id":1,"method":"Core.SaveAttachment","params":["s","a.png","image/png",")" + data + R"("]})");
  EXPECT_EQ(c.Read(), R"({"jsonrpc":"2.0","id":1,"result":31457280})");
}

TEST_F(ServerTest, EventsOfOneFrameReachEveryConnectionAsOneBatch) {
  Client a = MustDial();
  Client b = MustDial();
  // Both are in the hub once a call of each was answered.
  for (Client* c : {&a, &b}) {
    c->Send(R"({"id":0,"method":"Core.ListArchivedFenrows"})");
    c->Read();
  }
  ASSERT_EQ(hub_->Size(), 2u);
  hub_->Emit("first", contract::Payload::Of(0));  // after a quiet frame: at once, alone
  for (int i = 1; i <= 10; ++i) hub_->Emit("e" + std::to_string(i), contract::Payload::Of(i));
  clock_->Advance(Hub::kFrame);
  std::string batch = R"({"jsonrpc":"2.0","method":"event","params":{"name":"events:batch","data":[)";
  for (int i = 1; i <= 10; ++i) {
    if (i > 1) batch += ',';
    batch += R"({"name":"e)" + std::to_string(i) + R"(","data":)" + std::to_string(i) + "}";
  }
  batch += "]}}";
  for (Client* c : {&a, &b}) {
    EXPECT_EQ(c->Read(), R"({"jsonrpc":"2.0","method":"event","params":{"name":"first","data":0}})");
    EXPECT_EQ(c->Read(), batch);
  }
}

// The threads of this process (the server runs inside it).
int Threads() {
  Result<std::vector<DirEntry>> tasks = ReadDir("/proc/self/task");
  return tasks ? static_cast<int>(tasks->size()) : -1;
}

// This process's resident memory in KiB.
int64_t RssKiB() {
  std::string status = ReadFile("/proc/self/status").value_or("");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtoll(status.c_str() + at + 6, nullptr, 10);
}

// A client that floods calls slows itself, not others: its calls run at most
// kConnRunning at once and its frames are read only while it has fewer than
// kConnInFlight in flight, so a second client's call is answered while every
// flooding call is still blocked; threads stay within the pool's size.
TEST_F(ServerTest, AFloodingClientSlowsOnlyItself) {
  constexpr int kFlood = 20'000;
  const int before = Threads();
  const int64_t rss_before = RssKiB();
  Client flooder = MustDial();
  std::thread sending([&] {
    for (int i = 0; i < kFlood; ++i) {
      flooder.Send(R"({"id":)" + std::to_string(i) + R"(,"method":"Core.ListSessions","params":[]})");
    }
  });
  api_.WaitInside(Server::kConnRunning);
  Client other = MustDial();
  other.Send(R"({"id":"mine","method":"Core.ListArchivedFenrows","params":[]})");
  EXPECT_EQ(other.Read(), R"({"jsonrpc":"2.0","id":"mine","result":[{"id":"f1"}]})");
  EXPECT_EQ(api_.Inside(), Server::kConnRunning) << "the flood is still held";
  const int threads_held = Threads() - before;
  const int64_t rss_held = RssKiB();
  api_.Release();
  sending.join();
  std::vector<bool> answered(kFlood, false);
  int replies = 0;
  for (; replies < kFlood; ++replies) {
    std::string r = flooder.Read();
    size_t at = r.find(R"("id":)");
    ASSERT_NE(at, std::string::npos) << r;
    int id = std::stoi(r.substr(at + 5));
    ASSERT_FALSE(answered[id]) << id;
    answered[id] = true;
  }
  const int threads_most = server_->CallThreads();
  std::printf("flood: %d calls from one client, another's call answered while %d of them ran; %d calls ran at "
              "most at once; %d call threads; %d threads added while held; RSS %lld KiB before, %lld KiB held, "
              "%lld KiB after\n",
              kFlood, Server::kConnRunning, server_->MostCallsRunning(), threads_most, threads_held,
              static_cast<long long>(rss_before), static_cast<long long>(rss_held),
              static_cast<long long>(RssKiB()));
  EXPECT_EQ(replies, kFlood);
  EXPECT_EQ(api_.MostInside(), Server::kConnRunning);
  EXPECT_LE(server_->MostCallsRunning(), Server::kConnRunning + 1);
  EXPECT_LE(threads_most, 2 * Server::kConnRunning) << "threads follow the calls that may run, not the flood";
  EXPECT_LE(threads_held, 2 * Server::kConnRunning + 4) << "threads while " << kFlood << " calls were sent";
}

// A client that stops reading while events stream is closed once more than
// max_queued_bytes wait for it; the others go on.
TEST_F(ServerTest, AClientThatStopsReadingIsClosed) {
  StartServer({.max_queued_bytes = 1 << 20});
  Client stuck = MustDial();
  Client reader = MustDial();
  for (Client* c : {&stuck, &reader}) {
    c->Send(R"({"id":0,"method":"Core.ListArchivedFenrows"})");
    c->Read();
  }
  ASSERT_EQ(hub_->Size(), 2u);
  // 128 events of 256 KiB, each read by the reading client before the
  // next: far more than the socket buffers and the limit for the other.
  const std::string big(256 << 10, 'x');
  for (int i = 0; i < 128; ++i) {
    hub_->Emit("big", contract::Payload::Of(big));
    clock_->Advance(Hub::kFrame);
    ASSERT_FALSE(reader.Read().starts_with("error: ")) << i;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hub_->Size() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(hub_->Size(), 1u) << "the stuck client left the hub";
  std::vector<std::string> log = Logged();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].starts_with("devserver: a connection stopped reading (")) << log[0];
  // What the stuck client gets is what fitted, then the close.
  std::string last;
  for (int i = 0; i <= 128 && !last.starts_with("error: "); ++i) last = stuck.Read();
  EXPECT_TRUE(last.starts_with("error: ")) << last.substr(0, 80);
}

// At most max_conns connections are open; one more is closed at once, and a
// free place is taken again. A header past the parser's limit gets 431.
TEST_F(ServerTest, ConnectionsAreCappedAndHugeHeadersRefused) {
  StartServer({.max_conns = 4});
  std::vector<tcp::socket> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(ioc_);
    held.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_->Connections() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server_->Connections(), 4);
  tcp::socket extra(ioc_);
  extra.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)));
  char b;
  beast::error_code ec;
  extra.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "closed at once";
  held.pop_back();
  while (server_->Connections() > 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Get("/").status, 200);
  held.clear();
  while (server_->Connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // 200 KB of header fields.
  tcp::socket sock(ioc_);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)));
  std::string req = "GET / HTTP/1.1\r\nHost: " + Host() + "\r\n";
  for (int i = 0; i < 25; ++i) req += "X-Pad-" + std::to_string(i) + ": " + std::string(8 << 10, 'p') + "\r\n";
  req += "\r\n";
  asio::write(sock, asio::buffer(req));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 431u);
}

TEST_F(ServerTest, ShutdownEndsConnectionsOnceTheirCallsFinished) {
  Client c = MustDial();
  c.Send(R"({"id":1,"method":"Core.ListSessions","params":[]})");
  api_.WaitBlocked();
  EXPECT_OK(server_->Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(Dial().index(), 1u);  // nothing is accepted any more
  std::thread release([this] { api_.Release(); });
  server_->Stop();  // returns once the blocked call finished and its connection closed
  release.join();
  EXPECT_EQ(hub_->Size(), 0u);
  // The connection ended with the shutdown. Whether the late answer still
  // went out depends on whether the connection saw its reads end before the
  // call finished; either way nothing else comes and the connection is closed.
  std::string got = c.Read();
  if (!got.starts_with("error: ")) {
    EXPECT_EQ(got, R"({"jsonrpc":"2.0","id":1,"result":null})");
    got = c.Read();
  }
  EXPECT_TRUE(got.starts_with("error: ")) << got;
}

}  // namespace
}  // namespace keplo::devserver
