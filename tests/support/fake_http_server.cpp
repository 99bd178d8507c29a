#include "fake_http_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/files.h"
#include "base/text.h"
#include "connectors/curl.h"
#include "connectors/helpers.h"
#include "test_certs.h"

namespace keplo::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
};

namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.starts_with('/')) s.remove_prefix(1);
  while (true) {
    size_t i = s.find('/');
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s = s.substr(i + 1);
  }
  return out;
}

bool matchPath(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> p = split(pattern);
  std::vector<std::string_view> s = split(path);
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == "**" && i + 1 == p.size()) return true;
    if (i >= s.size()) return false;
    if (p[i] != "{}" && p[i] != s[i]) return false;
  }
  return p.size() == s.size();
}

std::string render(const FakeResponse& r, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(connectors::StatusText(r.status)) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  const bool noBody = r.status < 200 || r.status == 204 || r.status == 304;
  if (!noBody) {
    if (r.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += "Content-Length: " + std::to_string(r.contentLength ? *r.contentLength : int64_t(r.body.size())) + "\r\n";
    }
  }
  out += "\r\n";
  if (noBody || head) return out;
  if (!r.chunked) return out + r.body;
  // Two chunks when the body allows, so the reader meets a real chunk boundary.
  size_t half = r.body.size() / 2;
  for (std::string_view piece : {std::string_view(r.body).substr(0, half), std::string_view(r.body).substr(half)}) {
    if (piece.empty()) continue;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

std::string FakeRequest::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

connectors::url::Values FakeRequest::params() const { return connectors::url::ParseQuery(query()); }

std::vector<std::string> FakeRequest::segments() const {
  std::vector<std::string> out;
  const std::string p = path();  // split gives views into it
  for (std::string_view s : split(p)) out.emplace_back(s);
  return out;
}

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool FakeRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

FakeResponse FakeResponse::Json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

FakeResponse FakeResponse::Status(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}
FakeHttpServer::FakeHttpServer(Options o) : o_(o), impl_(std::make_unique<Impl>()) {}

FakeHttpServer::~FakeHttpServer() {
  Stop();
  if (!tmpDir_.empty()) (void)RemoveAll(tmpDir_);
}

Error FakeHttpServer::Start() {
  if (o_.tls) {
    Result<TestPKI> pki = MakeTestPKI();
    if (!pki) return pki.error();
    Result<std::string> dir = MakeTempDir("keplo-fakeca-");
    if (!dir) return dir.error();
    tmpDir_ = *dir;
    caFile_ = tmpDir_ + "/ca.pem";
    if (Error err = WriteFileAtomic(caFile_, pki->caCertPem, 0600)) return err;
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl_->tls->use_certificate_chain(asio::buffer(pki->leafCertPem), ec);
    if (!ec) impl_->tls->use_private_key(asio::buffer(pki->leafKeyPem), asio::ssl::context::pem, ec);
    if (ec) return Errorf("fake server: tls: %s", ec.message());
  }
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("fake server: listen: %s", ec.message());
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void FakeHttpServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && !acceptor_.joinable() && threads_.empty()) return;
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::string FakeHttpServer::base_url() const {
  return std::string(o_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeHttpServer::localhost_url() const {
  return std::string(o_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::shared_ptr<connectors::HttpTransport> FakeHttpServer::Transport() const {
  connectors::CurlOptions o;
  o.CAFile = caFile_;
  o.Resolve.push_back("localhost:" + std::to_string(port_) + ":127.0.0.1");
  return connectors::NewCurlTransport(std::move(o));
}

void FakeHttpServer::Route(std::string method, std::string path, Handler handler, Predicate when) {
  std::lock_guard lk(mu_);
  routes_.push_back(RouteEntry{std::move(method), std::move(path), std::move(when), std::move(handler), {}});
}

void FakeHttpServer::Script(std::string method, std::string path, std::vector<FakeResponse> answers,
                            Predicate when) {
  std::lock_guard lk(mu_);
  for (RouteEntry& r : routes_) {
    if (r.method == method && r.path == path && !r.when && !when) {
      r.queue.insert(r.queue.end(), answers.begin(), answers.end());
      return;
    }
  }
  routes_.push_back(RouteEntry{std::move(method), std::move(path), std::move(when), nullptr, std::move(answers)});
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lk(mu_);
  log_.clear();
}

int FakeHttpServer::Connections() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

FakeResponse FakeHttpServer::dispatch(const FakeRequest& req) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    const std::string path = req.path();
    auto matches = [&](const RouteEntry& r) {
      return (r.method == "*" || r.method == req.method) && matchPath(r.path, path) && (!r.when || r.when(req));
    };
    // Scripted answers first, so a test can put a fault in front of a
    // tracker fake's catch-all handler.
    for (RouteEntry& r : routes_) {
      if (r.queue.empty() || !matches(r)) continue;
      FakeResponse out = std::move(r.queue.front());
      r.queue.erase(r.queue.begin());
      return out;
    }
    for (RouteEntry& r : routes_) {
      if (!r.handler || !matches(r)) continue;
      handler = r.handler;
      break;
    }
  }
  if (handler) return handler(req);
  return FakeResponse::Json(404, R"({"message":"Not Found"})");
}

bool FakeHttpServer::waitDelay(Duration d) {
  std::unique_lock lk(mu_);
  return !stopCv_.wait_for(lk, d, [&] { return stopping_; });
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(*sock, ec);
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (ec) continue;
    int id = ++accepted_;
    fds_.push_back(sock->native_handle());
    threads_.emplace_back([this, id, sock] { serve(id, sock); });
  }
}

void FakeHttpServer::serve(int id, std::shared_ptr<void> p) {
  auto sock = std::static_pointer_cast<tcp::socket>(p);
  if (impl_->tls) {
    asio::ssl::stream<tcp::socket&> stream(*sock, *impl_->tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) session(stream, id);
  } else {
    session(*sock, id);
  }
  std::lock_guard lk(mu_);
  std::erase(fds_, sock->native_handle());
  boost::system::error_code ec;
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
}

template <class Stream>
void FakeHttpServer::session(Stream& stream, int id) {
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    FakeRequest r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = msg.body();
    r.connection = id;
    {
      std::lock_guard lk(mu_);
      log_.push_back(r);
    }
    FakeResponse resp = dispatch(r);
    if (resp.delay > Duration::zero() && !waitDelay(resp.delay)) return;
    if (resp.closeWithoutAnswer) return;
    std::string out = render(resp, r.method == "HEAD");
    asio::write(stream, asio::buffer(out), ec);
    if (ec) return;
    bool shortBody = resp.contentLength && *resp.contentLength > static_cast<int64_t>(resp.body.size());
    if (resp.closeAfter || shortBody || !msg.keep_alive()) return;
  }
}

void FakeServerTest::SetUp() { ASSERT_TRUE(server_.Start().ok()); }
void FakeServerTest::TearDown() { server_.Stop(); }

}  // namespace keplo::fakes
