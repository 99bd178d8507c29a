// Helpers for the pool's tests: a log collector that tests wait on, a small
// HTTP client on a real socket, and the test server's launch description.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "mcpshare/internal.h"

namespace keplo::mcpshare::testing {

// Collects log lines; Wait blocks until a line containing the text has come
// (count times), with a generous limit so a broken build fails instead of
// hanging.
class LogLines {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  bool Wait(std::string_view text, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return countLocked(text) >= count; });
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  int countLocked(std::string_view text) {
    int n = 0;
    for (auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline ServerSpec TestServer(std::map<std::string, std::string> env = {}) {
  ServerSpec s;
  s.Name = "test";
  s.Command = KEPLO_MCP_TEST_SERVER;
  s.Env = std::move(env);
  return s;
}

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
};

// host:port and path of a bridge URL.
inline std::pair<int, std::string> SplitURL(const std::string& url) {
  // http://127.0.0.1:<port>/mcp/<key>
  size_t colon = url.find(':', 7);
  size_t slash = url.find('/', colon);
  return {std::stoi(url.substr(colon + 1, slash - colon - 1)), url.substr(slash)};
}

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one response from fd; status 0 when the connection ended first.
inline HttpReply ReadReply(int fd) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  HttpReply out;
  std::string buf;
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return out;
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    while (!buf.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return out;
    }
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

// One request on a connection of its own. headers are whole lines without
// the line end.
inline HttpReply Request(int port, std::string_view method, std::string_view path,
                         const std::vector<std::string>& headers, std::string_view body) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = Sprintf("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
  for (const auto& h : headers) req += h + "\r\n";
  req += Sprintf("Content-Length: %d\r\n\r\n", body.size());
  req += body;
  SendAll(fd, req);  // an early answer may stop the sending
  HttpReply r = ReadReply(fd);
  ::close(fd);
  return r;
}

// An MCP client of one acquisition: a token and, after Initialize, a session.
struct Client {
  int port = 0;
  std::string path;
  std::string token;
  std::string session;

  explicit Client(const Acquired& a) : token(a.Token) { std::tie(port, path) = SplitURL(a.URL); }

  std::vector<std::string> Headers(bool sse = false) const {
    std::vector<std::string> h = {"Authorization: Bearer " + token, "Content-Type: application/json"};
    h.push_back(sse ? "Accept: application/json, text/event-stream" : "Accept: application/json");
    if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
    return h;
  }
  HttpReply Post(std::string_view body, bool sse = false) const { return Request(port, "POST", path, Headers(sse), body); }
  HttpReply Initialize(std::string_view version = "2025-06-18") {
    HttpReply r = Post(Sprintf(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"%s"}})",
                               version));
    if (r.status == 200 && !r.header("mcp-session-id").empty()) session = r.header("mcp-session-id");
    return r;
  }
  // A request's result member (raw), or its whole body when it has none.
  std::string Call(std::string_view method, std::string_view params = "{}", std::string_view id = "1") const {
    HttpReply r = Post(Sprintf(R"({"jsonrpc":"2.0","id":%s,"method":"%s","params":%s})", id, method, params));
    Result<RawObject> o = RawObject::Parse(r.body);
    if (o && o->Get("result")) return *o->Get("result");
    return r.body;
  }
};

// Waits until the test server holds n slow calls (each request is a real
// round trip, so this ends as soon as the calls have arrived).
inline bool WaitHeld(const Client& c, int n) {
  for (int i = 0; i < 5000; i++) {
    Result<RawObject> o = RawObject::Parse(c.Call("held", "{}", "\"held\""));
    if (o && o->Get("held") == std::to_string(n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A member of a JSON object text, raw; empty when absent.
inline std::string Member(std::string_view text, std::string_view name) {
  Result<RawObject> o = RawObject::Parse(text);
  if (!o) return {};
  return o->Get(name).value_or("");
}

}  // namespace keplo::mcpshare::testing
