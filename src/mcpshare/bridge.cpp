// The loopback bridge: a small HTTP/1.1 server on 127.0.0.1, one thread per
// connection, requests parsed by Boost.Beast. One JSON-RPC message per POST
// to /mcp/<key>, answered as JSON or, for requests that carry a progress
// token and accept an event stream, as an event stream ending with the
// answer. A client that goes away while its call waits is noticed at once
// (poll for POLLRDHUP beside the call's eventfd) and its call dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <thread>

#include "base/sync.h"
#include "base/syserr.h"
#include "base/text.h"
#include "json/scan.h"
#include "mcpshare/internal.h"

namespace keplo::mcpshare {

namespace http = boost::beast::http;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr size_t kMaxBody = 16u << 20;

std::string_view bridgeReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

bool bridgeSendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One parsed request: its header, and the bytes read past it.
struct BridgeRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  bool keepAlive = true;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  std::weak_ptr<detail::PoolCore> p;
  int lfd = -1;
  uint16_t port = 0;
  std::thread acceptor;

  std::mutex mu;  // tokens and sessions only
  std::map<std::string, std::string> tokens;
  struct SessionInfo {
    std::string token, key;
  };
  std::map<std::string, SessionInfo> sessions;

  std::mutex connMu;  // conns and closed
  std::set<int> conns;
  bool closed = false;
  WaitGroup wg;
  Context ctx;
  CancelFunc cancel;

  void acceptLoop();
  void serveConn(int fd);
  // One request on a connection; false when the connection must close.
  bool serveOne(int fd, std::string& buf);

  // The response helpers.
  bool respond(int fd, const BridgeRequest& r, int status, std::string_view extra_headers, std::string_view body,
               std::string_view content_type);
  bool plain(int fd, const BridgeRequest& r, int status, std::string_view text, std::string_view extra = {}) {
    return respond(fd, r, status, extra, std::string(text) + "\n", "text/plain; charset=utf-8");
  }
  bool writeJSON(int fd, const BridgeRequest& r, std::string_view msg, std::string_view extra = {}) {
    return respond(fd, r, 200, extra, msg, "application/json");
  }

  std::string bearer(const BridgeRequest& r) const;
  std::optional<std::string> tokenKey(const std::string& token);
  // The session id, or the failing status.
  std::pair<std::string, int> session(const BridgeRequest& r, const std::string& token, const std::string& key);
  bool post(int fd, BridgeRequest& r, std::string& buf, http::request_parser<http::string_body>& parser,
            const std::shared_ptr<Instance>& inst, const std::string& token, const std::string& key);
  bool streamReply(int fd, const BridgeRequest& r, const std::shared_ptr<Instance>& inst,
                   const std::shared_ptr<Call>& c);
  // Waits for an event of the call or the client's hang-up; false on hang-up.
  bool waitCall(int fd, const std::shared_ptr<Call>& c);
};

Result<std::shared_ptr<Bridge>> Bridge::Start(std::weak_ptr<detail::PoolCore> p) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SyscallError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("mcpshare: listen: %w", SyscallError("listen", e)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto b = std::shared_ptr<Bridge>(new Bridge());
  b->impl_ = std::make_shared<Impl>();
  Impl& i = *b->impl_;
  i.p = std::move(p);
  i.lfd = fd;
  i.port = ntohs(addr.sin_port);
  std::tie(i.ctx, i.cancel) = WithCancel(Context());
  i.acceptor = std::thread([impl = b->impl_] { impl->acceptLoop(); });
  return b;
}

Bridge::~Bridge() { Close(); }

std::string Bridge::URL(std::string_view key) const {
  return Sprintf("http://127.0.0.1:%d/mcp/%s", impl_->port, key);
}

std::string Bridge::issue(const std::string& key) {
  std::string token = randomHex(32);
  std::lock_guard lock(impl_->mu);
  impl_->tokens[token] = key;
  return token;
}

void Bridge::revoke(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.erase(token);
  std::erase_if(impl_->sessions, [&](const auto& kv) { return kv.second.token == token; });
}

void Bridge::Close() {
  if (!impl_) return;
  Impl& i = *impl_;
  {
    std::lock_guard lock(i.connMu);
    if (i.closed) return;
    i.closed = true;
    ::shutdown(i.lfd, SHUT_RDWR);  // wakes the accept
    for (int fd : i.conns) ::shutdown(fd, SHUT_RDWR);
  }
  i.cancel();
  if (i.acceptor.joinable()) i.acceptor.join();
  ::close(i.lfd);
  i.wg.Wait();
}

void Bridge::Impl::acceptLoop() {
  while (true) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(connMu);
      if (closed) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    {
      std::lock_guard lock(connMu);
      if (closed) {
        ::close(fd);
        return;
      }
      conns.insert(fd);
    }
    wg.Add(1);
    std::thread([self = shared_from_this(), fd] {
      self->serveConn(fd);
      {
        std::lock_guard lock(self->connMu);
        self->conns.erase(fd);
      }
      ::close(fd);
      self->wg.Done();
    }).detach();
  }
}

