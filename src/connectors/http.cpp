#include "connectors/http.h"

#include <utility>
#include <vector>

#include "connectors/url.h"

namespace keplo::connectors {

const keplo::Error ErrUseLastResponse = keplo::Error::New("net/http: use last response");
const keplo::Error ErrTooManyRedirects = keplo::Error::New("stopped after 10 redirects");

keplo::Error MakeNetError(NetError::What what, std::string type, std::string message) {
  return keplo::Error::WithPayload(std::move(message), NetError{what, std::move(type)});
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Passes the final answer to the caller's sink; for a redirect that is to be
// followed it prepares the next request instead and stops the exchange.
class RedirectSink final : public ResponseSink {
 public:
  enum class State { kPass, kFollow, kFailed };

  RedirectSink(ResponseSink& out, const HttpRequest& req, const std::vector<HttpRequest>& via,
               const RedirectRule& rule)
      : out_(out), req_(req), via_(via), rule_(rule) {}

  bool OnHeaders(int status, const Header& header) override {
    std::string loc = header.Get("Location");
    if (!isRedirect(status) || loc.empty()) return out_.OnHeaders(status, header);
    auto cur = url::Parse(req_.URL);
    keplo::Result<url::URL> target = cur ? cur->ParseRef(loc) : keplo::Result<url::URL>(cur);
    if (!target) {
      err_ = Errorf("failed to parse Location header %q: %v", loc, target.error());
      state_ = State::kFailed;
      return false;
    }
    next_.URL = target->String();
    next_.Header = req_.Header;  // what the previous hop sent, so stripped headers stay stripped
    if (status == 307 || status == 308) {
      next_.Method = req_.Method;
      next_.Body = req_.Body;
    } else {
      next_.Method = req_.Method == "HEAD" ? "HEAD" : "GET";
      next_.Body.reset();
    }
    std::vector<HttpRequest> chain = via_;
    chain.push_back(req_);
    keplo::Error err = rule_ ? rule_(next_, chain) : (chain.size() > 10 ? ErrTooManyRedirects : keplo::Error());
    if (err == ErrUseLastResponse) return out_.OnHeaders(status, header);
    if (err) {
      err_ = err;
      state_ = State::kFailed;
      return false;
    }
    state_ = State::kFollow;
    return false;
  }

  bool OnBody(std::string_view chunk) override { return state_ == State::kPass && out_.OnBody(chunk); }

  State state() const { return state_; }
  const keplo::Error& err() const { return err_; }
  HttpRequest& next() { return next_; }

 private:
  ResponseSink& out_;
  const HttpRequest& req_;
  const std::vector<HttpRequest>& via_;
  const RedirectRule& rule_;
  State state_ = State::kPass;
  keplo::Error err_;
  HttpRequest next_;
};

}  // namespace

keplo::Error HttpClient::Do(const Context& ctx, const HttpRequest& first, ResponseSink& sink) const {
  std::shared_ptr<HttpTransport> t = Transport ? Transport : DefaultTransport();
  Context c = ctx;
  CancelFunc cancel;
  if (Timeout > Duration::zero()) std::tie(c, cancel) = WithTimeout(ctx, Timeout);
  std::vector<HttpRequest> via;
  HttpRequest req = first;
  for (;;) {
    RedirectSink rs(sink, req, via, CheckRedirect);
    keplo::Error err = t->RoundTrip(c, req, rs);
    if (err) {
      if (c.IsDone() && !ctx.IsDone()) {
        cancel();
        return MakeNetError(NetError::What::kTimeout, "timeout",
                            Sprintf("%s %q: the client's time-out (%v) passed", req.Method, req.URL,
                                    DurationString(Timeout)));
      }
      cancel();
      return err;
    }
    if (rs.state() == RedirectSink::State::kFailed) {
      cancel();
      return rs.err();
    }
    if (rs.state() == RedirectSink::State::kPass) {
      cancel();
      return {};
    }
    HttpRequest next = std::move(rs.next());
    via.push_back(std::move(req));
    req = std::move(next);
  }
}

}  // namespace keplo::connectors
