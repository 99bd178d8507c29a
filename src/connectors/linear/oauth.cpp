// The browser sign-in with PKCE and the token endpoint.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/linear/linear.h"

namespace keplo::connectors::linear {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kOAuthTuple = asio::as_tuple(asio::use_awaitable);
constexpr Duration kSignInLimit = 300 * kSecond;

Error oauthErr(Kind kind, std::string msg, int status = 0) {
  return Error{kind, status, std::move(msg), Duration{0}};
}

// Go's html.EscapeString.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Compares without an early exit.
bool sameState(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

struct Callback {
  std::string code;
  std::string err;
};

// The one-slot hand-over from the listener to the waiting sign-in.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Callback> slot;
  bool ended = false;  // the wait's context ended

  // Never blocks; a callback offered while one waits is dropped.
  void offer(Callback c) {
    std::lock_guard lk(mu);
    if (slot) return;
    slot = std::move(c);
    cv.notify_all();
  }
};

// The loopback listener: one io_context thread, "/callback" only, 10 s to
// read a request's headers.
class CallbackListener {
 public:
  CallbackListener(const std::string& state, Mailbox& box) : state_(state), box_(box) {}
  ~CallbackListener() { shutdown(); }

  bool listen(int port) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  }

  void start() {
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Stops accepting, waits at most 1 s for open requests, then ends the
  // thread. Safe to call twice.
  void shutdown() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    {
      std::unique_lock lk(mu_);
      idle_.wait_for(lk, std::chrono::seconds(1), [this] { return open_ == 0; });
    }
    ioc_.stop();
    thread_.join();
  }

 private:
  using Req = bhttp::request<bhttp::string_body>;
  using Res = bhttp::response<bhttp::string_body>;

  Res handle(const Req& req) {
    std::string_view target = req.target();
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    Res res;
    res.version(req.version());
    if (path != "/callback") {
      res.result(bhttp::status::not_found);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "404 page not found\n";
      return res;
    }
    url::Values query = url::ParseQuery(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    if (!query.Has("state") || !sameState(query.Get("state"), state_)) {
      res.result(bhttp::status::bad_request);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.body() = "This sign-in link is not the one Keplo started.\n";
      return res;
    }
    Callback cb{query.Get("code"), query.Get("error")};
    const std::string_view msg = !cb.code.empty()
                                     ? "Signed in to Linear. You can close this tab and return to Keplo."
                                     : "Linear did not sign you in. You can close this tab and return to Keplo.";
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.body() = "<!doctype html><meta charset=utf-8><title>Keplo</title><p>" + escapeHTML(msg) + "</p>";
    box_.offer(std::move(cb));
    return res;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    stream.expires_after(std::chrono::seconds(10));
    Req req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kOAuthTuple);
    if (!ec) {
      {
        std::lock_guard lk(mu_);
        open_++;
      }
      stream.expires_after(std::chrono::seconds(10));
      Res res = handle(req);
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, kOAuthTuple);
      {
        std::lock_guard lk(mu_);
        open_--;
      }
      idle_.notify_all();
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kOAuthTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }

  const std::string& state_;
  Mailbox& box_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  int open_ = 0;  // requests being answered
};

}  // namespace

const Error& ErrNoClientID() {
  static const Error e{Kind::kUnsupported, 0,
                       "Sign in with Linear is not set up in this build \xE2\x80\x94 use a personal API key",
                       Duration{0}};
  return e;
}

std::string Challenge(std::string_view verifier) {
  Sha256Digest d = Sha256(verifier);
  return Base64Encode(std::span<const uint8_t>(d.data(), d.size()), Base64::kRawURL);
}

keplo::Result<std::string> randomString(size_t n) {
  Result<std::string> b = RandomBytes(n);
  if (!b) return std::unexpected(b.error());
  return Base64Encode(*b, Base64::kRawURL);
}

std::string OAuth::RedirectURI() const { return Sprintf("http://127.0.0.1:%d/callback", port()); }

std::string OAuth::authURL() const { return AuthURL.empty() ? std::string(kAuthURL) : AuthURL; }

