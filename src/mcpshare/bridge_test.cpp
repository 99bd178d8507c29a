#include <gtest/gtest.h>

#include <thread>

#include "base/testing.h"
#include "mcpshare/mcpshare_testing.h"

namespace keplo::mcpshare {
namespace {

using testing::Client;
using testing::HttpReply;
using testing::LogLines;
using testing::Member;
using testing::Request;
using testing::TestServer;

size_t instanceWaiting(const Pool& pool, const std::string& key) { return pool.Waiting(key); }

struct BridgeFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LogLines logs;
  std::unique_ptr<Pool> pool;
  ServerSpec spec = TestServer();
  Acquired acq;
  void SetUp() override {
    Options o;
    o.Logf = logs.Func();
    o.Clock = clock;
    pool = std::make_unique<Pool>(o);
    Result<Acquired> a = pool->Acquire(spec);
    ASSERT_OK(a);
    acq = *a;
  }
  void TearDown() override { pool.reset(); }
};

TEST_F(BridgeFixture, StatusTable) {
  Result<Acquired> other = pool->Acquire(TestServer({{"MCPT_VERSION", "2025-03-26"}}));
  ASSERT_OK(other);
  Client c(acq);
  Client oc(*other);
  ASSERT_EQ(c.Initialize().status, 200);
  ASSERT_EQ(oc.Initialize().status, 200);
  const int port = c.port;
  const std::string path = c.path;
  const std::string auth = "Authorization: Bearer " + acq.Token;
  const std::string sess = "Mcp-Session-Id: " + c.session;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"echo"})";

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string text;  // the body's start
  };
  const Case cases[] = {
      {"path outside /mcp/", "POST", "/other", {auth, sess}, ping, 404, "404 page not found\n"},
      {"no token", "POST", path, {sess}, ping, 401, "unauthorized\n"},
      {"empty bearer", "POST", path, {"Authorization: Bearer ", sess}, ping, 401, "unauthorized\n"},
      {"wrong token", "POST", path, {"Authorization: Bearer 00", sess}, ping, 401, "unauthorized\n"},
      {"another server's token", "POST", path, {"Authorization: Bearer " + other->Token, sess}, ping, 401,
       "unauthorized\n"},
      {"slash after the key", "POST", path + "/", {auth, sess}, ping, 401, "unauthorized\n"},
      {"origin with a wrong token", "POST", path, {"Authorization: Bearer 00", "Origin: http://x", sess}, ping, 401,
       "unauthorized\n"},
      {"origin", "POST", path, {auth, "Origin: http://x", sess}, ping, 403, "forbidden\n"},
      {"GET", "GET", path, {auth, sess}, "", 405, "this bridge has no event stream\n"},
      {"no session", "POST", path, {auth}, ping, 400, "Bad Request\n"},
      {"no session on a notification", "POST", path, {auth}, R"({"jsonrpc":"2.0","method":"notifications/x"})",
       400, "Bad Request\n"},
      {"DELETE without a session", "DELETE", path, {auth}, "", 400, "Bad Request\n"},
      {"another token's session", "POST", path, {auth, "Mcp-Session-Id: " + oc.session}, ping, 404, "Not Found\n"},
      {"unknown session", "POST", path, {auth, "Mcp-Session-Id: abc"}, ping, 404, "Not Found\n"},
      {"empty body", "POST", path, {auth, sess}, "  ", 400, "one JSON-RPC message per request\n"},
      {"batch", "POST", path, {auth, sess}, "[" + ping + "]", 400, "one JSON-RPC message per request\n"},
      {"not an object", "POST", path, {auth, sess}, "42", 400, "not a JSON-RPC message\n"},
      {"not JSON", "POST", path, {auth, sess}, "{nope", 400, "not a JSON-RPC message\n"},
      {"answer without a session", "POST", path, {auth}, R"({"jsonrpc":"2.0","id":5,"result":{}})", 202, ""},
      {"lower-case bearer", "POST", path, {"authorization: bearer   " + acq.Token + "  ", sess}, ping, 200, "{"},
      {"notification", "POST", path, {auth, sess}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       202, ""},
  };
  for (const Case& k : cases) {
    HttpReply r = Request(port, k.method, k.path, k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_TRUE(r.body.starts_with(k.text)) << k.name << ": " << r.body;
    if (k.status == 401) {
      EXPECT_EQ(r.header("www-authenticate"), "Bearer") << k.name;
    }
    if (k.status == 405) {
      EXPECT_EQ(r.header("allow"), "POST, DELETE") << k.name;
    }
  }
}

