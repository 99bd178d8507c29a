// The client over libcurl against a real loopback server: what only real
// HTTP shows (body caps, chunked bodies, header case and folding, redirects,
// connection reuse, TLS, refused ports, time-outs, cancellation, downloads).
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "connectors/client.h"
#include "connectors/curl.h"
#include "connectors/helpers.h"
#include "fake_http_server.h"

namespace keplo::connectors {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;

class ClientHTTP : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    client_ = makeClient(server_, 30 * kSecond);
  }

  std::shared_ptr<Client> makeClient(const FakeHttpServer& server, Duration timeout) {
    auto c = std::make_shared<Client>();
    c->HTTP = std::make_shared<HttpClient>(HttpClient{server.Transport(), nullptr, timeout});
    c->Jitter = [] { return 1.0; };
    c->Sleep = [this](const Context& ctx, Duration d) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      return ctx.Err();
    };
    return c;
  }

  Outcome<Response> get(const std::string& path, Header h = {}) {
    Request req;
    req.URL = server_.base_url() + path;
    req.Header = std::move(h);
    return client_->Do(Context(), req);
  }

  std::shared_ptr<Client> client_;
  std::mutex mu_;
  std::vector<Duration> waits_;
};

TEST_F(ClientHTTP, AnswersUpTo8MiBAreRead) {
  std::string exact(kMaxAnswer, 'a');
  server_.Route("GET", "/exact", [&](const FakeRequest&) { return FakeResponse::Status(200, exact); });
  server_.Route("GET", "/over", [&](const FakeRequest&) { return FakeResponse::Status(200, exact + "b"); });
  server_.Route("GET", "/over-chunked", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Status(404, exact + "b");
    r.chunked = true;
    return r;
  });
  Outcome<Response> r = get("/exact");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Body.size(), size_t(kMaxAnswer));
  r = get("/over");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kServer, 200, "answer too large", Duration{0}}));
  r = get("/over-chunked");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kServer, 404, "answer too large", Duration{0}}));
}

TEST_F(ClientHTTP, ChunkedBodiesFoldedAndLowerCaseHeaders) {
  server_.Route("GET", "/x", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Status(200, "hello, chunked world");
    r.chunked = true;
    r.Header("x-oauth-scopes", "repo,\r\n\tgist");
    r.Header("X-OAUTH-SCOPES", "admin:org");
    r.Header("etag", "\"e1\"");
    return r;
  });
  Outcome<Response> r = get("/x");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Body, "hello, chunked world");
  EXPECT_EQ(r->Header.Values("X-OAuth-Scopes"), (std::vector<std::string>{"repo, gist", "admin:org"}));
  EXPECT_EQ(r->Header.Get("ETag"), "\"e1\"");
}

TEST_F(ClientHTTP, StatusesMapThroughRealHeaders) {
  // A lower-case rate-limit header is read; without a reset time the back-off applies.
  server_.Script("GET", "/limited",
                 std::vector<FakeResponse>(5, FakeResponse::Json(403, "{}").Header("x-ratelimit-remaining", "0")));
  Outcome<Response> r = get("/limited");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kRateLimited, 403, "rate limited", Duration{0}}));
  EXPECT_EQ(server_.RequestCount(), 5u);
  EXPECT_EQ(waits_, (std::vector<Duration>{500 * kMillisecond, kSecond, 2 * kSecond, 4 * kSecond}));
  r = get("/teapot-missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kNotFound, 404, "not found", Duration{0}}));
}

TEST_F(ClientHTTP, RequestsGoOutExactlyAsAsked) {
  server_.Route("*", "/**", [](const FakeRequest&) { return FakeResponse::Status(204); });
  client_->UserAgent = "Keplo";
  Request req;
  req.URL = server_.base_url() + "/projects/group%2Fapp/issues/../uploads/x?b=2&a=1";
  ASSERT_TRUE(client_->Do(Context(), req));
  req.Method = "POST";
  req.URL = server_.base_url() + "/notes";
  req.Body = std::string(70000, 'x');  // large enough for a client to think of Expect: 100-continue
  req.Header.Set("Content-Type", "application/json");
  ASSERT_TRUE(client_->Do(Context(), req));
  Request del;
  del.Method = "DELETE";
  del.URL = server_.base_url() + "/notes/1";
  ASSERT_TRUE(client_->Do(Context(), del));

  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/projects/group%2Fapp/issues/../uploads/x?b=2&a=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "Keplo");
  EXPECT_FALSE(seen[0].hasHeader("Accept"));
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, std::string(70000, 'x'));  // the bytes themselves, not only their count
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].hasHeader("Expect"));
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_TRUE(seen[2].body.empty());
  // One connection carried all three.
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(ClientHTTP, ACrossOriginRedirectDropsCredentialsForTheRestOfTheChain) {
  const std::string local = server_.localhost_url();
  const std::string ip = server_.base_url();
  server_.Route("GET", "/start", [&](const FakeRequest&) {
    return FakeResponse::Status(302).Header("Location", local + "/hop");
  });
  server_.Route("GET", "/hop", [&](const FakeRequest&) {
    return FakeResponse::Status(307).Header("Location", ip + "/end");
  });
  server_.Route("GET", "/same", [](const FakeRequest&) { return FakeResponse::Status(301).Header("Location", "end"); });
  server_.Route("GET", "/end", [](const FakeRequest&) { return FakeResponse::Status(200, "done"); });
  Header creds{{"Authorization", "Bearer tok"}, {"Cookie", "a=1"}, {"Cookie2", "b"},
               {"Proxy-Authorization", "Basic x"}, {"Accept", "application/json"}};
  Outcome<Response> r = get("/start", creds);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Body, "done");
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(seen[i].target);
    for (const char* h : {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization"}) {
      EXPECT_FALSE(seen[i].hasHeader(h)) << h;
    }
    EXPECT_EQ(seen[i].header("Accept"), "application/json");
  }
  EXPECT_EQ(seen[1].header("Host"), "localhost:" + std::to_string(server_.port()));

  // Within one origin the credentials travel on.
  server_.ClearRequests();
  ASSERT_TRUE(get("/same", creds));
  seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/end");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");
}

