#include "connectors/helpers.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/netaddr.h"
#include "base/text.h"
#include "connectors/url.h"

namespace keplo::connectors {

const keplo::Error ErrRedirectToHTTP = keplo::Error::New("redirect from https to http");

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool ParseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

namespace {

Duration seconds(int64_t n) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return n > kMax ? Duration::max() : Duration(n * 1'000'000'000);
}

// A small reader of the three HTTP date layouts, token by token, with Go's
// time.Parse rules for each element.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool lit(std::string_view l) {
    if (!s_.starts_with(l)) return false;
    s_.remove_prefix(l.size());
    return true;
  }
  // 1 or 2 digits (fixed: exactly 2).
  bool num(int& out, bool fixed) {
    if (s_.empty() || !digit(s_[0])) return false;
    if (s_.size() < 2 || !digit(s_[1])) {
      if (fixed) return false;
      out = s_[0] - '0';
      s_.remove_prefix(1);
      return true;
    }
    out = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    return true;
  }
  bool year4(int& out) {
    if (s_.size() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; i++) {
      if (!digit(s_[i])) return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(4);
    return true;
  }
  bool name(std::span<const std::string_view> names, int* index = nullptr) {
    for (size_t i = 0; i < names.size(); i++) {
      if (s_.size() >= names[i].size() && EqualFold(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A zone abbreviation: three to five upper-case letters, read as UTC.
  bool zone() {
    size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') n++;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }
  bool end() const { return s_.empty(); }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

std::optional<Time> makeDate(int year, int month, int day, int hour, int min, int sec) {
  if (day < 1 || day > daysIn(month, year) || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  return Time::Date(year, month, day, hour, min, sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> parseIMF(std::string_view s) {
  DateReader r(s);
  int month = 0, day = 0, year = 0, h = 0, m = 0, sec = 0;
  if (!r.name(kShortDays) || !r.lit(", ") || !r.num(day, true) || !r.lit(" ") || !r.name(kMonths, &month) ||
      !r.lit(" ") || !r.year4(year) || !r.lit(" ") || !r.num(h, false) || !r.lit(":") || !r.num(m, true) ||
      !r.lit(":") || !r.num(sec, true) || !r.lit(" GMT") || !r.end()) {
    return std::nullopt;
  }
  return makeDate(year, month + 1, day, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Time> parseRFC850(std::string_view s) {
  DateReader r(s);
  int month = 0, day = 0, yy = 0, h = 0, m = 0, sec = 0;
  if (!r.name(kLongDays) || !r.lit(", ") || !r.num(day, true) || !r.lit("-") || !r.name(kMonths, &month) ||
      !r.lit("-") || !r.num(yy, true) || !r.lit(" ") || !r.num(h, false) || !r.lit(":") || !r.num(m, true) ||
      !r.lit(":") || !r.num(sec, true) || !r.lit(" ") || !r.zone() || !r.end()) {
    return std::nullopt;
  }
  return makeDate(yy >= 69 ? 1900 + yy : 2000 + yy, month + 1, day, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> parseAsctime(std::string_view s) {
  DateReader r(s);
  int month = 0, day = 0, year = 0, h = 0, m = 0, sec = 0;
  if (!r.name(kShortDays) || !r.lit(" ") || !r.name(kMonths, &month) || !r.lit(" ")) return std::nullopt;
  (void)r.lit(" ");
  if (!r.num(day, false) || !r.lit(" ") || !r.num(h, false) || !r.lit(":") || !r.num(m, true) || !r.lit(":") ||
      !r.num(sec, true) || !r.lit(" ") || !r.year4(year) || !r.end()) {
    return std::nullopt;
  }
  return makeDate(year, month + 1, day, h, m, sec);
}

}  // namespace

Duration RetryAfter(std::string_view value, Time now) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return Duration::zero();
  if (int64_t n = 0; ParseInt64(v, n) && n >= 0) return seconds(n);
  std::optional<Time> t = parseIMF(v);
  if (!t) t = parseRFC850(v);
  if (!t) t = parseAsctime(v);
  if (!t) return Duration::zero();
  Duration d = t->Sub(now);
  return d > Duration::zero() ? d : Duration::zero();
}

Duration resetAfter(std::string_view value, Time now) {
  int64_t n = 0;
  if (!ParseInt64(TrimSpace(value), n)) return Duration::zero();
  Duration d = Time::FromUnix(n).Sub(now);
  return d > Duration::zero() ? d : Duration::zero();
}

Error StatusError(int status, const Header& header, Time now) {
  Error e;
  e.Status = status;
  if (status == 401) {
    e.Kind = Kind::kAuth;
    e.Msg = "the token was refused";
  } else if (status == 403) {
    if (header.Get("X-Ratelimit-Remaining") == "0") {
      e.Kind = Kind::kRateLimited;
      e.Msg = "rate limited";
      e.RetryAfter = resetAfter(header.Get("X-Ratelimit-Reset"), now);
    } else if (!TrimSpace(header.Get("Retry-After")).empty()) {
      e.Kind = Kind::kRateLimited;
      e.Msg = "rate limited";
    } else {
      e.Kind = Kind::kScope;
      e.Msg = "the token may not do this";
    }
  } else if (status == 404 || status == 410) {
    e.Kind = Kind::kNotFound;
    e.Msg = "not found";
  } else if (status == 429) {
    e.Kind = Kind::kRateLimited;
    e.Msg = "rate limited";
  } else if (status < 500) {
    e.Kind = Kind::kInvalid;
    e.Msg = std::string(StatusText(status));
  } else {
    e.Kind = Kind::kServer;
    e.Msg = std::string(StatusText(status));
  }
  if (status == 403 || status == 429 || status == 503) {
    if (Duration ra = RetryAfter(header.Get("Retry-After"), now); ra > Duration::zero()) e.RetryAfter = ra;
  }
  return e;
}

bool Retryable(const Error& err) {
  switch (err.Kind) {
    case Kind::kServer: return err.Status == 502 || err.Status == 503 || err.Status == 504;
    case Kind::kOffline:
    case Kind::kRateLimited: return true;
    default: return false;
  }
}

bool IsLoopback(std::string_view host) { return EqualFold(host, "localhost") || IsLoopbackIP(host); }

bool SameOrigin(std::string_view a, std::string_view b) {
  auto ua = url::Parse(a);
  auto ub = url::Parse(b);
  if (!ua || !ub) return false;
  return ua->Scheme == ub->Scheme && EqualFold(ua->Host, ub->Host);
}

bool sameOriginURL(std::string_view a, std::string_view b) {
  auto ua = url::Parse(a);
  auto ub = url::Parse(b);
  if (!ua || !ub) return false;
  auto port = [](const url::URL& u) {
    std::string p = u.Port();
    if (!p.empty()) return p;
    return std::string(EqualFold(u.Scheme, "https") ? "443" : "80");
  };
  return EqualFold(ua->Scheme, ub->Scheme) && EqualFold(ua->Hostname(), ub->Hostname()) && port(*ua) == port(*ub);
}

keplo::Error CheckRedirect(HttpRequest& next, std::span<const HttpRequest> via) {
  if (via.size() > 10) return ErrTooManyRedirects;
  const HttpRequest& first = via.front();
  if (first.Method != "GET" && first.Method != "HEAD") return ErrUseLastResponse;
  auto from = url::Parse(first.URL);
  auto to = url::Parse(next.URL);
  if (from && from->Scheme == "https" && (!to || to->Scheme != "https")) return ErrRedirectToHTTP;
  if (!sameOriginURL(first.URL, next.URL)) {
    for (std::string_view h : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2"}) next.Header.Del(h);
  }
  return {};
}

Outcome<std::string> CheckBaseURL(std::string_view text) {
  std::string s(TrimSpace(text));
  if (!s.empty() && s.find("://") == std::string::npos) s = "https://" + s;
  auto u = url::Parse(s);
  if (!u || u->Host.empty()) return Fail(Kind::kInvalid, "not a URL");
  if (u->Scheme != "https" && !(u->Scheme == "http" && IsLoopback(u->Hostname()))) {
    return Fail(Kind::kInvalid, "use https");
  }
  if (u->User) return Fail(Kind::kInvalid, "no user name in the URL");
  u->RawQuery.clear();
  u->ForceQuery = false;
  u->Fragment.clear();
  while (u->Path.ends_with('/')) u->Path.pop_back();
  while (u->RawPath.ends_with('/')) u->RawPath.pop_back();
  return u->String();
}

Error transportError(const Context& ctx, const keplo::Error& err) {
  auto offline = [](std::string msg) { return Error{Kind::kOffline, 0, std::move(msg), Duration{0}}; };
  if (ctx.IsDone()) return offline("cancelled");
  if (Is(err, ErrRedirectToHTTP)) return Error{Kind::kInvalid, 0, "the server redirected to plain http", Duration{0}};
  if (const NetError* ne = As<NetError>(err)) {
    switch (ne->what) {
      case NetError::What::kResolve: return offline("the host name does not resolve");
      case NetError::What::kNetwork: return offline("the host cannot be reached");
      case NetError::What::kTimeout: return offline("the request timed out");
      case NetError::What::kCanceled: return offline("cancelled");
      case NetError::What::kBadURL:
      case NetError::What::kOther: return offline("network error (" + ne->type + ")");
    }
  }
  if (Is(err, ErrDeadlineExceeded)) return offline("the request timed out");
  if (Is(err, ErrTooManyRedirects)) return offline("network error (too many redirects)");
  return offline("network error (redirect)");
}

std::string NextLink(const Header& header) {
  const std::string value = header.Get("Link");
  std::string_view rest = value;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    size_t semi = entry.find(';');
    std::string_view target = TrimSpace(entry.substr(0, semi));
    while (!target.empty() && (target.front() == '<' || target.front() == '>')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == '<' || target.back() == '>')) target.remove_suffix(1);
    while (semi != std::string_view::npos) {
      std::string_view params = entry.substr(semi + 1);
      size_t next = params.find(';');
      if (TrimSpace(params.substr(0, next)) == "rel=\"next\"") return std::string(target);
      semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
    if (comma == std::string_view::npos) return {};
    rest = rest.substr(comma + 1);
  }
}

std::string where(std::string_view method, std::string_view rawURL) {
  auto u = url::Parse(rawURL);
  if (!u) return std::string(method) + " (bad URL)";
  return std::string(method) + " " + u->Host + u->EscapedPath();
}

}  // namespace keplo::connectors
