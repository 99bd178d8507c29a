// The one HTTP client of all tracker traffic.
//
// Do sends a Request: reads (GET, or flagged Read) that fail for a passing
// reason (502/503/504, rate limits, a first failure to connect) are tried
// again, at most five times in all, after the server's Retry-After or a
// jittered back-off of 0.5 s x 2^n (at most 8 s); a Retry-After above 30 s
// ends the request at once. Requests flagged ETag use the ETag cache: the
// cached tag goes out as If-None-Match and a 304 comes back as the cached
// 200 answer with NotChanged set. Answers are capped at 8 MiB. Every failure
// is a tracker Error (connectors.h) with the status mapping and failure
// kinds of helpers.h. Download streams one GET to a file under a byte limit.
//
// Redirects follow CheckRedirect (helpers.h) on every exchange; the default
// HTTP client has a 20 s overall time-out. Log lines name the method, host
// and path only, never the query or a header.
//
// The ETag cache keeps at most kETagEntries answers, the least recently used
// leaving first, keyed by the exact URL and a digest of the Authorization
// header, so one connection's entries are never served to another's request.
//
// Thread-safety: one Client serves every connection and call at once, from
// any thread. Its mutex guards the cache only and is held for one look-up or
// store, never during an exchange or a wait. The fields are set before the
// client is shared and not changed after; the Sleep and Jitter functions must
// be safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "connectors/connectors.h"
#include "connectors/header.h"
#include "connectors/http.h"
#include "json/value.h"

namespace keplo::connectors {

struct Request {
  std::string Method;  // empty: GET
  std::string URL;
  connectors::Header Header;
  std::optional<std::string> Body;  // none: no body
  bool Read = false;  // only reads, so it may be repeated
  bool ETag = false;  // use and fill the ETag cache
};

struct Response {
  int Status = 0;
  connectors::Header Header;
  std::string Body;
  bool NotChanged = false;  // served from the ETag cache after a 304
};

// The largest answer Do reads: 8 MiB.
inline constexpr int64_t kMaxAnswer = 8 << 20;
// The most answers the ETag cache keeps.
inline constexpr size_t kETagEntries = 512;
// The overall time-out of the default HTTP client.
inline constexpr Duration kDefaultTimeout = 20 * kSecond;

class Client {
 public:
  using SleepFunc = std::function<keplo::Error(const Context& ctx, Duration d)>;
  using JitterFunc = std::function<double()>;

  std::shared_ptr<const HttpClient> HTTP;  // null: libcurl, 20 s time-out, CheckRedirect
  LogFunc Logf;                            // null: no log
  SleepFunc Sleep;                         // null: the clock's Sleep
  JitterFunc Jitter;                       // null: 0.7 + 0.6 x a uniform number in [0, 1)
  std::string UserAgent;                   // sent when not empty and the caller set none
  std::shared_ptr<const keplo::Clock> Clock;  // null: the real clock (rate-limit times, waits)

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome<Response> Do(const Context& ctx, const Request& req);
  // Do, then, when dest is given, the body read as JSON into it; a body that
  // does not read is "server" "the answer is not the JSON expected".
  Outcome<Response> JSON(const Context& ctx, const Request& req, json::Value* dest);
  // One GET streamed to path (folders made 0700, the file 0600, created or
  // truncated); more than limit bytes is "tooLarge" and leaves no file. No
  // retries, no cache, no 8 MiB cap.
  Outcome<> Download(const Context& ctx, std::string_view url, const Header& header, const std::string& path,
                     int64_t limit);
  // The HTTP client the exchanges use: HTTP with CheckRedirect added when it
  // has no rule, or the default one.
  HttpClient HTTPClient() const;

  // The current time by Clock.
  Time Now() const;

  // Entries in the ETag cache (for tests).
  size_t ETagEntries() const;

 private:
  struct Cached {
    std::string tag;
    std::string body;
    connectors::Header header;
  };
  struct ETagEntry {
    std::shared_ptr<const Cached> answer;
    std::list<std::string>::iterator lru;
  };

  std::shared_ptr<const Cached> lookup(const std::string& key);
  void store(const std::string& key, std::shared_ptr<const Cached> answer);

  Outcome<Response> once(const Context& ctx, const Request& req, const std::string& method,
                         const std::string& tag);
  keplo::Error sleep(const Context& ctx, Duration d) const;
  double jitter() const;

  mutable std::mutex mu_;  // guards etags_ and lru_
  std::map<std::string, ETagEntry, std::less<>> etags_;
  std::list<std::string> lru_;  // keys, most recently used first
};

// The client of a connection: its own, or a fresh default one.
std::shared_ptr<Client> ClientOf(const Conn& conn);

// A tracker write through the connection's client: never repeated, its
// answer's body not read. A body goes as JSON (Go's HTML escaping).
Outcome<> SendJSON(const Context& ctx, const Conn& conn, std::string method, std::string url, Header header,
                   const std::optional<json::Value>& body);

}  // namespace keplo::connectors
