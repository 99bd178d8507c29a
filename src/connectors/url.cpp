#include "connectors/url.h"

#include "base/text.h"

namespace keplo::connectors::url {

namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Go's shouldEscape: whether c must be escaped in that part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

keplo::Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return keplo::Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return keplo::Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return keplo::Fail(Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Whether s is a valid written form of a path: no character that the path
// escaping would change, apart from those Go accepts as written.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

keplo::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return keplo::Fail(keplo::Error::New("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return keplo::Fail(Errorf("invalid port %q after host", colonPort));
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return keplo::Fail(Errorf("invalid port %q after host", colonPort));
  }
  return unescape(host, Mode::kHost);
}

keplo::Error parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return keplo::Error::New("net/url: invalid userinfo");
  User user;
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pw = unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pw) return pw.error();
    user.Password = std::move(*pw);
  }
  u.User = std::move(user);
  return {};
}

// The scheme before the first ":", when the text starts with one.
keplo::Result<std::pair<std::string_view, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return keplo::Fail(keplo::Error::New("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

keplo::Error parseInto(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return keplo::Error::New("net/url: invalid control character in URL");
  }
  if (raw.empty()) return {};
  if (raw == "*") {
    u.Path = "*";
    return {};
  }
  auto scheme = getScheme(raw);
  if (!scheme) return scheme.error();
  u.Scheme = ToLowerASCII(scheme->first);
  std::string_view rest = scheme->second;
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return keplo::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (keplo::Error err = parseAuthority(authority, u)) return err;
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  return u.SetPath(rest);
}

// Go's resolvePath: the reference's path joined to the base's, with "." and
// ".." segments removed.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

keplo::Result<URL> Parse(std::string_view raw) {
  std::string_view rest = raw;
  std::optional<std::string_view> frag;
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    rest = raw.substr(0, h);
    frag = raw.substr(h + 1);
  }
  URL u;
  keplo::Error err = parseInto(rest, u);
  if (!err && frag) {
    auto f = unescape(*frag, Mode::kFragment);
    if (f) {
      u.Fragment = std::move(*f);
    } else {
      err = f.error();
    }
  }
  if (err) return keplo::Fail(Errorf("parse %q: %v", raw, err));
  return u;
}

keplo::Error URL::SetPath(std::string_view written) {
  auto p = unescape(written, Mode::kPath);
  if (!p) return p.error();
  Path = std::move(*p);
  if (escape(Path, Mode::kPath) == written) {
    RawPath.clear();
  } else {
    RawPath = std::string(written);
  }
  return {};
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    return std::string(host.substr(colon + 1));
  }
  return {};
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, Mode::kPath)) {
    auto p = unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, Mode::kPath);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty() || User) && !(OmitHost && Host.empty() && !User)) {
      if (!Host.empty() || !Path.empty() || User) buf += "//";
      if (User) {
        buf += escape(User->Username, Mode::kUserPassword);
        if (User->Password) {
          buf += ':';
          buf += escape(*User->Password, Mode::kUserPassword);
        }
        buf += '@';
      }
      if (!Host.empty()) buf += escape(Host, Mode::kHost);
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += escape(Fragment, Mode::kFragment);
  }
  return buf;
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL out = ref;
  if (ref.Scheme.empty()) out.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    (void)out.SetPath(resolvePath(ref.EscapedPath(), ""));
    return out;
  }
  if (!ref.Opaque.empty()) {
    out.User.reset();
    out.Host.clear();
    out.Path.clear();
    out.RawPath.clear();
    return out;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    out.RawQuery = RawQuery;
    if (ref.Fragment.empty()) out.Fragment = Fragment;
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    out.Opaque = Opaque;
    out.User.reset();
    out.Host.clear();
    out.Path.clear();
    out.RawPath.clear();
    return out;
  }
  out.Host = Host;
  out.User = User;
  (void)out.SetPath(resolvePath(EscapedPath(), ref.EscapedPath()));
  return out;
}

keplo::Result<URL> URL::ParseRef(std::string_view ref) const {
  auto r = Parse(ref);
  if (!r) return r;
  return ResolveReference(*r);
}

std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
keplo::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }
keplo::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }

void Values::Set(std::string_view key, std::string_view value) {
  m_.insert_or_assign(std::string(key), std::vector<std::string>{std::string(value)});
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const std::string& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query, keplo::Error* err) {
  Values v;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.find(';') != std::string_view::npos) {
      if (err && !*err) *err = keplo::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !val) {
      if (err && !*err) *err = !k ? k.error() : val.error();
      continue;
    }
    v.Add(*k, *val);
  }
  return v;
}

}  // namespace keplo::connectors::url
