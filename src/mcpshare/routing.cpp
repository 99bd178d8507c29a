// Message routing in one shared server: the reading of its output, the
// mapping of client ids and progress tokens to the instance's own, the
// answers to the server's own requests, and the failing of waiting calls.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/syserr.h"
#include "base/text.h"
#include "json/scan.h"
#include "mcpshare/internal.h"

namespace keplo::mcpshare {

namespace {

constexpr Duration kReadyWait = std::chrono::seconds(60);

bool routingDateForm(std::string_view v) {
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  for (size_t i = 0; i < v.size(); i++) {
    if (i == 4 || i == 7) continue;
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

// The raw value as a text when it is a JSON string.
std::optional<std::string> routingText(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  Result<json::Span> v = json::ScanValue(*raw);
  if (!v || v->kind != json::Kind::kString) return std::nullopt;
  Result<std::string> s = json::Unquote(v->text);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<int64_t> routingInt(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

}  // namespace

void Instance::readLoop(uint64_t g, int fd) {
  std::string buf;
  size_t scanned = 0;
  char chunk[64 * 1024];
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxServerLine) {
        ok = false;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) handleServerLine(g, line);
      start = nl + 1;
      scanned = start;
    }
    if (!ok) break;
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > kMaxServerLine) ok = false;  // a line over the limit, still unfinished
  }
  inputEnded(g);
  ::close(fd);
}

void Instance::handleServerLine(uint64_t g, std::string_view line) {
  Result<RawObject> msg = RawObject::Parse(line);
  if (!msg) {
    p_->logf("mcpshare: server %s (%s) wrote a line that is not JSON; skipped", spec_.Name, key_);
    return;
  }
  const std::string method = methodOf(*msg);
  const bool id = hasID(*msg);
  if (!method.empty() && id) {
    serverRequest(g, *msg, method);
  } else if (!method.empty()) {
    serverNotification(*msg, method);
  } else if (id) {
    serverResponse(std::move(*msg));
  }
}

void Instance::serverRequest(uint64_t g, const RawObject& msg, const std::string& method) {
  const std::string id = *msg.Get("id");
  std::string reply;
  if (method == "ping") {
    reply = resultResponse(id, "{}");
  } else {
    reply = errorResponse(id, -32601, "Keplo bridge does not forward requests from the server to the client");
    p_->markUnshareable(key_, spec_.Name, method);
  }
  // Never make the reading wait for a write.
  std::thread([self = shared_from_this(), g, reply = std::move(reply)] { self->writeLineGen(g, reply); }).detach();
}

void Instance::serverNotification(const RawObject& msg, const std::string& method) {
  if (method != "notifications/progress") {
    p_->logf("mcpshare: server %s (%s) notification %s dropped", spec_.Name, key_, method);
    return;
  }
  std::optional<std::string> params_raw = msg.Get("params");
  if (!params_raw) return;
  Result<RawObject> params = RawObject::Parse(*params_raw);
  if (!params) return;
  std::optional<std::string> token = routingText(params->Get("progressToken"));
  if (!token || !token->starts_with("kpp-")) return;
  std::string_view digits = std::string_view(*token).substr(4);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  std::optional<int64_t> n = routingInt(digits);
  if (!n) return;
  std::shared_ptr<Call> c;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*n);
    if (it == pending_.end() || !it->second->stream || it->second->origToken.empty()) return;
    c = it->second;
  }
  params->Set("progressToken", c->origToken);
  RawObject out = msg;
  out.Set("params", params->Encode());
  c->OfferProgress(out.Encode());
}

void Instance::serverResponse(RawObject msg) {
  std::optional<int64_t> id = routingInt(*msg.Get("id"));
  if (!id) return;
  std::shared_ptr<Call> c;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it != pending_.end()) {
      c = it->second;
      pending_.erase(it);
      if (!c->internal) byClient_.erase(c->ckey);
    }
  }
  if (!c) {
    p_->logf("mcpshare: server %s (%s) response without a waiting request dropped", spec_.Name, key_);
    return;
  }
  if (!c->internal) msg.Set("id", c->origID);
  c->PutReply(msg.Encode());
}

void Instance::failPendingLocked(std::string_view reason) {
  for (auto& [id, c] : pending_) c->PutReply(errorResponse(c->internal ? "" : c->origID, -32603, reason));
  pending_.clear();
  byClient_.clear();
}

