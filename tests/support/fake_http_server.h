// FakeHttpServer: a real HTTP/1.1 server on 127.0.0.1 (Boost.Beast), started
// by a test, that answers from a route table, keeps a log of every request
// and can misbehave on purpose. Tracker fakes (fakes/<tracker>.h) register
// their routes on it; tests point a provider's base URL at base_url().
//
// Routes are matched in the order they were added: method ("*" for any),
// path pattern on the raw path ("{}" is one segment, a final "**" any rest;
// "%2F" inside a segment stays inside it), and an optional predicate on the
// request (query, body, headers). Scripted answers come first: the first
// matching route with a non-empty queue answers with the head of its queue
// (503, 503, then ...), whatever routes were added before it; otherwise the
// first matching route with a handler answers. Nothing matched: 404.
//
// Faults a FakeResponse can ask for: a delay before the headers (cut short
// when the server stops, so a client time-out or cancellation is tested
// without waiting for real time), closing without an answer, a declared
// Content-Length longer than the body, a chunked body without a length,
// raw header lines (folded ones too), and closing after the answer.
//
// The TLS variant makes a throwaway authority and a leaf certificate for
// localhost and 127.0.0.1 at Start; Transport() trusts exactly that
// authority. Transport() also maps "localhost:<port>" to 127.0.0.1, so a
// test reaches the same server under a second origin.
//
// Thread-safety: every method may be called from any thread; handlers run
// on the connection threads (one per connection), one request at a time per
// connection, and must be safe to run side by side.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "connectors/http.h"
#include "connectors/url.h"

namespace keplo::fakes {

struct FakeRequest {
  std::string method;
  std::string target;  // the request target as sent: raw path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, names as written
  std::string body;
  int connection = 0;  // 1 for the first connection the server accepted, ...

  // The target before "?".
  std::string path() const;
  // The target after "?" (empty without one).
  std::string query() const;
  // The query parsed (names sorted).
  connectors::url::Values params() const;
  // The raw path's segments ("/a/b%2Fc" gives "a", "b%2Fc").
  std::vector<std::string> segments() const;
  // The first value of a header, name without regard to case; empty if none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  Duration delay{0};                     // before the headers; the server's Stop cuts it short
  bool closeWithoutAnswer = false;       // close the connection instead of answering
  std::optional<int64_t> contentLength;  // declared length when it should differ from the body
  bool chunked = false;                  // the body in chunks, without a length
  bool closeAfter = false;               // close the connection after this answer

  // A JSON answer (Content-Type application/json).
  static FakeResponse Json(int status, std::string body);
  static FakeResponse Status(int status, std::string body = {});
  FakeResponse& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<FakeResponse(const FakeRequest&)>;
using Predicate = std::function<bool(const FakeRequest&)>;

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options o);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Binds 127.0.0.1:0 and starts accepting on a thread of its own.
  Error Start();
  // Stops accepting, cuts delays short, closes every connection, joins the
  // threads. Safe to call twice.
  void Stop();

  // "http://127.0.0.1:<port>" (https for the TLS variant).
  std::string base_url() const;
  // The same server as "http(s)://localhost:<port>".
  std::string localhost_url() const;
  int port() const { return port_; }
  // The TLS variant's authority certificate (PEM file); empty otherwise.
  const std::string& ca_file() const { return caFile_; }
  // A libcurl transport for this server (the authority trusted, localhost
  // mapped to 127.0.0.1).
  std::shared_ptr<connectors::HttpTransport> Transport() const;

  void Route(std::string method, std::string path, Handler handler, Predicate when = nullptr);
  // Scripted answers for a route (added when missing), used before its handler.
  void Script(std::string method, std::string path, std::vector<FakeResponse> answers, Predicate when = nullptr);

  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  struct RouteEntry {
    std::string method;
    std::string path;
    Predicate when;
    Handler handler;
    std::vector<FakeResponse> queue;
  };

  FakeResponse dispatch(const FakeRequest& req);
  void acceptLoop();
  void serve(int id, std::shared_ptr<void> socket);
  template <class Stream>
  void session(Stream& stream, int id);
  bool waitDelay(Duration d);

  const Options o_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string caFile_;
  std::string tmpDir_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<RouteEntry> routes_;
  std::vector<FakeRequest> log_;
  std::vector<int> fds_;  // open connection sockets
  int accepted_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A GoogleTest fixture with a started plain server in server_.
class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  FakeHttpServer server_;
};

}  // namespace keplo::fakes
