// JSON-RPC messages as ordered raw members, the one-shot Event, the waiting
// Call, the sharing key and random hex.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/text.h"
#include "json/scan.h"
#include "json/writer.h"
#include "mcpshare/internal.h"

namespace keplo::mcpshare {

Result<RawObject> RawObject::Parse(std::string_view text) {
  Result<json::Span> v = json::ScanValue(text);
  if (!v) return Fail(v.error());
  if (v->kind != json::Kind::kObject || !json::OnlySpace(text.substr(v->end))) {
    return Fail(Errorf("mcpshare: not a JSON object"));
  }
  Result<std::vector<json::Member>> members = json::Members(text);
  if (!members) return Fail(members.error());
  RawObject out;
  for (const json::Member& m : *members) {
    Result<std::string> name = json::Unquote(m.key.text);
    if (!name) return Fail(name.error());
    out.Set(*name, std::string(m.value.text));
  }
  return out;
}

std::optional<std::string> RawObject::Get(std::string_view name) const {
  for (const auto& [k, v] : members_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

void RawObject::Set(std::string_view name, std::string raw) {
  for (auto& [k, v] : members_) {
    if (k == name) {
      v = std::move(raw);
      return;
    }
  }
  members_.emplace_back(std::string(name), std::move(raw));
}

std::string RawObject::Encode() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); i++) {
    if (i > 0) out += ',';
    out += json::QuoteString(members_[i].first);
    out += ':';
    // Values read from a pretty-printed message may hold line ends; every
    // message goes out on one line.
    Result<std::string> c = json::Compact(members_[i].second);
    out += c ? *c : members_[i].second;
  }
  out += '}';
  return out;
}

std::string errorResponse(std::string_view raw_id, int code, std::string_view message) {
  return Sprintf(R"({"jsonrpc":"2.0","id":%s,"error":{"code":%d,"message":%s}})",
                 raw_id.empty() ? std::string_view("null") : raw_id, code, quote(message));
}

std::string resultResponse(std::string_view raw_id, std::string_view raw_result) {
  return Sprintf(R"({"jsonrpc":"2.0","id":%s,"result":%s})", raw_id.empty() ? std::string_view("null") : raw_id,
                 raw_result);
}

bool hasID(const RawObject& msg) {
  std::optional<std::string> id = msg.Get("id");
  if (!id) return false;
  std::string_view t = TrimSpace(*id);
  return !t.empty() && t != "null";
}

std::string methodOf(const RawObject& msg) {
  std::optional<std::string> m = msg.Get("method");
  if (!m) return {};
  Result<json::Span> v = json::ScanValue(*m);
  if (!v || v->kind != json::Kind::kString) return {};
  Result<std::string> s = json::Unquote(v->text);
  return s ? *s : std::string();
}

std::string compactID(std::string_view raw_id) {
  Result<std::string> c = json::Compact(raw_id);
  return c ? *c : std::string(raw_id);
}

std::string quote(std::string_view text) { return json::QuoteString(text); }

std::string Key(const ServerSpec& spec) {
  std::string text;
  auto field = [&text](std::string_view s) { text += Sprintf("%d:%s;", s.size(), s); };
  field(spec.Command);
  text += Sprintf("args%d;", spec.Args.size());
  for (const std::string& a : spec.Args) field(a);
  text += Sprintf("env%d;", spec.Env.size());
  for (const auto& [k, v] : spec.Env) {  // std::map: ascending byte order
    field(k);
    field(v);
  }
  field(spec.Cwd);
  return Sha256Hex(text).substr(0, 16);
}

std::string randomHex(size_t n) {
  Result<std::string> bytes = RandomBytes(n);
  if (!bytes) {
    std::fprintf(stderr, "mcpshare: no randomness: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : *bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string_view StateName(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kStarting:
      return "starting";
    case State::kUp:
      return "up";
    default:
      return "down";
  }
}

void Event::Set() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    run.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

bool Event::WaitUntil(SteadyTime until) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return set_; });
}

void Event::OnSet(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      watchers_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Call::Call() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Call::~Call() {
  if (efd_ >= 0) ::close(efd_);
}

void Call::wake() {
  cv_.notify_all();
  if (efd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd_, &one, sizeof one);
  }
}

void Call::OfferProgress(std::string msg) {
  {
    std::lock_guard lock(mu_);
    if (progress_.size() >= static_cast<size_t>(kProgressQueue)) return;
    progress_.push_back(std::move(msg));
  }
  wake();
}

void Call::PutReply(std::string msg) {
  {
    std::lock_guard lock(mu_);
    if (reply_) return;
    reply_ = std::move(msg);
  }
  wake();
}

bool Call::WaitEvent(const Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reply_ || !progress_.empty() || ctx.IsDone(); });
  return reply_ || !progress_.empty();
}

std::optional<std::string> Call::TakeProgress() {
  std::lock_guard lock(mu_);
  if (progress_.empty()) return std::nullopt;
  std::string m = std::move(progress_.front());
  progress_.pop_front();
  return m;
}

std::optional<std::string> Call::Reply() {
  std::lock_guard lock(mu_);
  return reply_;
}

}  // namespace keplo::mcpshare
