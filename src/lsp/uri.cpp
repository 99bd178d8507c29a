#include "lsp/uri.h"

#include <boost/url/parse.hpp>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::lsp {

const Error ErrNotFileURI = Error::New("lsp: not a file URI");

std::string escapePath(std::string_view path) { return PercentEscape(path, "$&+:=@/"); }

std::string PathToURI(std::string_view path) { return "file://" + escapePath(path); }

Result<std::string> uriToPath(std::string_view uri) {
  auto u = boost::urls::parse_uri(uri);
  if (!u) return Fail(ErrNotFileURI);
  if (ToLowerASCII(u->scheme()) != "file" || u->has_query() || u->has_fragment() || u->has_userinfo() ||
      u->has_port()) {
    return Fail(ErrNotFileURI);
  }
  std::string host = u->host();
  if (!host.empty() && host != "localhost") return Fail(ErrNotFileURI);
  std::string p = u->path();
  if (p.empty() || p.front() != '/') return Fail(ErrNotFileURI);
  return path::Clean(p);
}

std::pair<std::string, bool> within(std::string_view root, std::string_view p) {
  std::string r = path::Clean(root);
  std::string c = path::Clean(p);
  if (r == c) return {".", true};
  if (!r.ends_with('/')) r.push_back('/');
  if (c.size() > r.size() && c.starts_with(r)) return {c.substr(r.size()), true};
  return {"", false};
}

}  // namespace keplo::lsp
