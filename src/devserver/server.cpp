// The development server's network side: Boost.Beast on an io_context of
// kThreads threads, one coroutine per connection on a strand of its own.
#include "devserver/server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/netaddr.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "devserver/callpool.h"
#include "devserver/static.h"
#include "profiling/profiling.h"

namespace keplo::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHeaderTimeout = std::chrono::seconds(10);

Response Plain(unsigned version, http::status status, std::string body) {
  Response res(status, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }
std::string_view QueryOf(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// Every Cookie header of the request, joined by "; ".
std::string Cookies(const Request& req) {
  std::string out;
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    if (!out.empty()) out += "; ";
    out += it->value();
  }
  return out;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context ioc{kThreads};
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(ioc);
  tcp::acceptor acceptor{acceptStrand};
  int port = 0;
  Guard guard;
  ServerOptions opts;
  std::vector<std::thread> threads;

  std::mutex mu;  // guards fds, nextID, shutting
  std::map<uint64_t, int> fds;  // open connections' sockets, for Shutdown
  uint64_t nextID = 0;
  bool shutting = false;

  WaitGroup plain;   // connections not (yet) upgraded to a WebSocket
  WaitGroup all;     // every connection until its socket is closed
  std::unique_ptr<CallPool> calls;  // page calls; made by Start
  std::once_flag stopOnce;
  bool fullLogged = false;  // under mu: the connection cap was logged

  // A connection's registration: its socket is in fds (so Shutdown can end
  // its reads) from accept until the socket is closed; the connection counts
  // in `all` as long.
  class Reg {
   public:
    Reg() = default;
    Reg(std::shared_ptr<Impl> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    Reg(Reg&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
    Reg& operator=(Reg&&) = delete;
    ~Reg() {
      if (id_ == 0) return;
      {
        std::lock_guard lock(s_->mu);
        s_->fds.erase(id_);
      }
      s_->all.Done();
    }
    explicit operator bool() const { return id_ != 0; }

   private:
    std::shared_ptr<Impl> s_;
    uint64_t id_ = 0;
  };

  Reg Register(int fd) {
    std::lock_guard lock(mu);
    if (shutting) return {};
    if (static_cast<int>(fds.size()) >= opts.max_conns) {
      if (!fullLogged && opts.log) Logf(opts.log, "devserver: %d connections open; refusing more", fds.size());
      fullLogged = true;
      return {};
    }
    uint64_t id = ++nextID;
    fds[id] = fd;
    all.Add();
    return Reg(shared_from_this(), id);
  }

  // One WebSocket connection.
  struct WsConn : Peer, std::enable_shared_from_this<WsConn> {
    websocket::stream<beast::tcp_stream> ws;
    Reg reg;  // after ws: unregistered before the socket closes
    const size_t maxQueued;
    LogFunc log;
    // On the strand only:
    std::deque<std::shared_ptr<const std::string>> outq;
    size_t queuedBytes = 0;  // of outq
    bool writing = false;
    bool closing = false;  // close once the queue is written
    bool closed = false;
    bool waitingForRoom = false;  // the read loop waits on `room`
    asio::steady_timer room;      // cancelled when a call ends
    // The lanes of its calls on the pool: one per terminal for its input and
    // sizes (one call at a time, in arrival order; the map on the strand
    // only), one for every other call.
    std::map<std::string, std::shared_ptr<CallPool::Lane>, std::less<>> terminals;
    std::shared_ptr<CallPool::Lane> parallel = std::make_shared<CallPool::Lane>(kConnRunning);
    std::mutex callsMu;  // guards inFlight, ended
    int inFlight = 0;    // calls queued or running
    bool ended = false;  // reading ended: close once no call is left

    WsConn(beast::tcp_stream stream, Reg r, size_t max_queued, LogFunc l)
        : ws(std::move(stream)), reg(std::move(r)), maxQueued(max_queued), log(std::move(l)), room(ws.get_executor()) {}

    void Send(std::shared_ptr<const std::string> text) override {
      asio::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text)] {
        if (self->closed || self->closing) return;
        // A client that stops reading is let go rather than buffered for.
        if (!self->outq.empty() && self->queuedBytes + text->size() > self->maxQueued) {
          if (self->log) {
            Logf(self->log, "devserver: a connection stopped reading (%d bytes waiting); closing it",
                 self->queuedBytes);
          }
          self->closeNow();
          return;
        }
        self->queuedBytes += text->size();
        self->outq.push_back(text);
        if (!self->writing) self->writeNext();
      });
    }

    void writeNext() {
      writing = true;
      ws.text(true);
      ws.async_write(asio::buffer(*outq.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->queuedBytes -= self->outq.front()->size();
        self->outq.pop_front();
        if (ec) {
          self->outq.clear();
          self->queuedBytes = 0;
        }
        if (self->outq.empty()) {
          self->writing = false;
          if (self->closing) self->closeNow();
          return;
        }
        self->writeNext();
      });
    }

    // On the strand: closes when nothing is being written.
    void closeWhenWritten() {
      closing = true;
      if (!writing) closeNow();
    }
    void closeNow() {
      if (closed) return;
      closed = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // On the strand: the lane of a terminal's calls (key: contract::SerialKey).
    // Once there are many, the lanes no call holds any more are dropped (the
    // pool holds a lane while it has a call queued or running).
    std::shared_ptr<CallPool::Lane> TerminalLane(std::string_view key) {
      if (auto it = terminals.find(key); it != terminals.end()) return it->second;
      if (terminals.size() >= kTerminalLanes) std::erase_if(terminals, [](const auto& e) { return e.second.use_count() == 1; });
      return terminals.emplace(std::string(key), std::make_shared<CallPool::Lane>(1)).first->second;
    }

    // Counts a call that is to run; false when the connection has
    // kConnInFlight already (the read loop then waits).
    void CallStarts() {
      std::lock_guard lock(callsMu);
      inFlight++;
    }
    bool Full() {
      std::lock_guard lock(callsMu);
      return inFlight >= kConnInFlight;
    }
    // A call ended: the read loop may go on; the connection closes when its
    // reading ended and this was its last call.
    void CallEnds() {
      bool last = false;
      {
        std::lock_guard lock(callsMu);
        inFlight--;
        last = ended && inFlight == 0;
      }
      asio::post(ws.get_executor(), [self = shared_from_this(), last] {
        if (self->waitingForRoom) self->room.cancel();
        if (last) self->closeWhenWritten();
      });
    }
    // On the strand, when reading ended: closes now when no call is left.
    void ReadingEnded() {
      bool last = false;
      {
        std::lock_guard lock(callsMu);
        ended = true;
        last = inFlight == 0;
      }
      if (last) closeWhenWritten();
    }
  };

  void Count(std::string_view method, SteadyTime start, size_t bytes) {
    if (!profiling::Counting() || method.empty()) return;
    profiling::CountCall(method, std::chrono::steady_clock::now() - start, static_cast<int64_t>(bytes));
  }

  void OnFrame(const std::shared_ptr<WsConn>& conn, std::string_view text) {
    SteadyTime start = std::chrono::steady_clock::now();
    Frame f = ReadFrame(text);
    if (!f.call) {
      Count(f.method, start, f.reply.size());
      if (!f.reply.empty()) conn->Send(std::make_shared<const std::string>(std::move(f.reply)));
      return;
    }
    // One terminal's input and sizes keep their arrival order; a terminal
    // whose program does not read holds up only its own calls.
    const std::shared_ptr<CallPool::Lane> lane =
        f.call->m->serial ? conn->TerminalLane(contract::SerialKey(f.call->params)) : conn->parallel;
    const std::string id = f.call->id;
    conn->CallStarts();
    auto task = [self = shared_from_this(), conn, call = std::move(*f.call), start] {
      std::string reply = RunCall(call, self->opts.call);
      self->Count(call.method, start, reply.size());
      if (!reply.empty()) conn->Send(std::make_shared<const std::string>(std::move(reply)));
      conn->CallEnds();
    };
    if (!calls->Submit(lane, std::move(task))) {
      // No thread to run it: the call's answer says so.
      if (!id.empty()) {
        conn->Send(std::make_shared<const std::string>(
            ErrorReply(id, kMethodError, "unavailable: the call could not be started")));
      }
      conn->CallEnds();
    }
  }

  asio::awaitable<void> ServeWebSocket(beast::tcp_stream stream, Request req, Reg reg) {
    auto conn = std::make_shared<WsConn>(std::move(stream), std::move(reg), opts.max_queued_bytes, opts.log);
    conn->ws.read_message_max(opts.read_message_max);
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await conn->ws.async_accept(req, kTuple);
    plain.Done();  // no longer a plain HTTP request
    if (ec) co_return;
    opts.hub->Add(conn);
    beast::flat_buffer buf;
    while (!conn->closed) {
      // A connection with its fill of calls is read again once one ends.
      while (conn->Full() && !conn->closed) {
        conn->waitingForRoom = true;
        conn->room.expires_at(asio::steady_timer::time_point::max());
        co_await conn->room.async_wait(kTuple);
        conn->waitingForRoom = false;
      }
      if (conn->closed) break;
      auto [rec, n] = co_await conn->ws.async_read(buf, kTuple);
      if (rec) break;
      std::string frame = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      OnFrame(conn, frame);
    }
    opts.hub->Remove(conn.get());
    // The socket closes once the calls still running have ended.
    conn->ReadingEnded();
  }

  Response Static(const Request& req, std::string_view path) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Response res = Plain(req.version(), http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    StaticReply r = ServeStatic(opts.static_dir, path);
    Response res(static_cast<http::status>(r.status), req.version());
    res.set(http::field::content_type, r.type);
    if (!r.location.empty()) res.set(http::field::location, r.location);
    if (r.status >= 400) res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(r.body);
    std::string_view query = QueryOf(req.target());
    if (!QueryValue(query, "t").empty() && guard.tokenOK(query, "")) {
      res.set(http::field::set_cookie, guard.SetCookie());
    }
    return res;
  }

  asio::awaitable<void> Connection(tcp::socket socket) {
    Reg reg = Register(socket.native_handle());
    if (!reg) co_return;
    plain.Add();
    bool upgraded = false;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    while (true) {
      stream.expires_after(kHeaderTimeout);
      http::request_parser<http::string_body> parser;
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec == http::error::header_limit || ec == http::error::body_limit) {
        // Too large to read: answered, then closed (the rest is not read).
        bool header = ec == http::error::header_limit;
        Response res = Plain(11, header ? http::status::request_header_fields_too_large : http::status::payload_too_large,
                             header ? "request header fields too large\n" : "request body too large\n");
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(kHeaderTimeout);
        (void)co_await http::async_write(stream, res, kTuple);
        // What the client still sends is read and dropped for a moment
        // (bounded), so that closing with unread bytes does not reset the
        // answer away before the client has read it.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(std::chrono::seconds(1));
        char sink[16384];
        for (size_t drained = 0; drained < (size_t{4} << 20);) {
          auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
          if (rec) break;
          drained += got;
        }
        break;
      }
      if (ec) break;
      stream.expires_never();
      Request req = parser.release();
      std::string_view target = req.target();
      std::string_view path = PathOf(target);
      Response res;
      if (!guard.hostAllowed(req[http::field::host])) {
        res = Plain(req.version(), http::status::misdirected_request, "forbidden host\n");
      } else if (path == "/rpc") {
        if (!guard.originAllowed(req[http::field::origin])) {
          res = Plain(req.version(), http::status::forbidden, "forbidden origin\n");
        } else if (!guard.tokenOK(QueryOf(target), Cookies(req))) {
          res = Plain(req.version(), http::status::unauthorized, "missing or wrong token\n");
        } else if (!websocket::is_upgrade(req)) {
          res = Plain(req.version(), http::status::bad_request,
                      "websocket: the client is not using the websocket protocol\n");
        } else {
          upgraded = true;
          co_await ServeWebSocket(std::move(stream), std::move(req), std::move(reg));
          co_return;
        }
      } else {
        res = Static(req, path);
      }
      res.keep_alive(req.keep_alive());
      if (req.method() == http::verb::head) {
        size_t size = res.body().size();
        res.body().clear();
        res.content_length(size);
      } else {
        res.prepare_payload();
      }
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) break;
    }
    if (!upgraded) plain.Done();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: try again shortly.
        asio::steady_timer t(acceptStrand, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, Connection(std::move(socket)), Completion());
    }
  }

  // The completion of a coroutine: logs what escaped it.
  std::function<void(std::exception_ptr)> Completion() {
    return [log = opts.log](std::exception_ptr e) {
      if (e) LogPanic(log, e);
    };
  }
};

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr) {
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp) return Fail(Errorf("devserver: --addr: %w", hp.error()));
  if (hp->host != "localhost" && !IsLoopbackIP(hp->host)) {
    return Fail(Errorf("devserver: refusing non-loopback address %q", addr));
  }
  // The host check answers these three names only: any other loopback
  // address would print an address the server then refuses.
  if (hp->host != "localhost" && hp->host != "127.0.0.1" && hp->host != "::1") {
    return Fail(Errorf("devserver: refusing address %q: the server answers only 127.0.0.1, [::1] and localhost", addr));
  }
  unsigned port = 0;
  auto [p, pec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (pec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
    return Fail(Errorf("devserver: --addr: address %s: invalid port", addr));
  }
  // "localhost" listens on the IPv4 loopback address.
  std::string host = hp->host == "localhost" ? "127.0.0.1" : hp->host;
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<uint16_t>(port));
  if (!ec) impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("devserver: listen tcp %s: %s", addr, ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }

