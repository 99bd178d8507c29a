#include "connectors/curl.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "connectors/helpers.h"
#include "connectors/url.h"

namespace keplo::connectors {

namespace {

// At most this many idle handle pairs are kept.
constexpr size_t kMaxIdle = 8;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange, reached from libcurl's callbacks.
struct Exchange {
  ResponseSink* sink = nullptr;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // of the answer being read
  bool delivered = false;   // the final answer's headers went to the sink
  bool stopped = false;     // the sink stopped the exchange
  bool inFinal = false;     // reading the header block of a non-1xx answer

  // Hands the headers to the sink once; false when the sink stops.
  bool deliver() {
    if (delivered) return !stopped;
    delivered = true;
    Header header;
    for (const auto& [name, value] : fields) header.Add(name, value);
    if (!sink->OnHeaders(status, header)) stopped = true;
    return !stopped;
  }
};

// "HTTP/1.1 200 OK" or "HTTP/2 200": the status, or 0.
int statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  size_t i = 0;
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; i++) code = code * 10 + (rest[i] - '0');
  return i == 3 ? code : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->delivered) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (int status = statusOf(line); status != 0) {
    ex->status = status;
    ex->fields.clear();
    ex->inFinal = status >= 200;
    return len;
  }
  if (line.empty()) {
    if (ex->inFinal && !ex->deliver()) return 0;
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !ex->fields.empty()) {
    // An obsolete folded line continues the previous field's value.
    std::string_view more = TrimSpace(line);
    if (!more.empty()) {
      ex->fields.back().second += ' ';
      ex->fields.back().second += more;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->fields.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (!ex->deliver()) return CURL_WRITEFUNC_ERROR;
  if (len == 0) return 0;
  if (!ex->sink->OnBody(std::string_view(data, len))) {
    ex->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions o) : o_(std::move(o)) {
    globalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlTransport() override {
    for (Pair& p : idle_) p.destroy();
    curl_share_cleanup(share_);
  }

  keplo::Error RoundTrip(const Context& ctx, const HttpRequest& req, ResponseSink& sink) override;

 private:
  struct Pair {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    void destroy() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      easy = nullptr;
      multi = nullptr;
    }
  };

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  Pair take() {
    {
      std::lock_guard lk(poolMu_);
      if (!idle_.empty()) {
        Pair p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    return Pair{curl_multi_init(), curl_easy_init()};
  }

  void give(Pair p) {
    std::lock_guard lk(poolMu_);
    if (idle_.size() >= kMaxIdle) {
      p.destroy();
      return;
    }
    idle_.push_back(p);
  }

  static constexpr size_t kLocks = 8;
  const CurlOptions o_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex poolMu_;
  std::vector<Pair> idle_;
};

keplo::Error CurlTransport::RoundTrip(const Context& ctx, const HttpRequest& req, ResponseSink& sink) {
  if (ctx.IsDone()) return MakeNetError(NetError::What::kCanceled, "canceled", ctx.Err().message());
  Pair p = take();
  if (!p.multi || !p.easy) {
    p.destroy();
    return MakeNetError(NetError::What::kOther, "curl init", "libcurl: cannot make a handle");
  }
  CURL* e = p.easy;
  curl_easy_reset(e);
  Exchange ex;
  ex.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  // As Go's proxy rule: the proxy environment variables apply, but a
  // loopback host is always reached directly.
  if (auto u = url::Parse(req.URL); u && IsLoopback(u->Hostname())) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!o_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o_.CAFile.c_str());
  Slist resolve;
  for (const std::string& r : o_.Resolve) resolve.add(r);
  if (resolve.list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.list);

  // Exactly the caller's headers: libcurl's own Accept, Expect and form
  // Content-Type are switched off unless the caller set them.
  Slist headers;
  for (const auto& [name, values] : req.Header) {
    for (const std::string& v : values) headers.add(v.empty() ? name + ";" : name + ": " + v);
  }
  if (!req.Header.Has("Accept")) headers.add("Accept:");
  if (!req.Header.Has("Content-Type")) headers.add("Content-Type:");
  headers.add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  const std::string& m = req.Method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !req.Body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Body || m == "POST" || m == "PUT" || m == "PATCH") {
    // libcurl reads the body from the caller's bytes while the exchange
    // runs; they live in req, which outlives it.
    static const char kEmpty[] = "";
    const char* data = req.Body ? req.Body->data() : kEmpty;
    const size_t size = req.Body ? req.Body->size() : 0;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_multi_add_handle(p.multi, e);
  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  {
    CURLM* multi = p.multi;
    CancelRegistration reg = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(p.multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.IsDone()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(p.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  CURLcode code = CURLE_OK;
  bool done = false;
  if (!canceled && mc == CURLM_OK) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(p.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        done = true;
      }
    }
  }
  curl_multi_remove_handle(p.multi, e);
  // A handle whose transfer was cut off in the middle may hold a connection
  // in an unknown state; only clean ends go back to the pool.
  if (done && (code == CURLE_OK || ex.stopped)) {
    give(p);
  } else {
    p.destroy();
  }

  if (canceled || (ctx.IsDone() && !(done && code == CURLE_OK))) {
    return MakeNetError(NetError::What::kCanceled, "canceled", ctx.Err().message());
  }
  if (mc != CURLM_OK) {
    return MakeNetError(NetError::What::kOther, "curl multi", Sprintf("libcurl: %s", curl_multi_strerror(mc)));
  }
  if (ex.stopped) return {};
  if (code == CURLE_OK) {
    if (!ex.delivered) ex.deliver();
    return {};
  }
  NetError ne = ClassifyCurlCode(code);
  std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return MakeNetError(ne.what, ne.type, Sprintf("%s %q: %s", m, req.URL, detail));
}

}  // namespace

std::shared_ptr<HttpTransport> NewCurlTransport(CurlOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

std::shared_ptr<HttpTransport> DefaultTransport() {
  static std::shared_ptr<HttpTransport>* t = new std::shared_ptr<HttpTransport>(NewCurlTransport());
  return *t;
}

NetError ClassifyCurlCode(int code) {
  using W = NetError::What;
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {W::kResolve, "resolve"};
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_INTERFACE_FAILED:
      return {W::kNetwork, "network"};
    case CURLE_OPERATION_TIMEDOUT:
      return {W::kTimeout, "timeout"};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {W::kOther, "bad URL"};
    case CURLE_PARTIAL_FILE:
      return {W::kOther, "unexpected EOF"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return {W::kOther, "tls"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return {W::kOther, "protocol"};
    case CURLE_OUT_OF_MEMORY:
      return {W::kOther, "out of memory"};
    default:
      return {W::kOther, "curl " + std::to_string(code)};
  }
}

}  // namespace keplo::connectors
