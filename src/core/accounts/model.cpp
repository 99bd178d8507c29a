#include "core/accounts/model.h"

#include <utf8proc.h>

#include <filesystem>
#include <system_error>

#include "base/paths.h"

namespace keplo::core::accounts {

namespace {

// The code points of s; an invalid byte becomes U+FFFD and counts one.
std::vector<utf8proc_int32_t> runes(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

// The real path of an existing path, or "".
std::string realPath(const std::string& p) {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::canonical(p, ec);
  if (ec) return "";
  return r.string();
}

// Simple case folding of one code point: the lower case of its upper case,
// so that both members of a case pair meet.
utf8proc_int32_t fold(utf8proc_int32_t c) { return utf8proc_tolower(utf8proc_toupper(c)); }

bool equalFold(std::string_view a, std::string_view b) {
  std::vector<utf8proc_int32_t> ra = runes(a), rb = runes(b);
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); i++) {
    if (ra[i] != rb[i] && fold(ra[i]) != fold(rb[i])) return false;
  }
  return true;
}

std::string_view nameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

bool HasAccounts(std::string_view agent) { return !AccountVar(agent).empty(); }

std::string_view AccountVar(std::string_view agent) {
  if (agent == "claude") return "CLAUDE_CONFIG_DIR";
  if (agent == "codex") return "CODEX_HOME";
  return "";
}

std::string DefaultRoot(std::string_view agent, const std::function<std::string(std::string_view)>& getenv,
                        std::string_view home) {
  std::string_view var = AccountVar(agent);
  if (var.empty()) return "";
  std::string v = getenv ? getenv(var) : std::string();
  if (!v.empty()) return v;
  return path::Join(home, agent == "claude" ? ".claude" : ".codex");
}

std::string ResolveRoot(std::string_view folder) {
  std::string clean = path::Clean(folder);
  if (std::string r = realPath(clean); !r.empty()) return r;
  if (std::string parent = realPath(path::Dir(clean)); !parent.empty()) return path::Join(parent, path::Base(clean));
  return clean;
}

bool SameRoot(std::string_view a, std::string_view b, bool fold_case) {
  std::string ra = ResolveRoot(a), rb = ResolveRoot(b);
  if (ra == rb) return true;
  return fold_case && equalFold(ra, rb);
}

std::string AccountSlug(std::string_view name) {
  std::string out;
  for (utf8proc_int32_t c : runes(name)) {
    c = utf8proc_tolower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string NextAccountID(std::string_view agent, std::string_view slug,
                          const std::function<bool(std::string_view id)>& taken) {
  const std::string base = std::string(agent) + ":" + std::string(slug);
  if (!taken(base)) return base;
  for (int n = 2;; n++) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

size_t CodePoints(std::string_view s) { return runes(s).size(); }

std::vector<std::string> WithAccount(std::span<const std::string> env, std::string_view agent,
                                     std::string_view folder) {
  std::string_view var = AccountVar(agent);
  if (var.empty() || folder.empty()) return {env.begin(), env.end()};
  const std::string prefix = std::string(var) + "=";
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (!std::string_view(e).starts_with(prefix)) out.push_back(e);
  }
  out.push_back(prefix + path::Clean(folder));
  return out;
}

std::vector<std::string> OverrideEnv(std::span<const std::string> base, std::span<const std::string> overrides) {
  if (overrides.empty()) return {base.begin(), base.end()};
  std::vector<std::string_view> names;
  for (const std::string& o : overrides) names.push_back(nameOf(o));
  std::vector<std::string> out;
  for (const std::string& e : base) {
    std::string_view n = nameOf(e);
    bool overridden = false;
    for (std::string_view m : names) overridden = overridden || m == n;
    if (!overridden) out.push_back(e);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

}  // namespace keplo::core::accounts