Outcome<Secret> OAuth::token(const Context& ctx, const url::Values& form) const {
  std::shared_ptr<Client> client = HTTP ? HTTP : std::make_shared<Client>();
  Request req;
  req.Method = "POST";
  req.URL = TokenURL.empty() ? std::string(kTokenURL) : TokenURL;
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Accept", "application/json");
  req.Body = form.Encode();
  Outcome<Response> r = client->Do(ctx, req);
  if (!r) {
    if (r.error().Status == 400 || r.error().Status == 401) {
      return Fail(oauthErr(Kind::kAuth, "Linear refused the sign-in; sign in again"));
    }
    return Fail(r.error());
  }
  Result<json::Value> body = json::Parse(r->Body);
  Answer a;
  Secret s;
  s.Kind = "oauth";
  int64_t expiresIn = 0;
  if (body && body->is_object()) {
    s.Token = a.Str(*body, "access_token");
    s.Refresh = a.Str(*body, "refresh_token");
    expiresIn = a.Int(*body, "expires_in");
  }
  if (!body || !body->is_object() || !a.ok() || s.Token.empty()) {
    return Fail(oauthErr(Kind::kServer, "the answer has no token", r->Status));
  }
  if (expiresIn > 0) s.Expiry = client->Now().Add(expiresIn * kSecond);
  return s;
}

Outcome<Secret> OAuth::Refresh(const Context& ctx, const Secret& secret) const {
  if (TrimSpace(ClientID).empty()) return Fail(ErrNoClientID());
  if (secret.Refresh.empty()) return Fail(oauthErr(Kind::kAuth, "no refresh token; sign in again"));
  url::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", secret.Refresh);
  form.Set("client_id", ClientID);
  return token(ctx, form);
}

Outcome<Secret> OAuth::Login(const Context& ctx, const OpenFunc& open) const {
  if (TrimSpace(ClientID).empty()) return Fail(ErrNoClientID());
  Result<std::string> verifier = randomString(48);
  Result<std::string> state = verifier ? randomString(24) : Result<std::string>(std::unexpected(verifier.error()));
  if (!verifier || !state) return Fail(oauthErr(Kind::kInvalid, "no randomness"));

  Mailbox box;
  CallbackListener listener(*state, box);
  if (!listener.listen(port())) {
    return Fail(oauthErr(Kind::kUnsupported, Sprintf("port %d is in use; close the app that uses it and try again",
                                                     port())));
  }
  listener.start();  // the destructor shuts it down on every way out

  url::Values q;
  q.Set("client_id", ClientID);
  q.Set("redirect_uri", RedirectURI());
  q.Set("response_type", "code");
  q.Set("scope", Scopes.empty() ? std::string("read") : joinScopes(Scopes));
  q.Set("state", *state);
  q.Set("code_challenge", Challenge(*verifier));
  q.Set("code_challenge_method", "S256");
  q.Set("prompt", "consent");
  if (open(authURL() + "?" + q.Encode())) {
    return Fail(oauthErr(Kind::kUnsupported, "the browser could not be opened"));
  }

  auto [wctx, cancel] = WithTimeout(ctx, kSignInLimit);
  std::optional<Callback> got;
  {
    CancelRegistration reg = wctx.OnCancel([&box] {
      std::lock_guard lk(box.mu);
      box.ended = true;
      box.cv.notify_all();
    });
    std::unique_lock lk(box.mu);
    box.cv.wait(lk, [&box] { return box.slot.has_value() || box.ended; });
    got = box.slot;
  }
  if (!got) {
    cancel();
    return Fail(oauthErr(Kind::kAuth, "the sign-in timed out"));
  }
  if (got->code.empty()) {
    cancel();
    return Fail(oauthErr(Kind::kAuth, got->err == "access_denied" ? "you declined" : "Linear did not sign you in"));
  }
  url::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", got->code);
  form.Set("redirect_uri", RedirectURI());
  form.Set("client_id", ClientID);
  form.Set("code_verifier", *verifier);
  Outcome<Secret> s = token(wctx, form);
  cancel();
  return s;
}

}  // namespace keplo::connectors::linear
