#include "connectors/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "connectors/helpers.h"
#include "connectors/url.h"

namespace keplo::connectors {

namespace {

// Streams a download into its file.
class FileSink final : public ResponseSink {
 public:
  enum class Fault { kNone, kStatus, kDeclaredTooLarge, kFolder, kOpen, kTooLarge, kWrite };

  FileSink(const std::string& path, int64_t limit) : path_(path), limit_(limit) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool OnHeaders(int status, const Header& header) override {
    this->status = status;
    this->header = header;
    if (status < 200 || status > 299) return stop(Fault::kStatus);
    std::string te = ToLowerASCII(header.Get("Transfer-Encoding"));
    const std::string cl_text = header.Get("Content-Length");  // the view below points into it
    std::string_view cl = TrimSpace(cl_text);
    if (te.find("chunked") == std::string::npos && !cl.empty()) {
      int64_t n = 0;
      bool digits = std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits && cl.size() < 19) n = std::stoll(std::string(cl));
      if (!digits || cl.size() >= 19 || n > limit_) return stop(Fault::kDeclaredTooLarge);
    }
    if (!MkdirAll(path::Dir(path_), 0700)) return stop(Fault::kFolder);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return stop(Fault::kOpen);
    opened = true;
    return true;
  }

  bool OnBody(std::string_view chunk) override {
    if (written_ + static_cast<int64_t>(chunk.size()) > limit_) return stop(Fault::kTooLarge);
    if (WriteAll(fd_, chunk)) return stop(Fault::kWrite);
    written_ += static_cast<int64_t>(chunk.size());
    return true;
  }

  // Closes the file; false when closing failed.
  bool close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }
  // Closes and removes the file, if it was made.
  void discard() {
    close();
    if (opened) ::unlink(path_.c_str());
    opened = false;
  }

  Fault fault = Fault::kNone;
  bool opened = false;
  int status = 0;
  Header header;

 private:
  bool stop(Fault f) {
    fault = f;
    return false;
  }

  const std::string& path_;
  const int64_t limit_;
  int fd_ = -1;
  int64_t written_ = 0;
};

Duration roundToMillis(Duration d) {
  int64_t ms = (d.count() + (d.count() >= 0 ? 500'000 : -500'000)) / 1'000'000;
  return Duration(ms * 1'000'000);
}

// The cache key: the exact URL, and a digest of the credential it was
// fetched with.
std::string cacheKey(const Request& req) {
  std::string key = req.URL;
  std::string auth = req.Header.Get("Authorization");
  if (!auth.empty()) {
    Sha256Digest d = Sha256(auth);
    key += '\n';
    key += HexEncode(std::span<const uint8_t>(d.data(), 16));
  }
  return key;
}

}  // namespace

std::shared_ptr<Client> ClientOf(const Conn& conn) { return conn.HTTP ? conn.HTTP : std::make_shared<Client>(); }

Outcome<> SendJSON(const Context& ctx, const Conn& conn, std::string method, std::string url, Header header,
                   const std::optional<json::Value>& body) {
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Header = std::move(header);
  if (body) {
    req.Body = json::Dump(*body, {json::Escape::kGoHTML});
    req.Header.Set("Content-Type", "application/json");
  }
  Outcome<Response> r = ClientOf(conn)->Do(ctx, req);
  if (!r) return Fail(r.error());
  return {};
}

HttpClient Client::HTTPClient() const {
  if (HTTP) {
    HttpClient c = *HTTP;
    if (!c.CheckRedirect) c.CheckRedirect = connectors::CheckRedirect;
    return c;
  }
  return HttpClient{DefaultTransport(), connectors::CheckRedirect, kDefaultTimeout};
}

Time Client::Now() const { return Clock ? Clock->Now() : RealClock::Shared()->Now(); }

keplo::Error Client::sleep(const Context& ctx, Duration d) const {
  if (Sleep) return Sleep(ctx, d);
  return (Clock ? Clock : std::static_pointer_cast<const keplo::Clock>(RealClock::Shared()))->Sleep(ctx, d);
}

double Client::jitter() const {
  if (Jitter) return Jitter();
  thread_local std::mt19937_64 gen{std::random_device{}()};
  double u = static_cast<double>(gen() >> 11) * 0x1.0p-53;
  return 0.7 + 0.6 * u;
}