Error Instance::writeLineGen(uint64_t g, const std::string& msg) {
  // wmu before mu: the descriptor cannot be closed while this write holds it.
  std::lock_guard w(wmu_);
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (stdin_ < 0 || (g != 0 && g != gen_)) return Errorf("mcpshare: server is not running");
    fd = stdin_;
  }
  std::string line = msg + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {  // pipe writes over PIPE_BUF may be partial
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SyscallError("write", errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> Instance::internalRequest(const Context& ctx, std::string_view method,
                                              std::string_view params) {
  auto c = std::make_shared<Call>();
  c->internal = true;
  {
    std::lock_guard lock(mu_);
    c->serverID = ++nextID_;
    pending_[c->serverID] = c;
  }
  std::string req = Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":%s)", c->serverID, quote(method));
  if (!params.empty()) req += Sprintf(R"(,"params":%s)", params);
  req += "}";
  if (Error err = writeLineGen(0, req)) {
    drop(c);
    return Fail(err);
  }
  while (!c->Reply()) {
    if (!c->WaitEvent(ctx) && !c->Reply()) {
      drop(c);
      return Fail(ctx.Err());
    }
  }
  Result<RawObject> reply = RawObject::Parse(*c->Reply());
  if (!reply) return Fail(Errorf("mcpshare: bad answer to %s: %w", method, reply.error()));
  if (std::optional<std::string> e = reply->Get("error"); e && TrimSpace(*e) != "null") {
    Result<RawObject> body = RawObject::Parse(*e);
    std::optional<std::string> text = body ? routingText(body->Get("message")) : std::nullopt;
    return Fail(Error::New(text ? *text : std::string("mcpshare: error answer")));
  }
  std::optional<std::string> result = reply->Get("result");
  return result ? *result : std::string("null");
}

void Instance::drop(const std::shared_ptr<Call>& c) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(c->serverID);
  if (it != pending_.end() && it->second == c) pending_.erase(it);
  if (!c->internal) {
    auto b = byClient_.find(c->ckey);
    if (b != byClient_.end() && b->second == c->serverID) byClient_.erase(b);
  }
}

Error Instance::waitReady(const Context& ctx) {
  const SteadyTime until = std::chrono::steady_clock::now() + kReadyWait;
  while (true) {
    std::shared_ptr<Event> ready;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kStopped) return Errorf("mcpshare: server is not running");
      if (state_ == State::kUp) return {};
      ready = ready_;
    }
    // Wake on the context's end as well as on readiness.
    auto wake = std::make_shared<Event>();
    ready->OnSet([wake] { wake->Set(); });
    auto reg = ctx.OnCancel([wake] { wake->Set(); });
    if (!wake->WaitUntil(until)) return Errorf("mcpshare: server is not available");
    if (ctx.IsDone()) return ctx.Err();
  }
}

Result<std::string> Instance::initializeFor(const Context& ctx, std::string_view version) {
  if (Error err = waitReady(ctx)) return Fail(err);
  std::string init;
  {
    std::lock_guard lock(mu_);
    init = initResult_;
  }
  Result<RawObject> obj = RawObject::Parse(init);
  if (!obj) return init;
  std::optional<std::string> server = routingText(obj->Get("protocolVersion"));
  const std::string s = server.value_or("");
  if (!version.empty() && version != s && routingDateForm(version) && routingDateForm(s)) {
    p_->logf("mcpshare: server %s (%s) speaks %s, client asked for %s; answering with the client's", spec_.Name,
             key_, s, version);
    obj->Set("protocolVersion", quote(version));
    return obj->Encode();
  }
  return init;
}

Result<std::shared_ptr<Call>> Instance::forward(const Context& ctx, const std::string& session_id, RawObject msg,
                                                bool accepts_stream) {
  if (Error err = waitReady(ctx)) return Fail(err);
  auto c = std::make_shared<Call>();
  c->sessionID = session_id;
  c->origID = msg.Get("id").value_or("");
  c->ckey = session_id + std::string(1, '\0') + compactID(c->origID);
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kUp) return Fail(Errorf("mcpshare: server is not available"));
    c->serverID = ++nextID_;
    pending_[c->serverID] = c;
    byClient_[c->ckey] = c->serverID;
  }
  msg.Set("id", std::to_string(c->serverID));
  if (std::optional<std::string> praw = msg.Get("params")) {
    Result<RawObject> params = RawObject::Parse(*praw);
    if (params) {
      std::optional<std::string> mraw = params->Get("_meta");
      Result<RawObject> meta = mraw ? RawObject::Parse(*mraw) : Result<RawObject>(Fail(Errorf("no _meta")));
      if (meta) {
        std::optional<std::string> token = meta->Get("progressToken");
        if (token && *token != "null") {
          c->origToken = *token;
          c->stream = accepts_stream;
          meta->Set("progressToken", quote("kpp-" + std::to_string(c->serverID)));
          params->Set("_meta", meta->Encode());
          msg.Set("params", params->Encode());
        }
      }
    }
  }
  if (Error err = writeLineGen(0, msg.Encode())) {
    drop(c);
    return Fail(err);
  }
  return c;
}

void Instance::cancel(const std::string& session_id, RawObject msg) {
  std::optional<std::string> praw = msg.Get("params");
  if (!praw) return;
  Result<RawObject> params = RawObject::Parse(*praw);
  if (!params) return;
  std::optional<std::string> rid = params->Get("requestId");
  const std::string ckey = session_id + std::string(1, '\0') + compactID(rid.value_or(""));
  int64_t server_id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = byClient_.find(ckey);
    if (it == byClient_.end()) return;
    server_id = it->second;
  }
  params->Set("requestId", std::to_string(server_id));
  msg.Set("params", params->Encode());
  writeLineGen(0, msg.Encode());
}

}  // namespace keplo::mcpshare