TEST_F(BridgeFixture, BodyLimit) {
  Client c(acq);
  ASSERT_EQ(c.Initialize().status, 200);
  // A message padded with white space to exactly 16 MiB is read; one byte more is not.
  std::string msg = R"({"jsonrpc":"2.0","id":3,"method":"echo"})";
  std::string exact = msg + std::string((16u << 20) - msg.size(), ' ');
  HttpReply ok = c.Post(exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Member(ok.body, "id"), "3");
  HttpReply over = c.Post(exact + " ");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "bad body\n");
}

TEST_F(BridgeFixture, SessionsAndIdsAreKeptApart) {
  Client a(acq), b(acq);
  HttpReply ia = a.Initialize();
  HttpReply ib = b.Initialize();
  ASSERT_EQ(ia.status, 200);
  ASSERT_EQ(ib.status, 200);
  EXPECT_EQ(a.session.size(), 32u);
  EXPECT_NE(a.session, b.session);  // one token, two sessions
  EXPECT_EQ(Member(ia.body, "id"), "0");

  // Both sessions wait with id 1 at once; each gets the answer to its own call.
  std::string ra, rb;
  std::thread ta([&] { ra = a.Post(R"({"jsonrpc":"2.0","id":1,"method":"slow","params":{"who":"a"}})").body; });
  std::thread tb([&] { rb = b.Post(R"({"jsonrpc":"2.0","id":1,"method":"slow","params":{"who":"b"}})").body; });
  ASSERT_TRUE(testing::WaitHeld(a, 2));
  EXPECT_EQ(Member(b.Call("finish", "{}", "2"), "finished"), "2");
  ta.join();
  tb.join();
  EXPECT_EQ(ra, R"({"jsonrpc":"2.0","id":1,"result":{"late":true,"params":{"who":"a"}}})");
  EXPECT_EQ(rb, R"({"jsonrpc":"2.0","id":1,"result":{"late":true,"params":{"who":"b"}}})");

  // DELETE ends one session; the process and the other session go on.
  HttpReply del = Request(a.port, "DELETE", a.path, a.Headers(), "");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(a.Post(R"({"jsonrpc":"2.0","id":9,"method":"echo"})").status, 404);
  EXPECT_EQ(Member(b.Post(R"({"jsonrpc":"2.0","id":"9","method":"echo"})").body, "id"), R"("9")");

  // Revoking the token: every request with it gets 401.
  acq.Release();
  EXPECT_EQ(b.Post(R"({"jsonrpc":"2.0","id":9,"method":"echo"})").status, 401);
  EXPECT_EQ(b.Initialize().status, 401);
}

TEST_F(BridgeFixture, CancellationsAreMappedPerSession) {
  Client a(acq), b(acq);
  ASSERT_EQ(a.Initialize().status, 200);
  ASSERT_EQ(b.Initialize().status, 200);
  std::string slow;
  std::thread t([&] { slow = a.Post(R"({"jsonrpc":"2.0","id":7,"method":"slow"})").body; });
  ASSERT_TRUE(testing::WaitHeld(a, 1));
  auto cancel = [](Client& c, const char* rid) {
    return c.Post(Sprintf(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":%s}})", rid))
        .status;
  };
  EXPECT_EQ(cancel(a, R"("7")"), 202);  // a string 7 is another id
  EXPECT_EQ(cancel(b, "7"), 202);       // another session's id
  EXPECT_EQ(cancel(a, " 7 "), 202);     // white space does not matter
  std::string seen = a.Call("seen");
  std::string cancels = Member(seen, "cancels");
  // Exactly one cancellation reached the server, with its own id.
  EXPECT_EQ(std::count(cancels.begin(), cancels.end(), '{'), 1) << seen;
  EXPECT_EQ(cancels.find("\"7\""), std::string::npos);
  // The call stays registered: its answer still reaches the client.
  a.Call("finish");
  t.join();
  EXPECT_EQ(Member(slow, "id"), "7");
  // After the answer a cancellation sends nothing.
  EXPECT_EQ(cancel(a, "7"), 202);
  seen = a.Call("seen");
  EXPECT_EQ(Member(seen, "cancels"), cancels);
}