std::shared_ptr<const Client::Cached> Client::lookup(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = etags_.find(key);
  if (it == etags_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.answer;
}

void Client::store(const std::string& key, std::shared_ptr<const Cached> answer) {
  std::lock_guard lk(mu_);
  auto it = etags_.find(key);
  if (it != etags_.end()) {
    it->second.answer = std::move(answer);
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return;
  }
  lru_.push_front(key);
  etags_.emplace(key, ETagEntry{std::move(answer), lru_.begin()});
  while (etags_.size() > kETagEntries) {
    etags_.erase(lru_.back());
    lru_.pop_back();
  }
}

size_t Client::ETagEntries() const {
  std::lock_guard lk(mu_);
  return etags_.size();
}

Outcome<Response> Client::once(const Context& ctx, const Request& req, const std::string& method,
                               const std::string& tag) {
  if (!url::Parse(req.URL)) return Fail(Kind::kInvalid, "bad request URL");
  HttpRequest hr{method, req.URL, req.Header, req.Body};
  if (!UserAgent.empty() && !hr.Header.Has("User-Agent")) hr.Header.Set("User-Agent", UserAgent);
  if (!tag.empty()) hr.Header.Set("If-None-Match", tag);
  BufferSink sink(kMaxAnswer);
  keplo::Error err = HTTPClient().Do(ctx, hr, sink);
  if (err) return Fail(transportError(ctx, err));
  if (sink.tooLarge) return Fail(Kind::kServer, "answer too large", sink.status);
  if (!sink.got) return Fail(transportError(ctx, keplo::Error::New("no answer")));
  if (sink.status == 304 || (sink.status >= 200 && sink.status <= 299)) {
    return Response{sink.status, std::move(sink.header), std::move(sink.body), false};
  }
  return Fail(StatusError(sink.status, sink.header, Now()));
}

Outcome<Response> Client::Do(const Context& ctx, const Request& req) {
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  const bool read = req.Read || method == "GET";
  std::string key;
  std::shared_ptr<const Cached> cached;
  if (req.ETag) {
    key = cacheKey(req);
    cached = lookup(key);
  }
  const std::string label = where(method, req.URL);
  for (int n = 0;; n++) {
    Outcome<Response> r = once(ctx, req, method, cached ? cached->tag : std::string());
    if (r) {
      if (r->Status == 304 && cached && !cached->tag.empty()) {
        return Response{200, cached->header, cached->body, true};
      }
      if (req.ETag) {
        if (std::string tag = r->Header.Get("ETag"); !tag.empty()) {
          store(key, std::make_shared<const Cached>(Cached{tag, r->Body, r->Header}));
        }
      }
      return r;
    }
    const Error& err = r.error();
    const bool passing = (err.Kind == Kind::kServer && err.Status >= 502 && err.Status <= 504) ||
                         err.Kind == Kind::kRateLimited || (err.Kind == Kind::kOffline && n == 0);
    if (!read || n >= 4 || !passing || ctx.IsDone()) {
      keplo::Logf(Logf, "connectors: %s: %v", label, err);
      return r;
    }
    Duration wait;
    if (err.RetryAfter > Duration::zero()) {
      if (err.RetryAfter > 30 * kSecond) {
        keplo::Logf(Logf, "connectors: %s: rate limited for %s", label, DurationString(err.RetryAfter));
        return r;
      }
      wait = err.RetryAfter;
    } else {
      double w = 0.5e9 * std::ldexp(1.0, n) * jitter();
      wait = std::min(Duration(static_cast<int64_t>(w)), 8 * kSecond);
    }
    keplo::Logf(Logf, "connectors: %s: %s, retry %d in %s", label, KindName(err.Kind), n + 1,
                DurationString(roundToMillis(wait)));
    if (sleep(ctx, wait)) return Fail(Kind::kOffline, "cancelled");
  }
}

Outcome<Response> Client::JSON(const Context& ctx, const Request& req, json::Value* dest) {
  Outcome<Response> r = Do(ctx, req);
  if (!r || dest == nullptr) return r;
  Result<json::Value> v = json::Parse(r->Body);
  if (!v) return Fail(Kind::kServer, "the answer is not the JSON expected", r->Status);
  *dest = std::move(*v);
  return r;
}

Outcome<> Client::Download(const Context& ctx, std::string_view rawURL, const Header& header, const std::string& path,
                           int64_t limit) {
  if (!url::Parse(rawURL)) return Fail(Kind::kInvalid, "bad attachment URL");
  HttpRequest hr{"GET", std::string(rawURL), header, std::nullopt};
  if (!UserAgent.empty()) hr.Header.Set("User-Agent", UserAgent);
  const std::string label = where("GET", rawURL);
  FileSink sink(path, limit);
  keplo::Error err = HTTPClient().Do(ctx, hr, sink);
  if (err) {
    sink.discard();
    Error e = transportError(ctx, err);
    keplo::Logf(Logf, "connectors: %s: %v", label, e);
    return Fail(e);
  }
  switch (sink.fault) {
    case FileSink::Fault::kStatus: {
      Error e = StatusError(sink.status, sink.header, Now());
      keplo::Logf(Logf, "connectors: %s: %v", label, e);
      return Fail(e);
    }
    case FileSink::Fault::kDeclaredTooLarge:
      return Fail(Kind::kTooLarge, "the file is larger than the limit");
    case FileSink::Fault::kFolder:
      return Fail(Kind::kInvalid, "attachment folder");
    case FileSink::Fault::kOpen:
      return Fail(Kind::kInvalid, "attachment file");
    case FileSink::Fault::kTooLarge:
      sink.discard();
      return Fail(Kind::kTooLarge, "the file is larger than the limit");
    case FileSink::Fault::kWrite:
      sink.discard();
      return Fail(Kind::kInvalid, "attachment file");
    case FileSink::Fault::kNone:
      break;
  }
  if (!sink.opened) {
    // The transport ended without an answer: nothing was written.
    return Fail(transportError(ctx, keplo::Error::New("no answer")));
  }
  if (!sink.close()) {
    sink.discard();
    return Fail(Kind::kInvalid, "attachment file");
  }
  return {};
}

}  // namespace keplo::connectors