void Bridge::Impl::serveConn(int fd) {
  std::string buf;
  while (serveOne(fd, buf)) {
  }
  // A lingering close: read what the client still sends (a body that was
  // refused) so that the answer is not lost to a reset.
  ::shutdown(fd, SHUT_WR);
  size_t drained = 0;
  char chunk[64 * 1024];
  while (drained < (64u << 20)) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

bool Bridge::Impl::respond(int fd, const BridgeRequest& r, int status, std::string_view extra_headers,
                           std::string_view body, std::string_view content_type) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", status, bridgeReason(status));
  if (!content_type.empty() && !body.empty()) out += Sprintf("Content-Type: %s\r\n", content_type);
  if (content_type.starts_with("text/plain")) out += "X-Content-Type-Options: nosniff\r\n";
  out += extra_headers;
  out += Sprintf("Content-Length: %d\r\n", body.size());
  if (!r.keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return bridgeSendAll(fd, out) && r.keepAlive;
}

bool Bridge::Impl::serveOne(int fd, std::string& buf) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // checked by post, which alone reads bodies
  parser.header_limit(1 << 20);
  boost::beast::error_code ec;
  // The header, within 10 s of the start of the wait.
  const SteadyTime deadline = std::chrono::steady_clock::now() + kHeaderTimeout;
  while (!parser.is_header_done()) {
    if (!buf.empty()) {
      size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        BridgeRequest bad;
        bad.keepAlive = false;
        plain(fd, bad, 400, "Bad Request");
        return false;
      }
      if (parser.is_header_done()) break;
      if (used > 0) continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[16 * 1024];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }

  const auto& h = parser.get();
  BridgeRequest r;
  r.method = std::string(h.method_string());
  std::string_view target = h.target();
  r.path = std::string(target.substr(0, target.find('?')));
  for (const auto& f : h) {
    std::string name = ToLowerASCII(std::string(f.name_string()));
    if (!r.headers.contains(name)) r.headers[name] = std::string(f.value());
  }
  r.keepAlive = h.keep_alive();
  // The body is read only by a POST that gets that far: any other answer
  // ends the connection unless there is no body at all.
  const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  BridgeRequest rc = r;
  if (has_body) rc.keepAlive = false;

  // 1. the path
  if (!r.path.starts_with("/mcp/")) return plain(fd, rc, 404, "404 page not found");
  const std::string key = r.path.substr(5);
  // 2. the token, for exactly this key
  const std::string token = bearer(r);
  std::optional<std::string> tkey = token.empty() ? std::nullopt : tokenKey(token);
  if (!tkey || *tkey != key) return plain(fd, rc, 401, "unauthorized", "WWW-Authenticate: Bearer\r\n");
  // 3. no browser pages
  if (!r.header("origin").empty()) return plain(fd, rc, 403, "forbidden");
  // 4. the instance
  std::shared_ptr<detail::PoolCore> core = p.lock();
  std::shared_ptr<Instance> inst = core ? core->instance(key) : nullptr;
  if (!inst) return plain(fd, rc, 404, "404 page not found");
  if (r.method == "POST") return post(fd, r, buf, parser, inst, token, key);
  if (r.method == "DELETE") {
    auto [sid, status] = session(r, token, key);
    if (status != 0) return plain(fd, rc, status, bridgeReason(status));
    {
      std::lock_guard lock(mu);
      sessions.erase(sid);
    }
    return respond(fd, rc, 200, {}, {}, {});
  }
  return plain(fd, rc, 405, "this bridge has no event stream", "Allow: POST, DELETE\r\n");
}

