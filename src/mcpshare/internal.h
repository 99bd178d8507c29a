// The pool's inner parts, shared by its source files and its tests: JSON-RPC
// messages as ordered raw members, the per-server instance with its message
// routing, and the loopback HTTP bridge.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "mcpshare/mcpshare.h"

namespace keplo::mcpshare {

// A JSON object as its members in order, each value kept as its own bytes,
// so that re-encoding keeps every member that is not changed byte for byte
// (number text and member order included). The last of duplicate names wins.
class RawObject {
 public:
  static Result<RawObject> Parse(std::string_view text);

  // The raw value of a member; nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const;
  void Set(std::string_view name, std::string raw);
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // One line of compact JSON.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // unquoted name, raw value
};

// Small message operations.
std::string errorResponse(std::string_view raw_id, int code, std::string_view message);
std::string resultResponse(std::string_view raw_id, std::string_view raw_result);
bool hasID(const RawObject& msg);
std::string methodOf(const RawObject& msg);
// The id without insignificant white space; the text itself when invalid.
std::string compactID(std::string_view raw_id);
std::string quote(std::string_view text);

inline constexpr int kProgressQueue = 64;
inline constexpr size_t kMaxServerLine = 32u << 20;

// One request waiting for the server's answer. The reply is put only by the
// party that removed the call from the instance's pending map.
struct Call {
  std::string sessionID;
  std::string origID;
  std::string origToken;
  bool stream = false;
  bool internal = false;
  std::string ckey;
  int64_t serverID = 0;

  // Offers a progress notification without waiting; drops it when 64 wait.
  void OfferProgress(std::string msg);
  void PutReply(std::string msg);
  // Waits for the reply or a progress notification, until ctx ends.
  // Returns false when ctx ended first.
  bool WaitEvent(const Context& ctx);
  // Takes one queued progress notification.
  std::optional<std::string> TakeProgress();
  std::optional<std::string> Reply();
  // The descriptor that becomes readable on every reply or progress offer
  // (an eventfd), for a poll() beside a client socket.
  int NotifyFd() const { return efd_; }

  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  void wake();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> progress_;
  std::optional<std::string> reply_;
  int efd_ = -1;
};

enum class State : int { kStopped = 0, kStarting = 1, kUp = 2, kDown = 3 };
std::string_view StateName(State s);

namespace detail {
struct PoolCore;
}
class Bridge;

// One shared server.
class Instance : public std::enable_shared_from_this<Instance> {
 public:
  Instance(std::shared_ptr<detail::PoolCore> p, ServerSpec spec, std::string key);

  // Life cycle.
  Error acquire();
  void release();
  void idleStop();
  bool stopIfIdle(std::string_view reason);
  std::shared_ptr<Event> shutdown();

  // Routing, used by the bridge.
  Result<std::string> initializeFor(const Context& ctx, std::string_view version);
  Result<std::shared_ptr<Call>> forward(const Context& ctx, const std::string& session_id, RawObject msg,
                                        bool accepts_stream);
  void cancel(const std::string& session_id, RawObject msg);
  void drop(const std::shared_ptr<Call>& c);

  State state() const;
  int clients() const;
  const std::string& key() const { return key_; }
  const ServerSpec& spec() const { return spec_; }
  // Pending calls and client keys, for tests.
  std::pair<size_t, size_t> waiting() const;

 private:
  struct Taken {
    std::optional<Proc> proc;
  };
  Taken stopLocked();
  Error launch(uint64_t g);
  void restart();
  void scheduleRestartLocked(bool reset);
  void readLoop(uint64_t g, int fd);
  void handleServerLine(uint64_t g, std::string_view line);
  void serverRequest(uint64_t g, const RawObject& msg, const std::string& method);
  void serverNotification(const RawObject& msg, const std::string& method);
  void serverResponse(RawObject msg);
  void inputEnded(uint64_t g);
  void failPendingLocked(std::string_view reason);
  Error writeLineGen(uint64_t g, const std::string& msg);
  Result<std::string> internalRequest(const Context& ctx, std::string_view method, std::string_view params);
  Error waitReady(const Context& ctx);
  void logf(std::string_view line) const;

  std::shared_ptr<detail::PoolCore> p_;
  const ServerSpec spec_;
  const std::string key_;

  std::mutex startMu_;
  mutable std::mutex mu_;
  State state_ = State::kStopped;
  uint64_t gen_ = 0;
  std::optional<Proc> proc_;
  int stdin_ = -1;
  std::shared_ptr<Event> ready_ = std::make_shared<Event>();
  std::string initResult_;
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<Call>> pending_;
  std::map<std::string, int64_t> byClient_;
  int clients_ = 0;
  std::optional<Timer> idle_;
  std::optional<Timer> restartTimer_;
  Duration backoff_{0};
  SteadyTime startedAt_{};
  bool closed_ = false;
  std::set<uint64_t> endedGens_;  // generations whose output has ended

  std::mutex wmu_;
};

namespace detail {

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  Options opts;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> instances;
  std::set<std::string, std::less<>> unshareable;
  std::shared_ptr<Bridge> bridge;
  bool closed = false;

  void markUnshareable(const std::string& key, const std::string& name, const std::string& method);
  std::shared_ptr<Instance> instance(std::string_view key) const;
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    Logf(opts.Logf, format, args...);
  }
};

}  // namespace detail

// The loopback HTTP face of the pool: POST /mcp/<key> with a bearer token.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static Result<std::shared_ptr<Bridge>> Start(std::weak_ptr<detail::PoolCore> p);
  ~Bridge();

  std::string URL(std::string_view key) const;
  std::string issue(const std::string& key);
  void revoke(const std::string& token);
  // Closes the listener and every open connection at once and waits for the
  // connection threads.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Lower-case hex of n random bytes; a failing random source is fatal.
std::string randomHex(size_t n);

}  // namespace keplo::mcpshare