TEST_F(ClientHTTP, RedirectLimitsAndWrites) {
  server_.Route("GET", "/hop/{}", [](const FakeRequest& req) {
    int n = std::stoi(req.segments()[1]);
    return FakeResponse::Status(302).Header("Location", "/hop/" + std::to_string(n - 1) + (n == 1 ? "/end" : ""));
  });
  server_.Route("GET", "/hop/0/end", [](const FakeRequest&) { return FakeResponse::Status(200, "arrived"); });
  // Ten redirects are followed.
  Outcome<Response> r = get("/hop/10");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Body, "arrived");
  // The eleventh is refused (a failure below HTTP, so tried once more).
  server_.ClearRequests();
  r = get("/hop/11");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "network error (too many redirects)", Duration{0}}));
  EXPECT_EQ(server_.RequestCount(), 22u);

  // A POST answered with a redirect gets that answer as its result.
  server_.ClearRequests();
  server_.Route("POST", "/write", [](const FakeRequest&) { return FakeResponse::Status(302).Header("Location", "/end"); });
  Request post;
  post.Method = "POST";
  post.URL = server_.base_url() + "/write";
  post.Body = "{}";
  r = client_->Do(Context(), post);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kInvalid, 302, "Found", Duration{0}}));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST(ClientTLS, RedirectFromHttpsToHttpIsRefused) {
  FakeHttpServer tls(FakeHttpServer::Options{.tls = true});
  FakeHttpServer plain;
  ASSERT_OK(tls.Start());
  ASSERT_OK(plain.Start());
  plain.Route("GET", "/x", [](const FakeRequest&) { return FakeResponse::Status(200, "plain"); });
  tls.Route("GET", "/ok", [](const FakeRequest&) { return FakeResponse::Status(200, "secure"); });
  tls.Route("GET", "/down", [&](const FakeRequest&) {
    return FakeResponse::Status(301).Header("Location", plain.base_url() + "/x");
  });
  Client c;
  c.HTTP = std::make_shared<HttpClient>(HttpClient{tls.Transport(), nullptr, 30 * kSecond});
  c.Sleep = [](const Context&, Duration) { return keplo::Error(); };
  Request req;
  req.URL = tls.base_url() + "/ok";
  Outcome<Response> r = c.Do(Context(), req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Body, "secure");
  req.URL = tls.localhost_url() + "/ok";  // the certificate names localhost too
  ASSERT_TRUE(c.Do(Context(), req));

  req.URL = tls.base_url() + "/down";
  r = c.Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kInvalid, 0, "the server redirected to plain http", Duration{0}}));
  EXPECT_EQ(plain.RequestCount(), 0u);

  // A client that does not trust the throwaway authority refuses the server.
  Client strict;
  strict.HTTP = std::make_shared<HttpClient>(HttpClient{NewCurlTransport(), nullptr, 30 * kSecond});
  strict.Sleep = c.Sleep;
  req.URL = tls.base_url() + "/ok";
  r = strict.Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, Kind::kOffline);
  EXPECT_EQ(r.error().Msg, "network error (tls)");
}

TEST_F(ClientHTTP, BrokenAnswers) {
  server_.Route("GET", "/short", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Status(200, "0123456789");
    r.contentLength = 100;
    return r;
  });
  server_.Route("GET", "/hangup", [](const FakeRequest&) {
    FakeResponse r;
    r.closeWithoutAnswer = true;
    return r;
  });
  Outcome<Response> r = get("/short");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "network error (unexpected EOF)", Duration{0}}));
  r = get("/hangup");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "the host cannot be reached", Duration{0}}));
  // Each was tried twice: a first failure below HTTP is retried once.
  EXPECT_EQ(server_.RequestCount(), 4u);
}

TEST(ClientNet, AClosedPortCannotBeReachedAndIsTriedTwice) {
  // A loopback port that was bound and closed again refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  std::vector<Duration> waits;
  Client c;
  c.Jitter = [] { return 1.0; };
  c.Sleep = [&](const Context&, Duration d) {
    waits.push_back(d);
    return keplo::Error();
  };
  Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  Outcome<Response> r = c.Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "the host cannot be reached", Duration{0}}));
  EXPECT_EQ(waits, std::vector<Duration>{500 * kMillisecond});
}

