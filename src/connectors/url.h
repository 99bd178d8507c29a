// URLs as Go's net/url reads and writes them: the parse that trackers'
// addresses, links, cursors and redirect targets go through, and the
// escapings of path segments and query components.
//
// Parse keeps the path decoded (Path) and, when the written form differs
// from the standard escaping of that path, the written form (RawPath), so
// String() gives back "%2F" inside a segment as it was written.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keplo::connectors::url {

struct User {
  std::string Username;
  std::optional<std::string> Password;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "mailto:x": the part after the scheme when no "/" follows
  std::optional<url::User> User;
  std::string Host;     // host or host:port, "[v6]:port" with its brackets
  std::string Path;     // decoded
  std::string RawPath;  // the written path, when it is not the standard escaping of Path
  bool ForceQuery = false;
  std::string RawQuery;  // without the "?"
  std::string Fragment;  // decoded
  bool OmitHost = false; // "scheme:/path": no "//" is written back

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the host's last ":", empty when none.
  std::string Port() const;
  // The path as sent: RawPath when it is a valid form of Path, else Path escaped.
  std::string EscapedPath() const;
  // The URL's text form.
  std::string String() const;
  // The path and query as a request sends them ("/" for an empty path).
  std::string RequestURI() const;
  // ref resolved against this URL (RFC 3986, section 5.2), as Go does.
  URL ResolveReference(const URL& ref) const;
  // Parses ref, then resolves it against this URL.
  keplo::Result<URL> ParseRef(std::string_view ref) const;

  // Sets Path from a written path (decoded into Path, the written form kept
  // in RawPath when needed).
  keplo::Error SetPath(std::string_view written);
};

// Go's url.Parse. Errors read "parse %q: <reason>".
keplo::Result<URL> Parse(std::string_view raw);

// Escapes s as one path segment ("/" becomes "%2F"; "$&+:=@" stay), as Go's
// url.PathEscape.
std::string PathEscape(std::string_view s);
// Escapes s as a query component (space becomes "+"), as Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);
// Go's url.PathUnescape: "%XX" decoded, "+" kept. Fails on a malformed escape.
keplo::Result<std::string> PathUnescape(std::string_view s);
// Go's url.QueryUnescape: also "+" as a space.
keplo::Result<std::string> QueryUnescape(std::string_view s);

// Query parameters: names sorted, each with its values in order.
class Values {
 public:
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  // The first value; empty when none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  void Del(std::string_view key);
  // "k=v&k2=v2", names in sorted order, both sides query-escaped (Go's
  // Values.Encode).
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& all() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Go's url.ParseQuery: pairs split at "&", names and values unescaped; the
// first malformed pair's error is returned with what could be read.
Values ParseQuery(std::string_view query, keplo::Error* err = nullptr);

}  // namespace keplo::connectors::url