TEST_F(BridgeFixture, ProgressStreamsWhenAskedFor) {
  Client c(acq);
  ASSERT_EQ(c.Initialize().status, 200);
  HttpReply r =
      c.Post(R"({"jsonrpc":"2.0","id":"p","method":"progress","params":{"n":5,"_meta":{"progressToken":42}}})", true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  std::vector<std::string> events;
  size_t pos = 0;
  while ((pos = r.body.find("event: message\ndata: ", pos)) != std::string::npos) {
    pos += 21;
    size_t end = r.body.find("\n\n", pos);
    events.push_back(r.body.substr(pos, end - pos));
  }
  ASSERT_EQ(events.size(), 6u) << r.body;
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(events[i], Sprintf(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":42,"progress":%d,"total":5}})",
                                 i + 1));
  }
  // The answer comes last with the client's id; the server saw its own token.
  EXPECT_EQ(Member(events[5], "id"), R"("p")");
  std::string token = Member(Member(events[5], "result"), "token");
  EXPECT_TRUE(token.starts_with("\"kpp-")) << token;

  // Event streams accepted, but no progress token: plain JSON.
  HttpReply plain = c.Post(R"({"jsonrpc":"2.0","id":2,"method":"progress","params":{"n":2}})", true);
  EXPECT_EQ(plain.header("content-type"), "application/json");
  EXPECT_EQ(Member(Member(plain.body, "result"), "done"), "2");
  // A progress token without an accepted event stream: JSON, progress dropped.
  HttpReply json =
      c.Post(R"({"jsonrpc":"2.0","id":3,"method":"progress","params":{"n":2,"_meta":{"progressToken":"t"}}})");
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(Member(json.body, "id"), "3");
}

TEST_F(BridgeFixture, InitializeAnswersFromTheHandshakeWithTheClientsDateVersion) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  const Case cases[] = {
      {"2025-03-26", R"("2025-03-26")"},
      {"2024-11-05", R"("2024-11-05")"},
      {"draft", R"("2025-06-18")"},
      {"", R"("2025-06-18")"},
  };
  for (const Case& k : cases) {
    Client c(acq);
    HttpReply r = c.Initialize(k.asked);
    ASSERT_EQ(r.status, 200) << k.asked;
    EXPECT_EQ(Member(Member(r.body, "result"), "protocolVersion"), k.answered) << k.asked;
    EXPECT_EQ(Member(Member(r.body, "result"), "serverInfo"), R"({"name":"mcp-test","version":"1"})");
  }
}

TEST_F(BridgeFixture, AClientThatGoesAwayLeavesNothingWaiting) {
  Client c(acq);
  ASSERT_EQ(c.Initialize().status, 200);
  int fd = testing::Connect(c.port);
  ASSERT_GE(fd, 0);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"slow"})";
  std::string req = Sprintf("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n", c.path, body.size());
  for (const auto& h : c.Headers()) req += h + "\r\n";
  req += "\r\n" + body;
  ASSERT_TRUE(testing::SendAll(fd, req));
  ASSERT_TRUE(testing::WaitHeld(c, 1));
  ::close(fd);
  // The bridge drops the call; the server's late answer reaches nobody.
  for (int i = 0; i < 5000 && instanceWaiting(*pool, Key(spec)) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(instanceWaiting(*pool, Key(spec)), 0u);
  EXPECT_EQ(Member(c.Call("finish"), "finished"), "1");
  EXPECT_TRUE(logs.Wait("response without a waiting request dropped")) << logs.All();
}

TEST_F(BridgeFixture, SessionsOutliveAServerRestart) {
  Client c(acq);
  ASSERT_EQ(c.Initialize().status, 200);
  const std::string pid = Member(c.Call("echo"), "pid");
  c.Call("exit");
  ASSERT_TRUE(logs.Wait("exited, restarting in 1s"));
  clock->Advance(std::chrono::seconds(1));
  // A request while the server restarts waits for it to come up.
  const std::string after = Member(c.Call("echo"), "pid");
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, pid);
  // The next initialize is answered from the new process's handshake.
  Client d(acq);
  HttpReply r = d.Initialize();
  EXPECT_EQ(Member(Member(r.body, "result"), "pid"), after);
}

}  // namespace
}  // namespace keplo::mcpshare