// The proxy environment variables apply, except to loopback hosts, which
// are always reached directly.
TEST_F(ClientHTTP, ProxiesFromTheEnvironmentButNeverForLoopback) {
  FakeHttpServer proxy;
  ASSERT_OK(proxy.Start());
  server_.Route("GET", "/direct", [](const FakeRequest&) { return FakeResponse::Status(200, "direct"); });
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Request req;
  req.URL = server_.base_url() + "/direct";
  Outcome<Response> direct = client_->Do(Context(), req);
  req.URL = server_.localhost_url() + "/direct";
  Outcome<Response> byName = client_->Do(Context(), req);
  req.URL = "http://tracker.invalid/x";
  Outcome<Response> proxied = client_->Do(Context(), req);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->Body, "direct");
  ASSERT_TRUE(byName) << byName.error();
  EXPECT_EQ(server_.RequestCount(), 2u);
  // The other host went to the proxy (which answers 404 to everything).
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error().Kind, Kind::kNotFound);
  std::vector<FakeRequest> viaProxy = proxy.Requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  EXPECT_EQ(viaProxy[0].target, "http://tracker.invalid/x");
  proxy.Stop();
}

TEST_F(ClientHTTP, TimeOutsAndCancellation) {
  server_.Route("GET", "/slow", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Status(200, "late");
    r.delay = kHour;  // the server's Stop cuts it short
    return r;
  });
  // The client's own time-out.
  std::shared_ptr<Client> quick = makeClient(server_, 100 * kMillisecond);
  Request req;
  req.URL = server_.base_url() + "/slow";
  Outcome<Response> r = quick->Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "the request timed out", Duration{0}}));

  // The caller's context ending: "cancelled", and not tried again.
  server_.ClearRequests();
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    while (server_.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c();
  });
  r = client_->Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "cancelled", Duration{0}}));
  EXPECT_EQ(server_.RequestCount(), 1u);

  // Also when its deadline ended it.
  auto [dctx, dcancel] = WithTimeout(Context(), 100 * kMillisecond);
  r = client_->Do(dctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg, "cancelled");
}

class Download : public ClientHTTP {
 protected:
  Outcome<> download(const std::string& path, const std::string& dest, int64_t limit) {
    return client_->Download(Context(), server_.base_url() + path, Header{{"Authorization", "Bearer t"}}, dest, limit);
  }
  ScopedTempDir dir_;
};

TEST_F(Download, StreamsToAPrivateFile) {
  server_.Route("GET", "/file", [](const FakeRequest&) { return FakeResponse::Status(200, "0123456789"); });
  const std::string dest = dir_.Join("a/b/file.bin");
  ASSERT_TRUE(download("/file", dest, 10));
  EXPECT_EQ(*ReadFile(dest), "0123456789");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& folder : {dir_.Join("a"), dir_.Join("a/b")}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(server_.Requests()[0].header("Authorization"), "Bearer t");
  // An existing file is replaced.
  ASSERT_OK(WriteFileAtomic(dest, std::string(50, 'z'), 0600));
  ASSERT_TRUE(download("/file", dest, 10));
  EXPECT_EQ(*ReadFile(dest), "0123456789");
}

TEST_F(Download, OverTheLimitLeavesNoFile) {
  server_.Route("GET", "/chunked", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Status(200, "0123456789A");
    r.chunked = true;
    return r;
  });
  server_.Route("GET", "/declared", [](const FakeRequest&) { return FakeResponse::Status(200, std::string(100, 'x')); });
  const Error tooLarge{Kind::kTooLarge, 0, "the file is larger than the limit", Duration{0}};
  const std::string dest = dir_.Join("new/f");
  Outcome<> r = download("/chunked", dest, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tooLarge);
  EXPECT_FALSE(Stat(dest));
  // A declared length over the limit fails before anything is written.
  r = download("/declared", dir_.Join("other/f"), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tooLarge);
  EXPECT_FALSE(Stat(dir_.Join("other")));
}

TEST_F(Download, FailuresAreNotRetried) {
  server_.Script("GET", "/busy", {FakeResponse::Status(503), FakeResponse::Status(200, "x")});
  Outcome<> r = download("/busy", dir_.Join("f"), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kServer, 503, "Service Unavailable", Duration{0}}));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_FALSE(Stat(dir_.Join("f")));

  server_.Route("GET", "/short", [](const FakeRequest&) {
    FakeResponse s = FakeResponse::Status(200, "01234");
    s.contentLength = 9;
    return s;
  });
  r = download("/short", dir_.Join("g"), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, Kind::kOffline);
  EXPECT_FALSE(Stat(dir_.Join("g")));

  r = client_->Download(Context(), "https://h/%zz", {}, dir_.Join("h"), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kInvalid, 0, "bad attachment URL", Duration{0}}));
}

}  // namespace
}  // namespace keplo::connectors
