// The HTTP layer under the tracker client: one exchange (HttpTransport), and
// the client that runs the redirect chain over it (HttpClient, Go's
// http.Client: a transport, a redirect rule and an overall time-out).
//
// A transport sends one request and hands the answer to a ResponseSink as it
// arrives: the status and headers once, then the body in pieces. Either call
// may stop the exchange; the transport then ends it and reports success, so
// a body cap or a refused download costs no more than what was read. A
// failure below HTTP is a keplo::Error carrying a NetError payload
// (As<NetError>) that says what failed.
//
// The default transport is libcurl's (connectors/curl.h); tests use a real
// loopback server or a scripted transport.
//
// Thread-safety: a transport and an HttpClient serve any number of exchanges
// at once from any threads. A sink is used by one exchange on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "connectors/header.h"

namespace keplo::connectors {

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;  // sent as written
  connectors::Header Header;
  std::optional<std::string> Body;  // none: no body is sent
};

// Receives one answer.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The status and headers of the final answer (informational 1xx answers
  // are not shown). False stops the exchange before the body.
  virtual bool OnHeaders(int status, const Header& header) = 0;
  // The next piece of the body. False stops the exchange.
  virtual bool OnBody(std::string_view chunk) = 0;
};

// Collects one answer: status, headers and the body up to cap bytes; a
// longer body stops the exchange and sets tooLarge.
class BufferSink final : public ResponseSink {
 public:
  explicit BufferSink(int64_t cap) : cap_(cap) {}

  bool OnHeaders(int status, const Header& header) override {
    got = true;
    this->status = status;
    this->header = header;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    if (static_cast<int64_t>(body.size() + chunk.size()) > cap_) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  }

  bool got = false;  // an answer arrived
  bool tooLarge = false;
  int status = 0;
  Header header;
  std::string body;

 private:
  const int64_t cap_;
};

// What failed below HTTP.
struct NetError {
  enum class What {
    kResolve,   // the host name does not resolve
    kNetwork,   // connect, read or write failed
    kTimeout,   // the exchange ran out of time
    kCanceled,  // the caller's context ended
    kBadURL,    // the URL was refused before sending
    kOther,     // anything else (TLS, protocol, ...)
  };
  What what = What::kOther;
  std::string type;  // a short name of the failure for "network error (%s)"
};

// A keplo::Error with a NetError payload.
keplo::Error MakeNetError(NetError::What what, std::string type, std::string message);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One exchange without following redirects. Success means the answer was
  // handed to the sink (perhaps stopped by it); an error carries a NetError.
  virtual keplo::Error RoundTrip(const Context& ctx, const HttpRequest& req, ResponseSink& sink) = 0;
};

// The redirect rule: given the next request (which it may change) and the
// requests made so far, the first one first. Empty: follow; ErrUseLastResponse:
// the redirecting answer is the result; any other error ends the exchange.
using RedirectRule = std::function<keplo::Error(HttpRequest& next, std::span<const HttpRequest> via)>;

// Returned by a redirect rule to stop following and return the 3xx answer.
extern const keplo::Error ErrUseLastResponse;  // "net/http: use last response"
// A redirect chain that went on too long (the rule without one of its own).
extern const keplo::Error ErrTooManyRedirects;  // "stopped after 10 redirects"

// Go's http.Client.
struct HttpClient {
  std::shared_ptr<HttpTransport> Transport;  // null: the default libcurl transport
  RedirectRule CheckRedirect;                // null: follow up to 10 redirects
  Duration Timeout{0};                       // the whole exchange, body included; 0: none

  // Sends req, following redirects by the rule: 301, 302 and 303 continue
  // as GET (HEAD stays HEAD) without a body, 307 and 308 keep method and
  // body. Each next request starts from the headers of the one before it, so
  // a header the rule removed stays removed for the rest of the chain. Only
  // the final answer reaches the sink. A failure is a keplo::Error; a time-out
  // of this client is a NetError kTimeout.
  keplo::Error Do(const Context& ctx, const HttpRequest& req, ResponseSink& sink) const;
};

// The process's libcurl transport (made on first use).
std::shared_ptr<HttpTransport> DefaultTransport();

}  // namespace keplo::connectors