std::string Server::host() const {
  beast::error_code ec;
  asio::ip::address a = impl_->acceptor.local_endpoint(ec).address();
  if (ec) return "127.0.0.1";
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

void Server::Start(Guard guard, ServerOptions opts) {
  Impl& s = *impl_;
  s.guard = std::move(guard);
  s.opts = std::move(opts);
  s.calls = std::make_unique<CallPool>(s.opts.call_threads, s.opts.log);
  asio::co_spawn(s.acceptStrand, s.Accept(), s.Completion());
  for (int i = 0; i < kThreads; ++i) s.threads.emplace_back([&s] { s.ioc.run(); });
}

namespace {

// Stops accepting and ends every connection's reads; answers being written
// still go out.
void EndReads(const std::shared_ptr<Server::Impl>& impl) {
  Server::Impl& s = *impl;
  {
    std::lock_guard lock(s.mu);
    s.shutting = true;
    for (const auto& [id, fd] : s.fds) ::shutdown(fd, SHUT_RD);
  }
  if (s.threads.empty()) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return;
  }
  asio::post(s.acceptStrand, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
}

}  // namespace

Error Server::Shutdown(Duration limit) {
  EndReads(impl_);
  if (impl_->threads.empty()) return {};
  if (!impl_->plain.WaitFor(limit)) return Error::New("context deadline exceeded");
  return {};
}

void Server::Stop() {
  std::call_once(impl_->stopOnce, [this] {
    Impl& s = *impl_;
    EndReads(impl_);
    if (!s.threads.empty()) s.all.Wait();
    if (s.calls) s.calls->Stop();
    s.ioc.stop();
    for (std::thread& t : s.threads) t.join();
    s.threads.clear();
  });
}

int Server::Connections() {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->fds.size());
}

int Server::CallThreads() { return impl_->calls ? impl_->calls->Threads() : 0; }

int Server::MostCallsRunning() { return impl_->calls ? impl_->calls->MostRunning() : 0; }

}  // namespace keplo::devserver
