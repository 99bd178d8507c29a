// The GraphQL transport: one POST per attempt, GraphQL errors before the
// HTTP status, bounded retries of reads, and token renewal around it.
#include <cmath>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/helpers.h"
#include "connectors/linear/linear.h"

namespace keplo::connectors::linear {

namespace {

Error linErr(Kind kind, std::string msg, int status = 0) { return Error{kind, status, std::move(msg), Duration{0}}; }

Duration roundMillis(Duration d) {
  int64_t ms = (d.count() + 500'000) / 1'000'000;
  return Duration(ms * 1'000'000);
}

// The client's Sleep hook, else its clock's Sleep (a timer raced against
// the context).
keplo::Error sleepFor(const Context& ctx, const Client& c, Duration d) {
  if (c.Sleep) return c.Sleep(ctx, d);
  std::shared_ptr<const keplo::Clock> clock = c.Clock;
  if (!clock) clock = RealClock::Shared();
  return clock->Sleep(ctx, d);
}

std::vector<GqlError> readErrors(const json::Value& env) {
  std::vector<GqlError> out;
  auto it = env.find("errors");
  if (it == env.end() || !it->is_array()) return out;
  for (const json::Value& e : *it) {
    GqlError g;
    if (!e.is_object()) {
      out.push_back(g);
      continue;
    }
    if (auto m = e.find("message"); m != e.end() && m->is_string()) g.Message = m->get<std::string>();
    if (auto x = e.find("extensions"); x != e.end() && x->is_object()) {
      if (auto c = x->find("code"); c != x->end() && c->is_string()) g.Code = c->get<std::string>();
      if (auto t = x->find("type"); t != x->end() && t->is_string()) g.Type = t->get<std::string>();
    }
    out.push_back(std::move(g));
  }
  return out;
}

// One POST.
std::optional<Error> once(const Context& ctx, const HttpClient& http, const std::string& body, const Client& client,
                          const Conn& conn, json::Value* dest) {
  const std::string endpoint = conn.BaseURL.empty() ? std::string(kGraphQLEndpoint) : conn.BaseURL;
  auto u = url::Parse(endpoint);
  if (!u || u->Host.empty() || (u->Scheme != "https" && u->Scheme != "http")) {
    return linErr(Kind::kInvalid, "bad endpoint");
  }
  HttpRequest req{"POST", endpoint, {}, body};
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Authorization", authorization(conn.Secret));
  if (!client.UserAgent.empty()) req.Header.Set("User-Agent", client.UserAgent);
  BufferSink sink(kMaxAnswer);
  keplo::Error err = http.Do(ctx, req, sink);
  if (err || !sink.got) {
    return linErr(Kind::kOffline, ctx.IsDone() ? "cancelled" : "the host cannot be reached");
  }
  if (sink.tooLarge) return linErr(Kind::kServer, "unreadable answer", sink.status);
  Result<json::Value> env = json::Parse(sink.body);
  const bool decoded = env.has_value() && env->is_object();
  if (decoded) {
    std::vector<GqlError> errs = readErrors(*env);
    if (!errs.empty()) {
      Error e = mapGQL(errs);
      e.Status = sink.status;
      if (e.Kind == Kind::kRateLimited) e.RetryAfter = RetryAfter(sink.header.Get("Retry-After"), client.Now());
      return e;
    }
  }
  if (sink.status < 200 || sink.status > 299) return StatusError(sink.status, sink.header, client.Now());
  const json::Value* data = nullptr;
  if (decoded) {
    auto it = env->find("data");
    if (it != env->end()) data = &*it;
  }
  if (data == nullptr || data->is_null()) {
    return linErr(Kind::kServer, "the answer is not the JSON expected", sink.status);
  }
  if (dest != nullptr) *dest = *data;
  return std::nullopt;
}

}  // namespace

std::string authorization(const Secret& s) { return s.Kind == "apikey" ? s.Token : "Bearer " + s.Token; }

Error mapGQL(const std::vector<GqlError>& errs) {
  for (const GqlError& e : errs) {
    const std::string code = ToUpperASCII(e.Code);
    const std::string type = ToLowerASCII(e.Type);
    const std::string msg = ToLowerASCII(e.Message);
    if (code == "AUTHENTICATION_ERROR" || type.find("authentication") != std::string::npos) {
      return linErr(Kind::kAuth, "the token was refused");
    }
    if (code == "FORBIDDEN" || type.find("forbidden") != std::string::npos) {
      return linErr(Kind::kScope, "the token may not do this");
    }
    if (code == "RATELIMITED" || type.find("ratelimited") != std::string::npos) {
      return linErr(Kind::kRateLimited, "rate limited");
    }
    if (msg.find("not found") != std::string::npos || code == "INPUT_ERROR" ||
        type.find("invalid input") != std::string::npos) {
      return linErr(Kind::kNotFound, "not found");
    }
  }
  return linErr(Kind::kServer, "Linear answered with an error");
}

Outcome<> graphql(const Context& ctx, std::string_view doc, const json::Value* vars, json::Value* dest, bool read,
                  const Conn& conn) {
  json::Value envelope = json::Value::object();
  envelope["query"] = std::string(doc);
  envelope["variables"] = vars != nullptr ? *vars : json::Value(nullptr);
  std::string body = json::Dump(envelope);
  if (body.empty()) return Fail(Kind::kInvalid, "query");
  std::shared_ptr<Client> client = ClientOf(conn);
  const HttpClient http = client->HTTPClient();
  const std::string label =
      where("POST", conn.BaseURL.empty() ? std::string_view(kGraphQLEndpoint) : std::string_view(conn.BaseURL));
  for (int n = 0;; n++) {
    std::optional<Error> err = once(ctx, http, body, *client, conn, dest);
    if (!err) return {};
    const bool passing = err->Kind == Kind::kRateLimited ||
                         (err->Kind == Kind::kServer && err->Status >= 502 && err->Status <= 504) ||
                         (err->Kind == Kind::kOffline && n == 0);
    if (!read || !passing || n >= 4 || err->RetryAfter > 30 * kSecond) {
      keplo::Logf(client->Logf, "connectors: %s: %v", label, *err);
      return Fail(*err);
    }
    Duration wait = err->RetryAfter;
    if (wait <= Duration::zero()) {
      double factor = client->Jitter ? client->Jitter() : 1.0;
      double w = 0.5e9 * std::ldexp(1.0, n) * factor;
      wait = std::min(Duration(static_cast<int64_t>(w)), 8 * kSecond);
    }
    keplo::Logf(client->Logf, "connectors: %s: %s, retry %d in %s", label, KindName(err->Kind), n + 1,
                DurationString(roundMillis(wait)));
    if (sleepFor(ctx, *client, wait) || ctx.IsDone()) return Fail(Kind::kOffline, "cancelled");
  }
}

bool Provider::expiresSoon(const Conn& conn) const {
  if (conn.Secret.Kind != "oauth" || conn.Secret.Expiry.IsZero() || !OAuth) return false;
  return ClientOf(conn)->Now().Add(60 * kSecond) > conn.Secret.Expiry;
}

Outcome<> Provider::run(const Context& ctx, Conn& conn, std::string_view doc, const json::Value* vars,
                        json::Value* dest, bool read) const {
  bool renewed = false;
  if (expiresSoon(conn)) {
    if (Outcome<> r = refresh(ctx, conn); !r) return r;
    renewed = true;
  }
  Outcome<> r = graphql(ctx, doc, vars, dest, read, conn);
  if (r || r.error().Kind != Kind::kAuth || renewed || conn.Secret.Kind != "oauth" || conn.Secret.Refresh.empty() ||
      !OAuth) {
    return r;
  }
  if (Outcome<> rr = refresh(ctx, conn); !rr) return rr;
  return graphql(ctx, doc, vars, dest, read, conn);
}

Outcome<> Provider::refresh(const Context& ctx, Conn& conn) const {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard lk(mu_);
    std::shared_ptr<std::mutex>& slot = locks_[conn.ID];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::lock_guard connLock(*lock);
  if (!conn.ID.empty()) {
    std::optional<Secret> taken;
    {
      std::lock_guard lk(mu_);
      auto it = rotated_.find(conn.ID);
      if (it != rotated_.end() && !it->second.Refresh.empty() && it->second.Refresh != conn.Secret.Refresh &&
          it->second.Expiry > conn.Secret.Expiry) {
        taken = it->second;
      }
    }
    if (taken) {
      conn.Secret = *taken;
      return {};
    }
  }
  if (!OAuth) return Fail(ErrNoClientID());
  Outcome<Secret> fresh = OAuth->Refresh(ctx, conn.Secret);
  if (!fresh) return Fail(fresh.error());
  conn.Secret = *fresh;
  if (!conn.ID.empty()) {
    std::lock_guard lk(mu_);
    rotated_[conn.ID] = *fresh;
  }
  if (conn.OnSecret) conn.OnSecret(*fresh);
  return {};
}

}  // namespace keplo::connectors::linear