bool Bridge::Impl::post(int fd, BridgeRequest& r, std::string& buf, http::request_parser<http::string_body>& parser,
                        const std::shared_ptr<Instance>& inst, const std::string& token, const std::string& key) {
  // 1. the body, at most 16 MiB
  boost::beast::error_code ec;
  if (parser.content_length() && *parser.content_length() > kMaxBody) {
    r.keepAlive = false;
    return plain(fd, r, 400, "bad body");
  }
  parser.body_limit(kMaxBody);
  // A client that waits for leave to send its body (curl does for larger ones).
  if (!parser.is_done() && ToLowerASCII(r.header("expect")) == "100-continue" &&
      !bridgeSendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  while (!parser.is_done()) {
    if (!buf.empty()) {
      size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        r.keepAlive = false;
        return plain(fd, r, 400, "bad body");
      }
      if (parser.is_done()) break;
      if (used > 0) continue;
    }
    char chunk[64 * 1024];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return false;
      break;
    }
    buf.append(chunk, static_cast<size_t>(got));
  }
  const std::string& body = parser.get().body();
  // 2. one message
  std::string_view text = TrimSpace(body);
  if (text.empty() || text.starts_with("[")) return plain(fd, r, 400, "one JSON-RPC message per request");
  // 3. an object
  Result<RawObject> msg = RawObject::Parse(text);
  if (!msg) return plain(fd, r, 400, "not a JSON-RPC message");
  // 4. a client's answer to something: accepted, not passed on
  const std::string method = methodOf(*msg);
  const bool id = hasID(*msg);
  if (method.empty()) return respond(fd, r, 202, {}, {}, {});
  const std::string raw_id = msg->Get("id").value_or("");
  std::shared_ptr<detail::PoolCore> core = p.lock();
  // 5. initialize: a new session for every one
  if (method == "initialize" && id) {
    std::string version;
    if (std::optional<std::string> params = msg->Get("params")) {
      if (Result<RawObject> po = RawObject::Parse(*params)) {
        if (std::optional<std::string> v = po->Get("protocolVersion")) {
          Result<json::Span> s = json::ScanValue(*v);
          if (s && s->kind == json::Kind::kString) version = json::Unquote(s->text).value_or("");
        }
      }
    }
    Result<std::string> result = inst->initializeFor(ctx, version);
    if (!result) return writeJSON(fd, r, errorResponse(raw_id, -32603, "MCP server unavailable"));
    const std::string sid = randomHex(16);
    {
      std::lock_guard lock(mu);
      sessions[sid] = SessionInfo{token, key};
    }
    return writeJSON(fd, r, resultResponse(raw_id, *result), "Mcp-Session-Id: " + sid + "\r\n");
  }
  auto [sid, status] = session(r, token, key);
  if (status != 0) return plain(fd, r, status, bridgeReason(status));
  // 7. notifications
  if (!id) {
    if (method == "notifications/cancelled") {
      inst->cancel(sid, std::move(*msg));
    } else if (method != "notifications/initialized") {
      if (core) core->logf("mcpshare: client notification %s for %s not forwarded", method, key);
    }
    return respond(fd, r, 202, {}, {}, {});
  }
  // 6. a request
  const bool sse = r.header("accept").find("text/event-stream") != std::string::npos;
  Result<std::shared_ptr<Call>> c = inst->forward(ctx, sid, std::move(*msg), sse);
  if (!c) return writeJSON(fd, r, errorResponse(raw_id, -32603, "MCP server unavailable"));
  if ((*c)->stream) return streamReply(fd, r, inst, *c);
  while (!(*c)->Reply()) {
    if (!waitCall(fd, *c)) {
      inst->drop(*c);
      return false;
    }
    while ((*c)->TakeProgress()) {
    }
  }
  return writeJSON(fd, r, *(*c)->Reply());
}

bool Bridge::Impl::streamReply(int fd, const BridgeRequest& r, const std::shared_ptr<Instance>& inst,
                               const std::shared_ptr<Call>& c) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n";
  if (!r.keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!bridgeSendAll(fd, head)) {
    inst->drop(c);
    return false;
  }
  // Each event is one chunk, sent at once.
  auto event = [fd](std::string_view msg) {
    std::string data = "event: message\ndata: ";
    data += msg;
    data += "\n\n";
    return bridgeSendAll(fd, Sprintf("%x\r\n%s\r\n", data.size(), data));
  };
  while (true) {
    if (c->Reply()) break;
    if (std::optional<std::string> prog = c->TakeProgress()) {
      if (!event(*prog)) {
        inst->drop(c);
        return false;
      }
      continue;
    }
    if (!waitCall(fd, c)) {
      inst->drop(c);
      return false;
    }
  }
  while (std::optional<std::string> prog = c->TakeProgress()) {
    if (!event(*prog)) return false;
  }
  if (!event(*c->Reply())) return false;
  return bridgeSendAll(fd, "0\r\n\r\n") && r.keepAlive;
}

bool Bridge::Impl::waitCall(int fd, const std::shared_ptr<Call>& c) {
  while (true) {
    pollfd pfds[2] = {{fd, POLLRDHUP, 0}, {c->NotifyFd(), POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (pfds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
    if (pfds[1].revents & POLLIN) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t got = ::read(c->NotifyFd(), &v, sizeof v);
      return true;
    }
  }
}

std::string Bridge::Impl::bearer(const BridgeRequest& r) const {
  std::string h = r.header("authorization");
  if (h.size() <= 7 || ToLowerASCII(h.substr(0, 7)) != "bearer ") return {};
  return std::string(TrimSpace(std::string_view(h).substr(7)));
}

std::optional<std::string> Bridge::Impl::tokenKey(const std::string& token) {
  std::lock_guard lock(mu);
  auto it = tokens.find(token);
  if (it == tokens.end()) return std::nullopt;
  return it->second;
}

std::pair<std::string, int> Bridge::Impl::session(const BridgeRequest& r, const std::string& token,
                                                  const std::string& key) {
  std::string sid = r.header("mcp-session-id");
  if (sid.empty()) return {{}, 400};
  std::lock_guard lock(mu);
  auto it = sessions.find(sid);
  if (it == sessions.end() || it->second.token != token || it->second.key != key) return {{}, 404};
  return {sid, 0};
}

}  // namespace keplo::mcpshare
